// Fan-out of events to the connected WebSocket clients.
//
// The hub's mutex guards only the set of connections: a broadcast copies
// the set and hands the event to each connection outside the lock.
//
// No writer ever waits for a client. Each connection (safeConn) has a
// bounded queue of outgoing messages, drained by that connection's own
// writer one message at a time, so a broadcast and a command's answer never
// interleave on one connection and a broadcast returns as soon as every
// connection has queued the event. A client that stops reading (or whose
// network silently died) cannot hold up the others, the dispatcher's event
// callback or an install: once its queue overflows, or a write of its makes
// no progress for a while, the connection is closed, its reader ends and
// unregisters it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"
#include "internal/protocol/envelope.hpp"

namespace veskarine::api {

// One message-oriented client connection (a WebSocket) as safeConn drives
// it. safeConn starts at most one write at a time.
class MessageConn {
 public:
  using Done = std::function<void(core::Result<void>)>;
  virtual ~MessageConn() = default;
  // Starts sending one text message; message stays valid until done is
  // called, from any thread, possibly before this returns. A write that
  // makes no progress for the connection's stall limit fails.
  virtual void asyncWriteText(std::string_view message, Done done) = 0;
  // Ends the connection from any thread: a write in progress fails, the
  // reader sees the end. Idempotent.
  virtual void close() = 0;
};

struct ConnLimits {
  // Bytes of messages queued and not yet written. A message that would
  // pass the limit closes the connection; a single message larger than the
  // limit is still accepted when nothing else is queued.
  std::size_t maxQueuedBytes = 4 << 20;
  // How long one write may make no progress before the connection is
  // given up (the WebSocket side enforces it).
  std::chrono::milliseconds writeStall{30'000};
};

class safeConn : public std::enable_shared_from_this<safeConn> {
 public:
  explicit safeConn(std::shared_ptr<MessageConn> conn, ConnLimits limits = {})
      : conn_(std::move(conn)), limits_(limits) {}
  // Queues one text message, the value's JSON encoding and a line feed, and
  // returns at once. Fails when the connection has been closed (with the
  // reason it was closed for) or when this message overflows the queue
  // (which closes it). A failed write of the writer is logged as
  // "ws write error: %v" and closes the connection.
  core::Result<void> writeJSON(const core::json::Value& v);
  // The same for a message already encoded; many connections may share it.
  core::Result<void> writeText(std::shared_ptr<const std::string> message);
  // Closes the connection; what is still queued is dropped.
  void close();
  bool closed() const;
  const ConnLimits& limits() const { return limits_; }

 private:
  void pump();
  void written(const core::Result<void>& r);
  // Marks the connection closed for this reason; true if it was open.
  bool markClosed(const core::Error& why) VK_EXCLUDES(mu_);

  std::shared_ptr<MessageConn> conn_;
  const ConnLimits limits_;
  mutable core::Mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_ VK_GUARDED_BY(mu_);  // front: the message being written
  std::size_t queuedBytes_ VK_GUARDED_BY(mu_) = 0;
  bool writing_ VK_GUARDED_BY(mu_) = false;
  std::optional<core::Error> closed_ VK_GUARDED_BY(mu_);
};

class Hub {
 public:
  // ("register" is a reserved word in C++, hence registerConn.)
  // controllerID: the controller the connection was signed by, if any.
  void registerConn(const std::shared_ptr<safeConn>& c, std::string controllerID = {});
  void unregister(const std::shared_ptr<safeConn>& c);
  // Queues the event on every registered connection; one that refuses it
  // is logged ("ws broadcast error: %v") and the others are still served.
  void Broadcast(const protocol::Event& ev);
  std::size_t size() const;
  // Closes every registered connection (at shutdown).
  void closeAll();
  // Closes the connections registered for the controller (it was
  // unpaired); returns how many.
  std::size_t closeController(std::string_view controllerID);

 private:
  // The registered connections, or those of one controller.
  std::vector<std::shared_ptr<safeConn>> copy(std::optional<std::string_view> controllerID = std::nullopt) const;

  mutable core::Mutex mu_;
  // Each connection, and the controller it was signed by.
  std::map<std::shared_ptr<safeConn>, std::string> conns_ VK_GUARDED_BY(mu_);
};

std::unique_ptr<Hub> NewHub();

}  // namespace veskarine::api
