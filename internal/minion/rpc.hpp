// The control channel: JSON Lines envelopes over a minion's control socket.
//
// After the readiness line, both directions carry one JSON object per line.
// The agent asks the minion to run named operations (one at a time per
// channel) and to answer gateway HTTP requests (any number at once); the
// minion asks the agent for broker operations. Replies are matched to
// requests by id through one-slot queues, so the reader never waits for a
// caller; when the socket fails, every pending caller learns it at once,
// and every later call fails at once the same way ("control channel
// closed") since nothing could answer it any more.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/minion/lineconn.hpp"

namespace veskarine::minion {

// Header or query values by name, names in ascending byte order.
using MultiMap = std::map<std::string, std::vector<std::string>>;

struct GatewayRequest {
  std::string Method;         // "method"
  std::string Path;           // "path"
  MultiMap Query;             // "query", omitted when empty
  MultiMap Headers;           // "headers", omitted when empty
  std::string BodyBase64;     // "body_base64", omitted when empty
  std::string RemoteAddress;  // "remote_address", omitted when empty
  core::json::Value toJSON() const;
};

struct GatewayResponse {
  int Status = 0;           // "status"
  MultiMap Headers;         // "headers", omitted when empty
  std::string BodyBase64;   // "body_base64", omitted when empty
};

// Answers one broker request: operation, raw JSON payload (may be empty),
// the process's runtime directory, the manifest's permissions. Gives the
// raw JSON response or an error.
using BrokerHandler = std::function<core::Result<std::string>(
    const std::string& operation, const std::string& payload, const std::string& runtimeDir,
    const std::vector<std::string>& permissions)>;

class ControlChannel {
 public:
  // broker may be empty: every broker request is then answered with
  // "no broker available on this node".
  // Every broker request runs on a thread of its own; a handler's error
  // reaches the minion as its message, and a response that is not JSON as
  // "invalid broker response payload: %w".
  ControlChannel(std::shared_ptr<LineConn> conn, std::string runtimeDir, std::vector<std::string> permissions,
                 BrokerHandler broker);
  // Waits for broker requests still running (so their handler, and what
  // it refers to, is never used after the channel is gone). Do not drop
  // the channel while holding a lock a broker handler takes.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // The reading loop; returns when the connection fails (after failing
  // every pending call with "control channel closed"). Call it once.
  void Serve();

  // One operation at a time per channel; payload is raw JSON or empty and
  // travels re-encoded compactly; the result is raw JSON (compact) or
  // empty when the minion sent none. Errors: the minion's error text
  // exactly, "operation %q timed out", "control channel closed", the
  // payload's JSON error, a write error.
  core::Result<std::string> Call(const std::string& operation, const std::string& payload,
                                 std::chrono::milliseconds timeout);

  // One gateway request. Errors: the minion's error text, "gateway request
  // timed out", "control channel closed", "marshal gateway request: %w",
  // "invalid gateway response payload: %w", a write error.
  core::Result<GatewayResponse> CallHTTP(std::chrono::milliseconds timeout, const GatewayRequest& request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// 16 random bytes as 32 lower-case hex digits.
core::Result<std::string> randomID();

}  // namespace veskarine::minion
