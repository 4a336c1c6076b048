// The HTTP/1.1 server behind the control API and the service gateway.
//
// Each connection is one coroutine on one of a few single-threaded
// io_contexts (IoPool), so everything a connection does is serialised
// without strands: wait for the next request (120 s when the connection is idle
// between requests), read its header (10 s), hand the request to the
// handler on the worker pool, write the answer, repeat while keep-alive
// holds. The body is never read ahead: the handler pulls it through
// Request::read, which runs the socket read on the connection's thread and
// waits for it, so each route decides whether and how much body it reads
// and sees the declared length before the first body byte. Requests
// without a body to compute-only handlers (ServerOptions::computeOnly) run
// on the I/O thread directly. Bodies and
// upgraded connections have no time limit.
//
// The request header is bounded twice, by limits that agree: the whole
// header (request line, fields and the empty line that ends it) at most
// ServerOptions::maxHeaderBytes, one field (name, ": ", value, line end)
// at most maxHeaderFieldBytes; past either the answer is 431 and the
// connection ends. Trailer fields of a chunked body count against the
// same two limits. The connection's read buffer is bounded a little above
// the header limit, so a chunk header or trailer that never ends cannot
// grow it either.
//
// No exception ends more than the connection it happened on: a handler's
// is answered with 500, one in the connection's own work ends that
// connection, and the threads of IoPool and WorkerPool survive whatever a
// job throws.
//
// The one exception to reading on demand: a small body
// (ServerOptions::preReadBodyBytes) is read on the connection's thread
// before the handler runs, so a client that stops sending half-way costs a
// parked coroutine, not a worker thread. Without it, a few thousand such
// clients would hold every worker the pool may start. Nobody is known yet
// when such a body is read, so it must arrive within preReadTimeout of
// the header (or the connection is closed), and all bodies read ahead, on
// every server sharing one BodyBudget, hold at most that budget's bytes:
// a request whose body would pass it is answered 503 before any of its
// body is read.
//
// An answer is collected and sent when its handler returns, unless the
// handler flushes it (ResponseWriter::flush, only from the worker pool):
// then the header goes out at once with a chunked body, each later write
// is one chunk on the connection's thread while the handler's worker
// waits (10 s at most, else the answer ends there), and the connection
// closes after the last chunk. ResponseWriter::abandoned tells such a
// handler that its client has closed the connection or the server is
// shutting down. Every other answer is sent as before.
//
// A handler may take over the connection (for a WebSocket upgrade) through
// ServerRequest::takeConnection; the server then forgets it, and a
// shutdown no longer waits for it.
//
// Shutdown closes the listener and the idle connections at once, lets the
// requests in progress finish, and returns when the last one has ended or
// the deadline has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/api/stream.hpp"
#include "internal/api/workers.hpp"
#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A few io_contexts, each run by one thread. Connections are spread over
// them in turn; a connection's operations all run on its context's thread.
class IoPool {
 public:
  explicit IoPool(std::size_t n);
  ~IoPool();
  asio::io_context& next();
  asio::io_context& first() { return *contexts_.front(); }
  // Starts one thread per context.
  void run();
  // Lets the threads end once their contexts run out of work, and joins them.
  void join();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The header limits every server of the agent uses. A field can never be
// longer than the header, and Beast's own field storage ends at 65,535
// bytes, which both stay well below.
inline constexpr std::size_t kMaxHeaderBytes = 64 << 10;       // 64 KiB
inline constexpr std::size_t kMaxHeaderFieldBytes = 16 << 10;  // 16 KiB

// How long a body read ahead may take to arrive, and how much memory all
// bodies read ahead may hold together: the node's values.
inline constexpr std::chrono::seconds kPreReadTimeout{30};
inline constexpr std::size_t kPreReadBudgetBytes = 32 << 20;  // 32 MiB

// Memory shared by the bodies read ahead of their handlers. A reservation
// is all or nothing.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  // Reserves n bytes; false (nothing reserved) when that would pass the budget.
  bool take(std::size_t n);
  void give(std::size_t n) { held_.fetch_sub(n); }
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

struct ServerOptions {
  std::chrono::seconds readHeaderTimeout{10};
  std::chrono::seconds idleTimeout{120};
  std::size_t maxHeaderBytes = kMaxHeaderBytes;
  std::size_t maxHeaderFieldBytes = kMaxHeaderFieldBytes;
  // A body declared at most this long is read whole before the handler
  // runs, a chunked one up to one byte more (after "100 Continue" when the
  // client waits for it); the handler then reads these bytes from memory
  // and the rest, if any, from the connection. 0: bodies are only read as
  // the handler asks.
  std::size_t preReadBodyBytes = 0;
  // The body read ahead must have arrived this long after the header.
  std::chrono::seconds preReadTimeout = kPreReadTimeout;
  // What the bodies read ahead hold, together with those of every server
  // sharing it; absent: no bound.
  std::shared_ptr<BodyBudget> preReadBudget;
  // Requests without a body for which this answers true are handled on
  // the I/O thread itself, sparing the hand-off to the worker pool: only
  // for handlers that compute and never block.
  std::function<bool(const core::http::Request&)> computeOnly;
  // Set: every connection speaks TLS with this context (tls.hpp); the
  // handshake has readHeaderTimeout.
  std::shared_ptr<TlsContext> tls;
};

// The request type the server hands to handlers.
class ServerRequest : public core::http::Request {
 public:
  // Takes the connection out of the server: the handler answers on it
  // itself (a WebSocket upgrade). The parsed request header and any bytes
  // already buffered come with it. After this, the handler must not use
  // the ResponseWriter.
  struct Connection {
    ApiStream stream;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> header;
  };
  virtual std::unique_ptr<Connection> takeConnection() = 0;
};

class Server {
 public:
  Server(IoPool& io, WorkerPool& workers, core::http::Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on all interfaces (port 0 picks a free port). Error
  // text like "listen tcp :8080: bind: address already in use".
  core::Result<void> listen(int port);
  // The port actually bound.
  int port() const { return port_; }
  // Starts accepting (after listen).
  void start();
  // Graceful shutdown against a deadline: stopAccepting, then
  // waitFinished. Safe to call from any thread other than the io_context's,
  // as are both halves.
  void shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and the idle connections; a connection ends after
  // the request it is working on. Returns at once.
  void stopAccepting();
  // Waits until nothing of the server runs any more (connections, their
  // requests, after-response work) or the deadline passes; whether
  // nothing does. Only then may the server be destroyed.
  bool waitFinished(std::chrono::steady_clock::time_point deadline);

  struct Session;

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> runSession(std::shared_ptr<Session> s);
  void sessionEnded(const std::shared_ptr<Session>& s);
  // Hands a request's after-response work to the worker pool.
  void runAfterResponse(std::vector<std::function<void()>> work);
  // Starts a worker draining afterQueue_ (mu_ held).
  void submitAfterWorker();
  // The most a connection's read buffer holds: a whole header and some
  // room for the body bytes that came with it.
  std::size_t bufferLimit() const { return options_.maxHeaderBytes + (16 << 10); }

  IoPool& io_;
  WorkerPool& workers_;
  core::http::Handler handler_;
  ServerOptions options_;
  tcp::acceptor acceptor_;
  int port_ = 0;

  core::Mutex mu_;
  core::CondVar allGone_;
  std::set<std::shared_ptr<Session>> sessions_ VK_GUARDED_BY(mu_);
  // After-response work not yet started, and the workers draining it.
  std::deque<std::function<void()>> afterQueue_ VK_GUARDED_BY(mu_);
  std::size_t afterWorkers_ VK_GUARDED_BY(mu_) = 0;
  static constexpr std::size_t kMaxAfterWorkers = 32;
  bool closing_ VK_GUARDED_BY(mu_) = false;
  bool accepting_ VK_GUARDED_BY(mu_) = false;  // the accept loop still runs on an I/O thread
  // Nothing of this server runs any more: shutdown may return and the
  // server go.
  bool finishedLocked() const VK_REQUIRES(mu_) { return !accepting_ && sessions_.empty() && afterWorkers_ == 0; }
};

}  // namespace veskarine::api
