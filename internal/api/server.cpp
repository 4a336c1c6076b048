#include "internal/api/server.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <ctime>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/time.hpp"
#include "internal/httpfiles/date.hpp"

namespace veskarine::api {

namespace http = beast::http;
using asio::use_awaitable;
// NOLINTNEXTLINE(readability-identifier-naming): spelt as Asio spells its completion tokens
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Server::Session {
  Session(tcp::socket sock, std::size_t bufferLimit) : stream(std::move(sock)), buffer(bufferLimit) {}
  ApiStream stream;
  beast::flat_buffer buffer;  // bounded: see bufferLimit
  bool idle = true;           // waiting for the next request; only touched on its thread
  bool taken = false;
};

namespace {

// What an exception that reached us says, for the log.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs f on the worker pool and resumes the calling coroutine on its own
// executor when f has returned, also when it threw (f is expected to catch
// what it can answer; whatever is left is logged here, and the coroutine
// must not be left waiting for ever).
template <class F>
asio::awaitable<void> runOnPool(WorkerPool& pool, F f) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [&pool, ex](auto handler, F fn) mutable {
        pool.submit([h = std::move(handler), fn = std::move(fn), ex]() mutable {
          try {
            fn();
          } catch (...) {
            core::logf("http: worker job failed: {}", describe(std::current_exception()));
          }
          asio::post(ex, std::move(h));
        });
      },
      use_awaitable, std::move(f));
}

// What a handler writes is collected and sent when it returns, unless it
// flushes: then the header goes out at once with a chunked body, and each
// later write is one chunk, written on the connection's thread while the
// handler's worker waits for it (within kStreamWriteTimeout: a client that
// stops reading fails the write and so ends the answer). A streamed
// answer ends the connection.
class BufferedResponse : public core::http::ResponseWriter {
 public:
  BufferedResponse() = default;
  // One that may stream on s's connection; `closing` tells whether the
  // server is shutting down.
  BufferedResponse(Server::Session& s, asio::any_io_executor ex, unsigned version, bool head,
                   std::function<bool()> closing)
      : session_(&s), ex_(std::move(ex)), version_(version), head_(head), closing_(std::move(closing)) {}

  core::http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
  }
  core::Result<void> write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (streaming_) return data.empty() ? core::ok() : send(chunk(data));
    body_.append(data);
    return core::ok();
  }
  int status() const override { return status_; }
  void afterResponse(std::function<void()> work) override { after_.push_back(std::move(work)); }

  core::Result<void> flush() override {
    if (session_ == nullptr || head_) return core::ok();
    if (status_ == 0) writeHeader(200);
    if (streaming_) return core::ok();
    streaming_ = true;
    std::string first = body_.empty() ? std::string() : chunk(body_);
    std::string().swap(body_);
    return send(std::move(first), true);
  }

  bool abandoned() override {
    if (session_ == nullptr) return false;
    if (failed_ || (closing_ && closing_())) return true;
    // The socket stays the session's, open, while the handler runs.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool streamed() const { return streaming_; }
  // After the handler, on the connection's thread: the end of a streamed
  // body, unless the client is gone.
  asio::awaitable<void> finishStream() {
    if (failed_ || version_ < 11) co_return;
    static constexpr std::string_view last = "0\r\n\r\n";
    session_->stream.expires_after(kStreamWriteTimeout);
    co_await asio::async_write(session_->stream, asio::buffer(last), tuple_awaitable);
    session_->stream.expires_never();
  }

  core::http::Headers sent_;
  std::string body_;
  std::vector<std::function<void()>> after_;

 private:
  static constexpr std::chrono::seconds kStreamWriteTimeout{10};

  // One chunk of the body (HTTP/1.0 has no chunks: the close ends it).
  std::string chunk(std::string_view data) const {
    if (version_ < 11) return std::string(data);
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }

  // From the handler's worker: writes bytes (after the header when
  // withHeader) on the connection's thread and waits for the write.
  core::Result<void> send(std::string bytes, bool withHeader = false) {
    if (failed_) return core::Error("write: the client is gone");
    std::promise<boost::system::error_code> done;
    asio::co_spawn(
        ex_,
        [&]() -> asio::awaitable<void> {
          fd_ = session_->stream.socket().native_handle();
          session_->stream.expires_after(kStreamWriteTimeout);
          boost::system::error_code ec;
          if (withHeader) ec = co_await writeStreamHeader();
          if (!ec && !bytes.empty()) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(session_->stream, asio::buffer(bytes), tuple_awaitable);
          }
          session_->stream.expires_never();
          done.set_value(ec);
        },
        [&](const std::exception_ptr& e) {
          if (e) done.set_value(asio::error::fault);
        });
    const boost::system::error_code ec = done.get_future().get();
    if (!ec) return core::ok();
    failed_ = true;
    return core::Error(fmt::format("write: {}", ec.message()));
  }

  // The status line and header of a streamed answer: the handler's fields
  // but its length, chunked (HTTP/1.1), and the connection's end.
  asio::awaitable<boost::system::error_code> writeStreamHeader() {
    http::response<http::empty_body> out{static_cast<http::status>(status_), version_};
    out.reason(http::obsolete_reason(static_cast<http::status>(status_)));
    for (const auto& [k, v] : sent_.fields()) {
      if (core::http::equalFold(k, "Content-Length") || core::http::equalFold(k, "Transfer-Encoding")) continue;
      out.insert(k, v);
    }
    if (!sent_.has("Date")) out.set(http::field::date, httpfiles::FormatDate(std::time(nullptr)));
    if (version_ >= 11) out.chunked(true);
    out.keep_alive(false);
    http::response_serializer<http::empty_body> sr(out);
    auto [ec, n] = co_await http::async_write_header(session_->stream, sr, tuple_awaitable);
    co_return ec;
  }

  core::http::Headers headers_;
  int status_ = 0;
  Server::Session* session_ = nullptr;
  asio::any_io_executor ex_;
  unsigned version_ = 11;
  bool head_ = false;
  std::function<bool()> closing_;
  bool streaming_ = false;
  bool failed_ = false;
  int fd_ = -1;  // the connection's socket, once streaming
};

// Beast's request parser with the two header limits. Beast bounds only
// the stretch of header it has not yet taken in at once, and stores a
// field in a block whose sizes are 16-bit: a longer value throws from
// inside the read, on the I/O thread. Each field is measured here before
// it is stored, so a long one ends the read with header_limit instead.
// Fields of a chunked body's trailer come through the same way and count
// against the same totals.
class Parser : public http::request_parser<http::buffer_body> {
 public:
  Parser(std::size_t headerLimit, std::size_t fieldLimit) : headerLimit_(headerLimit), fieldLimit_(fieldLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(boost::none);
  }

 private:
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (used_ == 0) {
      // The request line ("M T HTTP/1.1" and its line end) and the empty
      // line that ends the header.
      used_ = get().method_string().size() + 1 + get().target().size() + 11 + 2;
    }
    const std::size_t line = name.size() + 2 + value.size() + 2;
    used_ += line;
    if (line > fieldLimit_ || used_ > headerLimit_) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }

  const std::size_t headerLimit_, fieldLimit_;
  std::size_t used_ = 0;
};

class BeastRequest : public ServerRequest {
 public:
  BeastRequest(Server::Session& s, Parser& parser, asio::any_io_executor ex)
      : s_(s), parser_(parser), ex_(std::move(ex)) {
    const auto& h = parser.get();
    method_ = std::string(h.method_string());
    setTarget(std::string(h.target()));
    for (const auto& f : h) headers_.add(f.name_string(), f.value());
    if (auto len = parser.content_length()) contentLength_ = *len;
    hasBody_ = !parser.is_done();
    expectContinue_ = core::http::equalFold(h[http::field::expect], "100-continue");
    boost::system::error_code ec;
    auto ep = s.stream.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      remoteAddr_ = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                                 : fmt::format("{}:{}", addr.to_string(), ep.port());
    }
  }

  bool taken() const { return taken_; }

  ~BeastRequest() override { releaseBudget(); }

  enum class PreRead { done, overBudget, timedOut };

  // Reads the body into memory, on the connection's thread, if it is
  // declared at most `limit` bytes long; a chunked body up to limit + 1
  // bytes, so that the handler can tell one that is too long. A body
  // declared longer is left to the handler, which may refuse it unread. A
  // read error is kept for the handler, which gets it once the bytes read
  // before it are used up. What it holds is reserved from the budget
  // first: a declared length at once, before anything is read, a chunked
  // body as it grows (overBudget: the rest is not read). All of it must
  // arrive within `timeout` (timedOut: the connection is closed).
  asio::awaitable<PreRead> preRead(std::size_t limit, std::chrono::seconds timeout, BodyBudget* budget) {
    if (limit == 0 || parser_.is_done()) co_return PreRead::done;
    const auto len = parser_.content_length();
    if (len && *len > limit) co_return PreRead::done;
    limit = len ? static_cast<std::size_t>(*len) : limit + 1;
    budget_ = budget;
    if (len && !reserve(limit)) co_return PreRead::overBudget;
    s_.stream.expires_after(timeout);
    bool over = false;
    if (co_await sendContinue()) {
      while (!parser_.is_done() && pre_.size() < limit && !bodyError_) {
        const std::size_t had = pre_.size();
        const std::size_t want = std::min<std::size_t>(64 << 10, limit - had);
        if (!reserve(had + want)) {
          over = true;
          break;
        }
        pre_.resize(had + want);
        pre_.resize(had + co_await readSome(pre_.data() + had, want));
      }
    }
    s_.stream.expires_never();
    if (over) co_return PreRead::overBudget;
    co_return bodyError_ == beast::error::timeout ? PreRead::timedOut : PreRead::done;
  }

  std::unique_ptr<Connection> takeConnection() override {
    // The stream moves out on the connection's thread, where the
    // session's coroutine is parked while the handler runs.
    std::promise<std::unique_ptr<Connection>> p;
    asio::post(ex_, [&] {
      auto c = std::unique_ptr<Connection>(new Connection{std::move(s_.stream), std::move(s_.buffer),
                                                          http::request<http::empty_body>(parser_.get().base())});
      p.set_value(std::move(c));
    });
    taken_ = true;
    s_.taken = true;
    return p.get_future().get();
  }

 protected:
  core::Result<std::size_t> readBody(char* buf, std::size_t n) override {
    if (taken_ || n == 0) return std::size_t{0};
    if (preUsed_ < pre_.size()) {
      const std::size_t k = std::min(n, pre_.size() - preUsed_);
      std::memcpy(buf, pre_.data() + preUsed_, k);
      preUsed_ += k;
      if (preUsed_ == pre_.size()) {
        std::string().swap(pre_);
        preUsed_ = 0;
        releaseBudget();
      }
      return k;
    }
    if (parser_.is_done()) return std::size_t{0};
    // A read that ended in an error is not tried again: after the peer's
    // end of stream Asio waits for another readiness edge, which never
    // comes, so a second read would hold this worker and the socket for
    // ever.
    if (bodyError_) return core::Error(fmt::format("read body: {}", bodyError_.message()));
    std::promise<core::Result<std::size_t>> p;
    asio::co_spawn(
        ex_,
        [&]() -> asio::awaitable<void> {
          std::size_t read = 0;
          if (co_await sendContinue()) read = co_await readSome(buf, n);
          if (bodyError_ && read == 0) {
            p.set_value(core::Error(fmt::format("read body: {}", bodyError_.message())));
          } else {
            p.set_value(read);
          }
        },
        // The worker waits on the promise: it gets an answer also when the
        // read threw (the body is then unusable, as after any error).
        [&](const std::exception_ptr& e) {
          if (!e) return;
          bodyError_ = asio::error::fault;
          p.set_value(core::Error("read body: " + describe(e)));
        });
    return p.get_future().get();
  }

 private:
  // Holds `total` bytes of the budget (all of what is reserved); false
  // when the budget has no more.
  bool reserve(std::size_t total) {
    if (budget_ == nullptr || total <= reserved_) return true;
    if (!budget_->take(total - reserved_)) return false;
    reserved_ = total;
    return true;
  }
  void releaseBudget() {
    if (budget_ != nullptr) budget_->give(reserved_);
    budget_ = nullptr;
    reserved_ = 0;
  }

  // "100 Continue" once, if the client waits for it before sending the
  // body; false (the error kept) if it could not be sent.
  asio::awaitable<bool> sendContinue() {
    if (!expectContinue_) co_return true;
    expectContinue_ = false;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, w] = co_await asio::async_write(s_.stream, asio::buffer(cont), tuple_awaitable);
    bodyError_ = ec;
    co_return !ec;
  }

  // Reads what the connection has of the body into buf, at least one byte
  // unless the body ends or fails (the error kept); how many were read.
  asio::awaitable<std::size_t> readSome(char* buf, std::size_t n) {
    auto& body = parser_.get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    auto [ec, got] = co_await http::async_read(s_.stream, s_.buffer, parser_, tuple_awaitable);
    if (ec == http::error::need_buffer) ec = {};
    bodyError_ = ec;
    const std::size_t read = n - body.size;
    body.data = nullptr;
    body.size = 0;
    co_return read;
  }

 private:
  Server::Session& s_;
  Parser& parser_;
  asio::any_io_executor ex_;  // the connection's context
  bool expectContinue_ = false;
  bool taken_ = false;
  std::string pre_;  // body bytes read ahead, from preUsed_ on not yet handed out
  std::size_t preUsed_ = 0;
  BodyBudget* budget_ = nullptr;  // what pre_ was reserved from, until it is given back
  std::size_t reserved_ = 0;
  boost::system::error_code bodyError_;  // set on the connection's thread, read after the future
};

// Whether every field fits Beast's field storage (name and value each at
// most 65,533 bytes).
bool fitsHeader(const core::http::Headers& h) {
  constexpr std::size_t kMax = 65533;
  for (const auto& [k, v] : h.fields()) {
    if (k.size() > kMax || v.size() > kMax) return false;
  }
  return true;
}

// Answers in plain text with the status line's own words as the body, and
// ends the connection (the caller breaks out of its loop).
asio::awaitable<void> refuseAndClose(Server::Session& s, std::string_view text, std::string_view extra = "") {
  const std::string raw = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}", text, extra, text);
  co_await asio::async_write(s.stream, asio::buffer(raw), tuple_awaitable);
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Runs the handler for one request: on the I/O thread itself when
// computeOnly says it only computes, on the worker pool otherwise. A
// handler that throws is logged and, if it had not answered yet, answered
// with 500.
asio::awaitable<void> serveRequest(const core::http::Handler& handler,
                                   const std::function<bool(const core::http::Request&)>& computeOnly,
                                   WorkerPool& workers, BeastRequest& req, BufferedResponse& res) {
  auto serve = [&] {
    try {
      handler(res, req);
    } catch (...) {
      core::logf("http: panic serving {}: {}", req.remoteAddr(), describe(std::current_exception()));
      if (res.status() == 0) core::http::writeText(res, 500, "Internal Server Error");
    }
  };
  bool runsInline = false;
  if (!req.hasBody() && computeOnly) {
    try {
      runsInline = computeOnly(req);
    } catch (...) {
      core::logf("http: panic routing {}: {}", req.remoteAddr(), describe(std::current_exception()));
    }
  }
  if (runsInline) {
    serve();
  } else {
    co_await runOnPool(workers, serve);
  }
}

// Sends what the handler wrote as the answer to the parsed request, with
// the status line, a Date, the body's length and the connection's fate.
// Whether the connection may carry the next request.
asio::awaitable<bool> sendAnswer(Server::Session& s, Parser& parser, const BeastRequest& req, BufferedResponse& res,
                                 int status, bool keepAlive) {
  // A field the header cannot hold (Beast stores at most 65,533 bytes
  // of a name or value) turns the answer into a 500, not into an
  // exception that drops the connection without a word.
  if (!fitsHeader(res.sent_)) {
    core::logf("http: answer to {} has a header field too large to send", req.remoteAddr());
    BufferedResponse plain;
    core::http::writeText(plain, 500, "Internal Server Error");
    res.sent_ = std::move(plain.sent_);
    res.body_ = std::move(plain.body_);
    status = 500;
    keepAlive = false;
  }
  http::response<http::string_body> out{static_cast<http::status>(status), parser.get().version()};
  out.reason(http::obsolete_reason(static_cast<http::status>(status)));
  for (const auto& [k, v] : res.sent_.fields()) out.insert(k, v);
  if (!res.sent_.has("Date")) out.set(http::field::date, httpfiles::FormatDate(std::time(nullptr)));
  bool head = parser.get().method() == http::verb::head;
  if (!statusHasNoBody(status)) {
    if (!res.sent_.has("Content-Length")) out.content_length(res.body_.size());
    if (!head) out.body() = std::move(res.body_);
  }
  out.keep_alive(keepAlive);

  boost::system::error_code wec;
  if (head || statusHasNoBody(status)) {
    http::response_serializer<http::string_body> sr(out);
    std::tie(wec, std::ignore) = co_await http::async_write_header(s.stream, sr, tuple_awaitable);
  } else {
    std::tie(wec, std::ignore) = co_await http::async_write(s.stream, out, tuple_awaitable);
  }
  co_return !wec && keepAlive;
}

}  // namespace

bool BodyBudget::take(std::size_t n) {
  std::size_t held = held_.load();
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

IoPool::IoPool(std::size_t n) {
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  join();
}

asio::io_context& IoPool::next() {
  return *contexts_[next_++ % contexts_.size()];
}

void IoPool::run() {
  for (auto& c : contexts_) {
    threads_.emplace_back([ctx = c.get()] {
      // A handler that throws leaves run() with its exception; the
      // context itself stays usable, so the thread goes on serving every
      // other connection on it. The connection whose operation threw has
      // lost its continuation and ends when its socket is closed.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          core::logf("http: I/O thread caught: {}", describe(std::current_exception()));
        }
      }
    });
  }
}

void IoPool::join() {
  guards_.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Server::Server(IoPool& io, WorkerPool& workers, core::http::Handler handler, ServerOptions options)
    : io_(io), workers_(workers), handler_(std::move(handler)), options_(std::move(options)), acceptor_(io.first()) {
  // A field longer than the header, or longer than Beast can store, could
  // never be answered with 431.
  options_.maxHeaderFieldBytes = std::min({options_.maxHeaderFieldBytes, options_.maxHeaderBytes, std::size_t{65535}});
}

Server::~Server() = default;

namespace {

// Asio opens and accepts sockets without close-on-exec; a program the agent
// runs (cmdrunner closes what it can, but not every child is started there)
// must not keep the listeners bound or a client's connection open after the
// agent closed it or died.
void closeOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

core::Result<void> Server::listen(int port) {
  if (port < 0 || port > 65535) {
    return core::Error(fmt::format("listen tcp :{}: address {}: invalid port", port, port));
  }
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    acceptor_.close(ec);
    return core::Error(fmt::format("listen tcp :{}: {}: {}", port, what, ec.message()));
  };
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  if (ec) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail("socket");
  } else {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  closeOnExec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    // Asio's messages start with a capital letter; the kernel's texts
    // read better in lower case, as the rest of our errors do.
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    acceptor_.close(ec);
    return core::Error(fmt::format("listen tcp :{}: bind: {}", port, msg));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor_.local_endpoint(ec).port();
  return core::ok();
}

void Server::start() {
  {
    core::MutexLock lock(mu_);
    accepting_ = true;
  }
  // The loop's frame refers to this server until it has returned, so
  // shutdown waits for its end as for the sessions'.
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [this](const std::exception_ptr&) {
    core::MutexLock lock(mu_);
    accepting_ = false;
    if (finishedLocked()) allGone_.notifyAll();
  });
}

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(io_.next(), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors and similar: wait a little instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    closeOnExec(sock.native_handle());
    auto s = std::make_shared<Session>(std::move(sock), bufferLimit());
    {
      core::MutexLock lock(mu_);
      if (closing_) continue;
      sessions_.insert(s);
    }
    asio::co_spawn(s->stream.get_executor(), runSession(s), [this, s](const std::exception_ptr& e) {
      if (e) {
        core::logf("http: connection error: {}", describe(e));
        boost::system::error_code ignored;
        s->stream.socket().close(ignored);
      }
      sessionEnded(s);
    });
  }
}

void Server::sessionEnded(const std::shared_ptr<Session>& s) {
  core::MutexLock lock(mu_);
  sessions_.erase(s);
  if (finishedLocked()) allGone_.notifyAll();
}

asio::awaitable<void> Server::runSession(std::shared_ptr<Session> s) {
  auto ex = s->stream.get_executor();
  if (options_.tls && !co_await s->stream.startTls(*options_.tls, options_.readHeaderTimeout)) {
    s->stream.close();
    co_return;
  }
  for (bool first = true;; first = false) {
    // Wait for the first byte of the next request.
    s->idle = true;
    {
      core::MutexLock lock(mu_);
      if (closing_) break;
    }
    if (s->buffer.size() == 0) {
      s->stream.expires_after(first ? options_.readHeaderTimeout : options_.idleTimeout);
      auto [ec, n] = co_await s->stream.async_read_some(s->buffer.prepare(4096), tuple_awaitable);
      if (ec) break;
      s->buffer.commit(n);
    }
    s->idle = false;

    Parser parser(options_.maxHeaderBytes, options_.maxHeaderFieldBytes);
    s->stream.expires_after(options_.readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(s->stream, s->buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
        break;
      }
      co_await refuseAndClose(
          *s, ec == http::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
      break;
    }
    s->stream.expires_never();

    BeastRequest req(*s, parser, ex);
    const auto pre =
        co_await req.preRead(options_.preReadBodyBytes, options_.preReadTimeout, options_.preReadBudget.get());
    if (pre == BeastRequest::PreRead::timedOut) break;
    if (pre == BeastRequest::PreRead::overBudget) {
      s->stream.expires_after(options_.readHeaderTimeout);
      co_await refuseAndClose(*s, "503 Service Unavailable", "Retry-After: 1\r\n");
      break;
    }
    BufferedResponse res(*s, ex, parser.get().version(), parser.get().method() == http::verb::head, [this] {
      core::MutexLock lock(mu_);
      return closing_;
    });
    co_await serveRequest(handler_, options_.computeOnly, workers_, req, res);
    if (req.taken()) {
      sessionEnded(s);
      co_return;
    }
    if (res.streamed()) {
      co_await res.finishStream();
      runAfterResponse(std::move(res.after_));
      break;
    }

    int status = res.status() == 0 ? 200 : res.status();
    if (res.status() == 0) res.writeHeader(200);
    bool closing;
    {
      core::MutexLock lock(mu_);
      closing = closing_;
    }
    bool keepAlive = parser.keep_alive() && parser.is_done() && !closing &&
                     !core::http::equalFold(res.sent_.get("Connection"), "close");

    const bool keepsOpen = co_await sendAnswer(*s, parser, req, res, status, keepAlive);
    runAfterResponse(std::move(res.after_));
    if (!keepsOpen) break;
  }
  if (s->stream.isTls()) co_await s->stream.endTls();
  boost::system::error_code ec;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  s->stream.close();
}

void Server::runAfterResponse(std::vector<std::function<void()>> work) {
  if (work.empty()) return;
  core::MutexLock lock(mu_);
  for (auto& w : work) afterQueue_.push_back(std::move(w));
  // A bounded number of workers drain the queue: each item may wait (an
  // audit record waits for its flush, which records arriving meanwhile
  // share), and one worker per item would grow the pool by a thread for
  // every request in flight on the disk.
  if (afterWorkers_ >= kMaxAfterWorkers) return;
  ++afterWorkers_;
  // With no worker to be had the work stays queued for the next request's.
  try {
    submitAfterWorker();
  } catch (const std::system_error& e) {
    --afterWorkers_;
    core::logf("http: no worker for after-response work: {}", e.what());
  }
}

void Server::submitAfterWorker() {
  workers_.submit([this] {
    core::MutexLock queued(mu_);
    while (!afterQueue_.empty()) {
      auto item = std::move(afterQueue_.front());
      afterQueue_.pop_front();
      queued.unlock();
      try {
        item();
      } catch (...) {
        core::logf("http: after-response work failed: {}", describe(std::current_exception()));
      }
      item = nullptr;
      queued.lock();
    }
    --afterWorkers_;
    if (finishedLocked()) allGone_.notifyAll();
  });
}

void Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopAccepting();
  (void)waitFinished(deadline);
}

void Server::stopAccepting() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  core::MutexLock lock(mu_);
  closing_ = true;
  for (const auto& s : sessions_) {
    asio::post(s->stream.get_executor(), [s] {
      boost::system::error_code ec;
      if (s->idle && !s->taken) s->stream.socket().cancel(ec);
    });
  }
}

bool Server::waitFinished(std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  return allGone_.waitUntil(lock, deadline, [&]() VK_REQUIRES(mu_) { return finishedLocked(); });
}

}  // namespace veskarine::api
