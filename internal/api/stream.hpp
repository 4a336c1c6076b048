// The byte stream of one connection: plain TCP, or TLS over it.
//
// The server and the WebSocket drive both kinds through this one type.
// Plain TCP is the common case and costs what it did before: every
// operation goes straight to the beast::tcp_stream with the caller's own
// handler. A TLS connection's operations go to a TlsLayer, whose OpenSSL
// stream is compiled once, in tls.cpp, behind type-erased handlers; the
// translation units that instantiate Beast's HTTP and WebSocket code for
// this stream (server.cpp, ws.cpp) thus never instantiate the TLS
// stream's templates as well.
//
// Timeouts stay those of the tcp_stream underneath (expires_after): they
// bound the TLS records' reads and writes, the handshake included.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace veskarine::api {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsContext;

// One TLS connection over its TCP stream (tls.cpp).
class TlsLayer {
 public:
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;
  // The most a write hands to one TLS record.
  static constexpr std::size_t kRecordBytes = 16 << 10;

  virtual ~TlsLayer() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual void readSome(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void writeSome(asio::const_buffer b, IoHandler h) = 0;
  // A buffer of n bytes (at most kRecordBytes), valid until the next call,
  // into which a write gathers the pieces of a buffer sequence: one record
  // instead of one per piece (a response's header and body).
  virtual asio::mutable_buffer gather(std::size_t n) = 0;
  // Sends close_notify, then ends the TCP stream as a WebSocket's
  // teardown does.
  virtual void teardown(beast::role_type role, DoneHandler h) = 0;
};

class ApiStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit ApiStream(asio::ip::tcp::socket socket) : tcp_(std::move(socket)), ex_(tcp_.get_executor()) {}
  // The executor is copied: a session whose stream moved into a WebSocket
  // still posts its shutdown to it.
  // NOLINTNEXTLINE(performance-move-constructor-init): the moved-from stream keeps its executor
  ApiStream(ApiStream&& other) noexcept : tcp_(std::move(other.tcp_)), tls_(std::move(other.tls_)), ex_(other.ex_) {}
  ApiStream& operator=(ApiStream&&) = delete;
  ~ApiStream() = default;

  // Fixed at construction, so any thread may ask for it.
  executor_type get_executor() const noexcept { return ex_; }
  beast::tcp_stream& next_layer() { return tls_ ? tls_->tcp() : tcp_; }
  asio::ip::tcp::socket& socket() { return next_layer().socket(); }
  void expires_after(std::chrono::steady_clock::duration d) { next_layer().expires_after(d); }
  void expires_never() { next_layer().expires_never(); }
  void close() { next_layer().close(); }

  bool isTls() const { return tls_ != nullptr; }
  // The server's side of the TLS handshake, within `limit`; false when it
  // failed.
  asio::awaitable<bool> startTls(TlsContext& ctx, std::chrono::steady_clock::duration limit);
  // Sends close_notify (without waiting for the peer's), within a short
  // deadline of its own; errors are of no interest at the end.
  asio::awaitable<void> endTls();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (!tls_) {
            tcp_.async_read_some(b, std::move(handler));
            return;
          }
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
              first = *it;
              break;
            }
          }
          tls_->readSome(first, TlsLayer::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (!tls_) {
            tcp_.async_write_some(b, std::move(handler));
            return;
          }
          tls_->writeSome(flatten(b), TlsLayer::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  template <class Handler>
  friend void async_teardown(beast::role_type role, ApiStream& s, Handler&& handler);

  // What one TLS write sends: the first piece alone when it fills a
  // record or is the only one, else the sequence's start gathered.
  template <class ConstBufferSequence>
  asio::const_buffer flatten(const ConstBufferSequence& b) {
    asio::const_buffer first;
    std::size_t pieces = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      if (pieces++ == 0) first = piece;
      total += piece.size();
      if (total >= TlsLayer::kRecordBytes) break;
    }
    if (pieces <= 1 || first.size() >= TlsLayer::kRecordBytes) return first;
    auto room = tls_->gather(std::min(total, TlsLayer::kRecordBytes));
    return asio::const_buffer(room.data(), asio::buffer_copy(room, b));
  }

  beast::tcp_stream tcp_;  // the connection while plain; moved into tls_ by startTls
  std::unique_ptr<TlsLayer> tls_;
  executor_type ex_;
};

// The WebSocket's end of the connection (found by argument-dependent
// lookup from beast::websocket::stream<ApiStream>).
template <class Handler>
void async_teardown(beast::role_type role, ApiStream& s, Handler&& handler) {
  if (!s.isTls()) {
    beast::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
    return;
  }
  s.tls_->teardown(role, TlsLayer::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace veskarine::api
