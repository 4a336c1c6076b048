// TLS for the control API (see tls.hpp and stream.hpp): the server
// context and the one TLS stream type the agent instantiates.
#include "internal/api/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/api/stream.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::api {

namespace {

// The TLS connections alive, in all and per client address.
class Slots {
 public:
  explicit Slots(TlsLimits limits) : limits_(limits) {}
  bool take(const std::string& address) {
    core::MutexLock lock(mu_);
    auto& mine = perAddress_[address];
    if (total_ >= limits_.connections || mine >= limits_.connectionsPerAddress) {
      if (mine == 0) perAddress_.erase(address);
      return false;
    }
    ++mine;
    ++total_;
    return true;
  }
  void give(const std::string& address) {
    core::MutexLock lock(mu_);
    auto it = perAddress_.find(address);
    if (it == perAddress_.end()) return;
    if (--it->second == 0) perAddress_.erase(it);
    --total_;
  }

 private:
  const TlsLimits limits_;
  core::Mutex mu_;
  std::unordered_map<std::string, std::size_t> perAddress_ VK_GUARDED_BY(mu_);
  std::size_t total_ VK_GUARDED_BY(mu_) = 0;
};

// A slot held for the life of one connection.
class Slot {
 public:
  Slot(std::shared_ptr<Slots> slots, std::string address) : slots_(std::move(slots)), address_(std::move(address)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { slots_->give(address_); }

 private:
  std::shared_ptr<Slots> slots_;
  std::string address_;
};

}  // namespace

class TlsContext {
 public:
  explicit TlsContext(TlsLimits limits) : slots(std::make_shared<Slots>(limits)) {}
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::shared_ptr<Slots> slots;
};

namespace {

// NOLINTNEXTLINE(readability-identifier-naming): spelt as Asio spells its completion tokens
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// How long the goodbye may take to leave: close_notify is one small
// record, so only a peer that stopped reading long ago makes it wait.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);

// "<what>: <OpenSSL's reason>", the thread's error queue emptied.
core::Error sslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(fmt::format("tls: {}", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  return core::Error(fmt::format("tls: {}: {}", what, reason != nullptr ? reason : buf));
}

// The client's address, IPv4 ones the same however they arrived.
std::string clientAddress(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

class TlsStream final : public TlsLayer {
 public:
  TlsStream(beast::tcp_stream tcp, asio::ssl::context& ctx, std::unique_ptr<Slot> slot)
      : slot_(std::move(slot)), ssl_(std::move(tcp), ctx) {}

  beast::tcp_stream& tcp() override { return ssl_.next_layer(); }
  void readSome(asio::mutable_buffer b, IoHandler h) override { ssl_.async_read_some(b, onStream(std::move(h))); }
  void writeSome(asio::const_buffer b, IoHandler h) override { ssl_.async_write_some(b, onStream(std::move(h))); }
  asio::mutable_buffer gather(std::size_t n) override {
    gathered_.resize(n);
    return asio::buffer(gathered_);
  }
  void teardown(beast::role_type role, DoneHandler h) override {
    beast::async_teardown(role, ssl_, onStream(std::move(h)));
  }

  std::unique_ptr<Slot> slot_;  // given back after the stream is gone
  asio::ssl::stream<beast::tcp_stream> ssl_;

 private:
  // Beast's stream posts handlers with blocking.never, which a type-erased
  // handler's executor does not offer in this Boost: the stream's own
  // executor, the one the handler runs on anyway, stands in.
  template <class Handler>
  asio::executor_binder<Handler, asio::any_io_executor> onStream(Handler h) {
    return asio::bind_executor(ssl_.get_executor(), std::move(h));
  }

  std::vector<char> gathered_;
};

}  // namespace

core::Result<std::shared_ptr<TlsContext>> NewTlsContext(std::string_view privateKey, std::string_view certPEM,
                                                        TlsLimits limits) {
  if (privateKey.size() != 64) return core::Error("tls: load key: an ed25519 private key is 64 bytes");
  std::shared_ptr<TlsContext> c;
  try {
    c = std::make_shared<TlsContext>(limits);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return core::Error(fmt::format("tls: create context: {}", e.what()));
  }
  SSL_CTX* ctx = c->ssl.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return sslError("restrict to TLS 1.3");
  }
  // No resumption: nothing to keep per client, nothing to send after
  // every handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  BioPtr bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
  if (!bio) return sslError("load certificate");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return sslError("load certificate");
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return sslError("load certificate");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
                                   32),
      EVP_PKEY_free);
  if (!key) return sslError("load key");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return sslError("load key");
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return core::Error("tls: key does not match certificate");
  }
  return c;
}

asio::awaitable<bool> ApiStream::startTls(TlsContext& ctx, std::chrono::steady_clock::duration limit) {
  std::string address = clientAddress(tcp_.socket());
  if (!ctx.slots->take(address)) co_return false;
  auto slot = std::make_unique<Slot>(ctx.slots, std::move(address));
  auto layer = std::make_unique<TlsStream>(std::move(tcp_), ctx.ssl, std::move(slot));
  TlsStream& tls = *layer;
  tls_ = std::move(layer);
  tls.tcp().expires_after(limit);
  auto [ec] = co_await tls.ssl_.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  // A stranger's failed handshake leaves nothing in this thread's queue.
  if (ec) ERR_clear_error();
  co_return !ec;
}

asio::awaitable<void> ApiStream::endTls() {
  auto& tls = static_cast<TlsStream&>(*tls_);
  SSL* ssl = tls.ssl_.native_handle();
  // As if the peer had said goodbye already: OpenSSL then sends
  // close_notify and is done, instead of waiting for the peer's.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  tls.tcp().expires_after(kGoodbyeTime);
  (void)co_await tls.ssl_.async_shutdown(tuple_awaitable);
  ERR_clear_error();
}

}  // namespace veskarine::api
