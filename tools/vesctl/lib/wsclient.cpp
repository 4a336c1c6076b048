#include "tools/vesctl/lib/wsclient.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "tools/vesctl/lib/client.hpp"
#include "tools/vesctl/lib/signing.hpp"
#include "tools/vesctl/lib/tls.hpp"

namespace veskarine::vesctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
  return fmt::format("timed out after {} ms", limit.count());
}

std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::Error::fromErrno(ec.value()).message();
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
    return "connection lost";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// What the node wrote in a refusal, fit for one line of a terminal.
std::string refusalText(std::string_view body) {
  constexpr std::size_t kMax = 512;
  // Cut before trimming, so at most 512 bytes are kept: a 600-byte page gives its first 512 and
  // "...".
  std::string out(core::trimSpace(body.substr(0, kMax)));
  // Line breaks and escape characters from the node become spaces, so that they cannot break up or
  // steer the terminal line.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (body.size() > kMax) out += "...";
  return out;
}

}  // namespace

struct WSClient::Impl {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc;
  asio::ssl::context tlsContext = clientContext();
  std::variant<PlainWS, TlsWS> ws;
  beast::flat_buffer buffer;
  std::string peer;
  std::string nodeKey;  // over TLS: the key the node presented
  bool broken = false;  // an operation was cut short; the stream is unusable

  explicit Impl(bool tls)
      : ws(tls ? std::variant<PlainWS, TlsWS>(std::in_place_index<1>, ioc, tlsContext)
               : std::variant<PlainWS, TlsWS>(std::in_place_index<0>, ioc)) {}

  // Calls f with the WebSocket stream, whichever kind it is.
  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }
  beast::tcp_stream& tcp() {
    return with([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  // Runs the operation `start` begins until it completes or the deadline
  // passes; then the connection is closed, which ends the operation.
  // Nothing when the deadline struck.
  std::optional<error_code> run(const Deadline& deadline,
                                const std::function<void(std::function<void(error_code)>)>& start,
                                const std::function<void()>& cancel = {}) {
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    ioc.restart();
    if (deadline) {
      ioc.run_until(*deadline);
    } else {
      ioc.run();
    }
    if (result) return result;
    broken = true;
    if (cancel) cancel();
    tcp().close();
    ioc.restart();
    ioc.run();  // lets the aborted operation finish
    return std::nullopt;
  }
};

WSClient::WSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSClient::~WSClient() = default;

const std::string& WSClient::peer() const {
  return impl_->peer;
}
const std::string& WSClient::nodeKey() const {
  return impl_->nodeKey;
}

core::Result<std::unique_ptr<WSClient>> WSClient::connect(const Credentials& creds, std::string_view url,
                                                          std::chrono::milliseconds timeout) {
  auto node = parseNodeURL(url);
  if (!node) return node.error();
  auto trust = signedTrust(creds, *node);
  if (!trust) return trust.error();
  auto query = signQuery(creds, kWebSocketPath);
  if (!query) return query.error();
  const std::string target = std::string(kWebSocketPath) + "?" + *query;

  auto impl = std::make_unique<Impl>(node->tls);
  Impl& c = *impl;
  c.peer = node->hostPort();
  const Deadline deadline = Clock::now() + timeout;
  auto fail = [&](std::string_view step, const std::optional<error_code>& ec) {
    return core::errorf("{} {}: {}", step, c.peer, ec ? describe(*ec) : describeLimit(timeout));
  };
  try {
    tcp::resolver resolver(c.ioc);
    tcp::resolver::results_type addresses;
    auto ec = c.run(
        deadline,
        [&](auto done) {
          resolver.async_resolve(node->host, std::to_string(node->port),
                                 [&addresses, done](error_code e, tcp::resolver::results_type r) {
                                   addresses = std::move(r);
                                   done(e);
                                 });
        },
        [&resolver] { resolver.cancel(); });
    if (!ec || *ec) return fail("resolve", ec);
    ec = c.run(deadline, [&](auto done) {
      c.tcp().async_connect(addresses, [done](error_code e, const tcp::endpoint&) { done(e); });
    });
    if (!ec || *ec) return fail("connect", ec);

    if (auto* tls = std::get_if<Impl::TlsWS>(&c.ws)) {
      auto& ssl = tls->next_layer();
      setServerName(ssl.native_handle(), node->host, node->address);
      ec = c.run(deadline, [&](auto done) {
        ssl.async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e); });
      });
      if (!ec || *ec) return fail("tls handshake with", ec);
      auto key = peerKey(ssl.native_handle(), c.peer);
      if (!key) return key.error();
      if (auto checked = checkNodeKey(*trust, *key, c.peer); !checked) return checked.error();
      c.nodeKey = std::move(*key);
    }

    const std::uint16_t usual = node->tls ? 443 : 80;
    const std::string host = node->port == usual ? (node->ipv6 ? "[" + node->host + "]" : node->host) : c.peer;
    websocket::response_type res;
    ec = c.with([&](auto& ws) {
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "vesctl"); }));
      ws.read_message_max(kMaxEventBytes);
      return c.run(deadline,
                   [&](auto done) { ws.async_handshake(res, host, target, [done](error_code e) { done(e); }); });
    });
    if (ec && *ec == websocket::error::upgrade_declined) {
      std::string why = fmt::format("HTTP {}", res.result_int());
      if (std::string body = refusalText(res.body()); !body.empty()) why += ": " + body;
      return core::errorf("websocket upgrade refused by {}: {}", c.peer, why);
    }
    if (!ec || *ec) return fail("websocket upgrade with", ec);
  } catch (const std::exception& e) {
    return core::errorf("websocket to {}: {}", c.peer, e.what());
  }
  return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
}

core::Result<core::json::Value> WSClient::readEvent(std::optional<std::chrono::milliseconds> timeout) {
  Impl& c = *impl_;
  if (c.broken) return core::errorf("read from {}: connection already failed", c.peer);
  c.buffer.clear();
  auto ec = c.run(deadlineAfter(timeout), [&](auto done) {
    c.with([&](auto& ws) { ws.async_read(c.buffer, [done](error_code e, std::size_t) { done(e); }); });
  });
  if (!ec) return core::Error::withCause(fmt::format("read from {}: {}", c.peer, describeLimit(*timeout)), ErrTimedOut);
  if (*ec == websocket::error::closed) return ErrConnectionClosed;
  if (*ec) {
    c.broken = true;
    return core::errorf("read from {}: {}", c.peer, describe(*ec));
  }
  const std::string text = beast::buffers_to_string(c.buffer.data());
  c.buffer.clear();
  auto v = core::json::parse(text);
  if (!v) return core::wrapf(v.error(), "{} sent a message that is not JSON", c.peer);
  if (!v->is_object()) return core::errorf("{} sent a message that is not a JSON object", c.peer);
  return std::move(*v);
}

core::Result<void> WSClient::sendCommand(const protocol::Command& cmd,
                                         std::optional<std::chrono::milliseconds> timeout) {
  Impl& c = *impl_;
  if (c.broken) return core::errorf("send to {}: connection already failed", c.peer);
  const std::string text = core::json::encode(cmd.toJSON());
  auto ec = c.run(deadlineAfter(timeout), [&](auto done) {
    c.with([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(text), [done](error_code e, std::size_t) { done(e); });
    });
  });
  if (!ec) return core::Error::withCause(fmt::format("send to {}: {}", c.peer, describeLimit(*timeout)), ErrTimedOut);
  if (*ec) {
    c.broken = true;
    return core::errorf("send to {}: {}", c.peer, describe(*ec));
  }
  return core::ok();
}

void WSClient::close(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (c.broken || !c.with([](auto& ws) { return ws.is_open(); })) return;
  (void)c.run(Clock::now() + timeout, [&](auto done) {
    c.with([&](auto& ws) { ws.async_close(websocket::close_code::normal, [done](error_code e) { done(e); }); });
  });
  c.broken = true;
}

std::string newRequestID() {
  return core::hexEncode(core::randomBytes(16));
}

std::string requestIDOf(const core::json::Value& event) {
  std::string id;
  if (event.is_object()) (void)core::json::read(event.as_object(), "request_id", id);
  return id;
}

core::Result<Answer> awaitAnswer(WSClient& ws, std::string_view requestID,
                                 std::optional<std::chrono::milliseconds> timeout) {
  const Deadline deadline = deadlineAfter(timeout);
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      // With 5000 ms allowed and an unrelated event after 2000, the next read gets 3000. The cast
      // truncates, so less than a millisecond counts as none.
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left->count() <= 0) left = std::chrono::milliseconds(0);
    }
    // With no time left the loop ends without calling readEvent, which leaves the connection
    // usable; a timeout inside readEvent closes it.
    auto ev = left && left->count() == 0 ? core::Result<core::json::Value>(ErrTimedOut) : ws.readEvent(left);
    if (!ev) {
      if (core::is(ev.error(), ErrConnectionClosed)) return core::Error("connection closed before the answer came");
      if (core::is(ev.error(), ErrTimedOut))
        return core::Error::withCause(fmt::format("no answer from {}: {}", ws.peer(), describeLimit(*timeout)),
                                      ErrTimedOut);
      return ev.error();
    }
    // Events with another id are dropped, not kept for a later readEvent.
    if (requestIDOf(*ev) != requestID) continue;
    const core::json::Object& o = ev->as_object();
    Answer a;
    (void)core::json::read(o, "event", a.event);
    std::string err;
    // An empty error string counts as no error.
    if (auto r = core::json::read(o, "error", err); r && !err.empty()) a.error = std::move(err);
    if (const core::json::Value* p = o.if_contains("payload")) a.payload = *p;
    return a;
  }
}

std::string renderProgress(std::string_view stage, std::int64_t percent, std::string_view message) {
  constexpr int kCells = 20;
  const std::int64_t pct = std::clamp<std::int64_t>(percent, 0, 100);
  const int filled = static_cast<int>(pct * kCells / 100);
  auto clean = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
  };
  std::string line =
      "[" + std::string(filled, '#') + std::string(kCells - filled, '-') + "] " + fmt::format("{:3}%", pct);
  if (!stage.empty()) line += " " + clean(stage);
  if (!message.empty()) line += "  " + clean(message);
  return line;
}

}  // namespace veskarine::vesctl
