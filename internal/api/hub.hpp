// Fan-out of events to the connected WebSocket clients.
//
// The hub's mutex guards only the set of connections: a broadcast copies
// the set and writes outside the lock, so a slow client never blocks
// registration. Each connection serialises its own writes (safeConn), so a
// broadcast and a command's answer never interleave on one connection.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/protocol/envelope.hpp"

namespace veskarine::api {

// One message-oriented client connection (a WebSocket) as the hub sees it.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // Sends one text message.
  virtual core::Result<void> writeText(std::string_view message) = 0;
};

class safeConn {
 public:
  explicit safeConn(std::shared_ptr<MessageConn> conn) : conn_(std::move(conn)) {}
  // One text message: the value's JSON encoding and a line feed.
  core::Result<void> writeJSON(const core::json::Value& v);
  MessageConn& conn() { return *conn_; }

 private:
  std::shared_ptr<MessageConn> conn_;
  std::mutex mu_;
};

class Hub {
 public:
  // ("register" is a reserved word in C++, hence registerConn.)
  void registerConn(const std::shared_ptr<safeConn>& c);
  void unregister(const std::shared_ptr<safeConn>& c);
  // Writes the event to every registered connection; a failing write is
  // logged ("ws broadcast error: %v") and the others are still served.
  void Broadcast(const protocol::Event& ev);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<safeConn>> conns_;
};

std::unique_ptr<Hub> NewHub();

}  // namespace veskarine::api
