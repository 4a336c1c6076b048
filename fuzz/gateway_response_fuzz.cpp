// Fuzzes how the agent takes a minion's answer to a gateway request: the
// input, on one line, is the payload of the minion's result envelope for
// the request the channel sent it. The call must end (with the response or
// an error) without crashing, and a response's body must decode as base64
// or be refused. The header fields the gateway would send of it must be
// within the bounds, hold no control character, and keep every cookie and
// path-absolute redirect below the deployment's prefix.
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
#include "internal/api/gateway.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/http.hpp"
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

constexpr std::string_view kPrefix = "/services/d";

bool belowPrefix(std::string_view path) {
  return path == kPrefix || path.starts_with(std::string(kPrefix) + "/");
}

void checkFields(const minion::MultiMap& returned) {
  const auto fields = api::gatewayResponseHeaders(returned, kPrefix);
  if (!fields) return;
  std::size_t bytes = 0;
  for (const auto& [name, value] : *fields) {
    bytes += name.size() + value.size();
    if (value.empty()) std::abort();
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) std::abort();
    }
    if (name == "Set-Cookie") {
      const auto at = value.rfind("; Path=");
      if (at == std::string::npos || !belowPrefix(std::string_view(value).substr(at + 7))) std::abort();
      for (std::string_view attr : core::split(value, ";")) {
        if (core::http::equalFold(core::trimSpace(attr.substr(0, attr.find('='))), "Domain")) std::abort();
      }
    }
    if (name == "Location" && value.starts_with('/') && !value.starts_with("//") &&
        !(value.substr(0, value.find_first_of("?#")) == kPrefix || value.starts_with(std::string(kPrefix) + "/"))) {
      std::abort();
    }
  }
  if (fields->size() > api::kGatewayMaxResponseFields || bytes > api::kGatewayMaxResponseHeaderBytes) std::abort();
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
    if (response) {
      (void)core::base64Decode(response->BodyBase64);
      checkFields(response->Headers);
    }
    conn->Close();
    serve.join();
  }
  minion.join();
  return 0;
}
