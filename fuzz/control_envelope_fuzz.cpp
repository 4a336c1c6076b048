// Fuzzes the agent's end of a minion's control channel with what a
// minion may write on it: the input, cut to 16 KiB, arrives as the
// minion's lines on a socket pair and the channel's reading loop decodes
// and dispatches every one (replies nobody waits for, broker requests
// answered with "no broker available"). The loop must end at the end of
// the stream without crashing; what the channel writes back is drained on
// a thread of its own so that its answers never fill the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "fuzz/socket_pair.hpp"
#include "internal/core/fd.hpp"
#include "internal/minion/lineconn.hpp"
#include "internal/minion/rpc.hpp"

using namespace veskarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 16 * 1024;
  if (size > kMaxInput) size = kMaxInput;
  const auto fds = fuzzing::socketPair();
  const core::Fd minionHeld(fds.minion);
  const int minionEnd = minionHeld.get();

  std::thread drain([minionEnd] { fuzzing::drain(minionEnd); });

  auto conn = std::make_shared<minion::LineConn>(fds.agent);
  if (!fuzzing::writeAll(minionEnd, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  ::shutdown(minionEnd, SHUT_WR);
  {
    minion::ControlChannel channel(conn, "/run/vk-fuzz", {"storage.read"}, {});
    channel.Serve();
  }
  conn->Close();
  drain.join();
  return 0;
}
