// Fuzzes the decoder of a controller's WebSocket messages. A message that
// decodes must survive the trip the agent gives it: written back as JSON
// and decoded again, it is the same command with a payload of the same
// meaning. (The payload's text may differ in one way only: a negative
// zero written "-0" reads back as the integer 0.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/core/json.hpp"
#include "internal/protocol/envelope.hpp"

using namespace veskarine;
namespace bj = boost::json;

namespace {

bool sameValue(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const bj::value* other = y.if_contains(kv.key());
      if (other == nullptr || !sameValue(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool samePayload(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a == b;
  auto x = core::json::parse(a), y = core::json::parse(b);
  return x && y && sameValue(*x, *y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto cmd = protocol::decodeCommand(message);
  if (!cmd) return 0;
  const std::string again = core::json::encode(cmd->toJSON());
  auto back = protocol::decodeCommand(again);
  if (!back) std::abort();
  if (back->Type != cmd->Type || back->RequestID != cmd->RequestID || back->DeploymentID != cmd->DeploymentID ||
      back->Operation != cmd->Operation || !samePayload(back->Payload, cmd->Payload)) {
    std::abort();
  }
  return 0;
}
