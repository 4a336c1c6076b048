// The node's WebSocket command channel, from the controller's side.
//
// One blocking connection to GET /api/v2/ws, signed with the controller's
// credentials in the upgrade's query string. The node pushes events (one
// JSON object per text message) and takes commands; answers to a command
// carry its request id. Every call can be given a time limit; without one
// it waits as long as the node keeps the connection open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/protocol/envelope.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::vesctl {

inline constexpr std::string_view kWebSocketPath = "/api/v2/ws";

// readEvent() after the node closed the connection with a close frame.
inline const core::Sentinel ErrConnectionClosed{"connection closed by the node"};

// Under the error of a call whose time limit ran out.
inline const core::Sentinel ErrTimedOut{"timed out"};

// The largest message the client accepts.
inline constexpr std::size_t kMaxEventBytes = std::size_t{64} << 20;

class WSClient {
 public:
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Connects to the node at `url` (https://host[:port], or http:// for
  // plain TCP) and upgrades with a query string signed now, all within
  // `timeout`. Over TLS the node must present the key `creds` trust
  // (signedTrust), else ErrNodeKeyChanged. A node that refuses the
  // upgrade gives "websocket upgrade refused by <host:port>: HTTP <status>:
  // <body>" (for a bad signature the body is "authentication failed: ...").
  // Other errors name the step and the peer, as HTTP requests do.
  static core::Result<std::unique_ptr<WSClient>> connect(const Credentials& creds, std::string_view url,
                                                         std::chrono::milliseconds timeout);

  // The next message, which must be one JSON object. ErrConnectionClosed
  // when the node closed the connection properly; "read from <peer>:
  // <cause>" when it broke or the time ran out; a message that is not a
  // JSON object is an error too.
  core::Result<core::json::Value> readEvent(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends one command as one text message.
  core::Result<void> sendCommand(const protocol::Command& cmd,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Says goodbye with a normal close frame (best effort, within `timeout`).
  void close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  const std::string& peer() const;
  // Over TLS: the node's 32-byte Ed25519 public key; "" over plain HTTP.
  const std::string& nodeKey() const;

 private:
  struct Impl;
  explicit WSClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh random request id (32 hexadecimal digits).
std::string newRequestID();

// The "request_id" of an event, "" when it has none.
std::string requestIDOf(const core::json::Value& event);

// How one answer to a command ends the wait for it.
struct Answer {
  std::string event;                         // its "event"
  std::optional<std::string> error;          // its "error", when it carries one
  std::optional<core::json::Value> payload;  // its "payload", when present
};

// Reads events until one carries `requestID` (everything else, broadcasts
// included, is passed over) and returns it. `timeout` bounds the whole
// wait: "no answer from <peer>: timed out after 60 s". The connection's
// end before the answer is an error too: "connection closed before the
// answer came".
core::Result<Answer> awaitAnswer(WSClient& ws, std::string_view requestID,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One line of provisioning progress, bar and all:
//   "[#########-----------]  45% mounting  Mounting target volumes..."
// The bar has 20 cells, a cell per 5 %, rounded down; the percentage is
// clamped to 0-100 for the bar and printed right-aligned in three places.
// Control characters in stage and message become spaces, so a report can
// never move the cursor.
std::string renderProgress(std::string_view stage, std::int64_t percent, std::string_view message);

}  // namespace veskarine::vesctl
