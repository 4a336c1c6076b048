// Fuzzes how the agent takes a minion's answer to a gateway request: the
// input, on one line, is the payload of the minion's result envelope for
// the request the channel sent it. The call must end (with the response or
// an error) without crashing, and a response's body must decode as base64
// or be refused.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/socket_pair.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/lineconn.hpp"
#include "internal/minion/rpc.hpp"

using namespace veskarine;

namespace {

// The minion's side: reads the request line, answers it with the payload
// and ends the stream, so that a reply the channel refuses still ends the
// call with "control channel closed".
void answer(int fd, std::string payload) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  std::string id;
  if (auto v = core::json::parse(line); v && v->is_object()) {
    if (const auto* s = v->get_object().if_contains("request_id"); s != nullptr && s->is_string()) {
      id = std::string(s->get_string());
    }
  }
  std::replace(payload.begin(), payload.end(), '\n', ' ');
  std::string reply = R"({"type":"result","request_id":)";
  core::json::appendQuoted(reply, id);
  reply += R"(,"payload":)" + payload + "}\n";
  (void)fuzzing::writeAll(fd, reply);
  ::shutdown(fd, SHUT_WR);
  fuzzing::drain(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 16 * 1024;
  if (size > kMaxInput) size = kMaxInput;
  const auto fds = fuzzing::socketPair();
  const core::Fd minionHeld(fds.minion);
  const int minionEnd = minionHeld.get();
  std::thread minion(answer, minionEnd, std::string(reinterpret_cast<const char*>(data), size));

  auto conn = std::make_shared<minion::LineConn>(fds.agent);
  {
    minion::ControlChannel channel(conn, "/run/vk-fuzz", {}, {});
    std::thread serve([&channel] { channel.Serve(); });
    minion::GatewayRequest request{.Method = "GET", .Path = "/services/d/x"};
    auto response = channel.CallHTTP(std::chrono::seconds(10), request);
    if (response) (void)core::base64Decode(response->BodyBase64);
    conn->Close();
    serve.join();
  }
  minion.join();
  return 0;
}
