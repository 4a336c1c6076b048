#include "internal/protocol/envelope.hpp"

#include <cmath>
#include <utility>

namespace veskarine::protocol {
namespace {

namespace json = core::json;

// Whether every number in v can be written as JSON.
bool encodable(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const json::Value& e : v.get_array()) {
        if (!encodable(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!encodable(kv.value())) return false;
      }
      return true;
    default: return true;
  }
}

// Puts an encoded payload under "payload". Text that is not JSON can only
// come from a caller filling the field by hand; it is left out rather than
// sent as a broken message.
void putPayload(json::Object& o, const std::string& raw) {
  // A JSON null payload is the text "null", which is not empty, so it is still written.
  if (raw.empty()) return;
  auto v = json::parse(raw);
  if (v.ok()) o["payload"] = std::move(*v);
}

}  // namespace

json::Value Event::toJSON() const {
  json::Object o;
  o["type"] = Type;
  json::putOmitEmpty(o, "request_id", RequestID);
  json::putOmitEmpty(o, "deployment_id", DeploymentID);
  o["event"] = Event;
  o["timestamp"] = json::timeValue(Timestamp);
  putPayload(o, Payload);
  json::putOmitEmpty(o, "error", Error);
  return o;
}

namespace {

protocol::Event baseEvent(std::string deploymentID, std::string requestID, std::string event) {
  protocol::Event ev;
  ev.Type = "event";
  ev.RequestID = std::move(requestID);
  ev.DeploymentID = std::move(deploymentID);
  ev.Event = std::move(event);
  // Stamped when the event is built, so time spent waiting to be sent does not move it.
  ev.Timestamp = core::Time::now();
  return ev;
}

}  // namespace

protocol::Event NewEvent(std::string deploymentID, std::string requestID, std::string event,
                         const json::Value& payload) {
  protocol::Event ev = baseEvent(std::move(deploymentID), std::move(requestID), std::move(event));
  // An unencodable payload is dropped without an error; the event still goes out, just without
  // "payload".
  if (encodable(payload)) ev.Payload = json::encode(payload);
  return ev;
}

protocol::Event NewErrorEvent(std::string deploymentID, std::string requestID, std::string event,
                              std::string errorText) {
  protocol::Event ev = baseEvent(std::move(deploymentID), std::move(requestID), std::move(event));
  ev.Error = std::move(errorText);
  return ev;
}

namespace {

constexpr json::Field<Command> kCommandFields[] = {
    json::field<&Command::Type>("type"),
    json::field<&Command::RequestID>("request_id"),
    json::field<&Command::DeploymentID, json::Omit::Empty>("deployment_id"),
    json::field<&Command::Operation>("operation"),
    // Any value, null included, kept as its compact text.
    json::custom<Command>(
        "payload", [](json::Object& o, const json::Field<Command>&, const Command& c) { putPayload(o, c.Payload); },
        [](const json::Object& o, const json::Field<Command>& f, Command& c) -> core::Result<void> {
          if (const json::Value* payload = o.if_contains(f.key)) c.Payload = json::encode(*payload);
          return core::ok();
        }),
};

}  // namespace

json::Value Command::toJSON() const {
  return json::encodeFields(*this, kCommandFields);
}

core::Result<Command> decodeCommand(std::string_view message) {
  auto v = json::parse(message);
  if (!v.ok()) return v.error();
  if (v->is_null()) return Command{};
  return json::decodeRecord(*v, "command", kCommandFields);
}

}  // namespace veskarine::protocol
