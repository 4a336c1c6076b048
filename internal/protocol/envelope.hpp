// The WebSocket envelopes: Event, the only message the agent sends, and
// Command, the only message a controller sends.
//
// Payloads travel as already-encoded JSON text so that a minion's answer
// or a command's arguments pass through unchanged in meaning; an empty
// text means "no payload" and leaves the key out. When an envelope is
// written, its payload is re-encoded compactly by our encoder (so "<", ">"
// and "&" inside it are escaped like everywhere else).
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/time.hpp"

namespace veskarine::protocol {

struct Event {
  std::string Type;  // always "event"
  std::string RequestID;
  std::string DeploymentID;
  std::string Event;
  core::Time Timestamp;
  std::string Payload;  // encoded JSON; empty = none
  std::string Error;

  // "type", "request_id" (if set), "deployment_id" (if set), "event",
  // "timestamp", "payload" (if set), "error" (if set).
  core::json::Value toJSON() const;
};

// An event stamped now (UTC) carrying payload encoded as JSON. A JSON null
// payload (the default) is kept as "null"; a payload that cannot be encoded
// (a number that is not finite) is left out.
Event NewEvent(std::string deploymentID, std::string requestID, std::string event,
               const core::json::Value& payload = nullptr);
// An event stamped now with an error text and no payload.
Event NewErrorEvent(std::string deploymentID, std::string requestID, std::string event, std::string errorText);

struct Command {
  std::string Type;  // carried, not examined
  std::string RequestID;
  std::string DeploymentID;
  std::string Operation;
  std::string Payload;  // compact JSON text; empty = none, "null" for an explicit null

  // "type", "request_id", "deployment_id" (if set), "operation", "payload"
  // (if set).
  core::json::Value toJSON() const;
};

// Decodes one WebSocket message holding exactly one JSON object. Unknown
// keys are ignored; a known key with a value of the wrong type, anything
// that is not one JSON object (a JSON null gives an empty command), or text
// after the value is refused.
core::Result<Command> decodeCommand(std::string_view message);

}  // namespace veskarine::protocol
