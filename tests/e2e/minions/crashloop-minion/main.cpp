// crashloop-minion: becomes ready and, a moment later, exits with status 1,
// every time it is started. Its manifest asks to be restarted on failure:
// the test double of a minion that no restart helps.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "veskarine/minion.hpp"

int main() {
  veskarine::sdk::Minion m;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::_Exit(1);
  }).detach();
  return m.Run();
}
