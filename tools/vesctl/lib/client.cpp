/*
 * Sends one HTTP request to a node over plain TCP or TLS and returns the answer, or an error that
 * names the step and the peer. signedRequest signs the decoded path, adds the signature headers
 * and settles which node key to accept; request validates the input and turns exceptions into
 * errors; exchange resolves, connects and, for TLS, checks the node's key before talk sends
 * anything. Each asynchronous step runs to its end through runUntil, so callers see a blocking
 * call. One deadline covers all steps, except the body of a successful streamed answer. Each
 * request has its own connection, closed at the end.
 */
#include "tools/vesctl/lib/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <functional>
#include <optional>

#include "internal/core/text.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

core::Error badURL(std::string_view url, std::string_view why) {
  return core::errorf("invalid node URL {}: {}", core::quote(url), why);
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a signed char
// would give for bytes from 0x80 up.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Checked here because a CR or LF in any of these would let one request
// smuggle another onto the wire.
core::Result<void> validateRequest(std::string_view method, std::string_view target,
                                   const core::http::Headers& headers) {
  if (!isToken(method)) return core::errorf("invalid method {}", core::quote(method));
  if (target.empty()) return core::Error("empty request target");
  // A blank would end the target early in the request line, so it is refused along with the
  // control characters. Bytes from 0x80 up pass.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return core::errorf("invalid request target {}", core::quote(target));
  for (const auto& [name, value] : headers.fields()) {
    if (!isToken(name)) return core::errorf("invalid header name {}", core::quote(name));
    // Only CR, LF and NUL are refused, so tabs and bytes outside ASCII remain possible in a value.
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return core::errorf("invalid value of header {}", name);
  }
  return core::ok();
}

// A system error in our usual lower-case strerror wording; other
// categories (resolver, Beast's parser) in their own words.
std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::Error::fromErrno(ec.value()).message();
  // Plain and TLS connections report a peer that hangs up with different codes; both get the same
  // wording.
  if (ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
    return "connection closed without an answer";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string describeLimit(std::chrono::milliseconds limit) {
  // Whole seconds print as seconds: 60000 ms gives "60 s", while 1500 ms stays "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
  return fmt::format("timed out after {} ms", limit.count());
}

// Runs the operation that `start` begins until it completes or the
// deadline passes; on the deadline, `cancel` aborts it. Returns the
// operation's error code, or nothing when the deadline struck.
std::optional<error_code> runUntil(asio::io_context& ioc, Clock::time_point deadline,
                                   const std::function<void(std::function<void(error_code)>)>& start,
                                   const std::function<void()>& cancel) {
  // Callers must tell three outcomes apart: no value means the deadline struck, a value that tests
  // true is a failure, and a value that tests false is success. Hence the test `!ec || *ec` after
  // each call.
  std::optional<error_code> result;
  start([&result](error_code ec) { result = ec; });
  // An io_context that has run out of work stays stopped, so without this the run for a second
  // operation would return at once.
  ioc.restart();
  ioc.run_until(deadline);
  if (result) return result;
  cancel();
  ioc.restart();
  // This wait is required: the handler writes to result on this stack frame, and the operations
  // use buffers of the callers, so none may still be pending on return. A code that arrives now is
  // dropped, and the step still counts as timed out.
  ioc.run();  // lets the aborted operation finish
  return std::nullopt;
}

// Reads an answer whose 2xx body goes to sink piece by piece, with no time
// limit once the header is in; any other answer's body is collected.
template <class Stream>
core::Result<Response> readStreamed(
    asio::io_context& ioc, Stream& stream, beast::flat_buffer& buffer, Clock::time_point deadline, const BodySink& sink,
    const std::function<void()>& closeSocket,
    const std::function<core::Error(std::string_view, const std::optional<error_code>&)>& fail) {
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(64 * 1024);
  // Lifts Beast's default limit, which would cut off a long stream; the bodies of other answers
  // are bounded by hand below.
  parser.body_limit(boost::none);
  auto ec = runUntil(
      ioc, deadline,
      [&](auto done) {
        bhttp::async_read_header(stream, buffer, parser, [done](error_code e, std::size_t) { done(e); });
      },
      closeSocket);
  if (!ec || *ec) return fail("read response from", ec);
  Response resp;
  resp.status = static_cast<int>(parser.get().result_int());
  // add rather than set, so a field that occurs several times keeps all its values.
  for (const auto& field : parser.get()) resp.headers.add(field.name_string(), field.value());
  const bool streamed = resp.status >= 200 && resp.status < 300;
  // A year stands for "no limit", since runUntil needs some deadline. Answers outside 2xx keep the
  // request's own.
  const Clock::time_point bodyDeadline = streamed ? Clock::now() + std::chrono::hours(24 * 365) : deadline;
  std::array<char, 16384> piece{};
  // An answer without a body is done after its header, so the sink is then never called.
  while (!parser.is_done()) {
    auto& b = parser.get().body();
    // Must be set again each round: the parser moves data and size along as it fills the buffer.
    b.data = piece.data();
    b.size = piece.size();
    b.more = true;
    ec = runUntil(
        ioc, bodyDeadline,
        [&](auto done) {
          // Some, not all: a piece is handed on as soon as it is in.
          bhttp::async_read_some(stream, buffer, parser, [done](error_code e, std::size_t) { done(e); });
        },
        closeSocket);
    // need_buffer only says that piece is full, not that reading failed; the next round offers the
    // space again.
    if (ec && *ec == bhttp::error::need_buffer) ec = error_code{};
    if (!ec || *ec) return fail("read response from", ec);
    // b.size now holds the space left over, so the difference is what arrived: 16384 - 16000 = 384
    // bytes.
    const std::string_view got(piece.data(), piece.size() - b.size);
    if (streamed) {
      // A sink that returns false ends the reading early. This is not an error: the caller gets
      // the Response with its status and headers.
      if (!got.empty() && !sink(got)) break;
    } else {
      // Tested before appending, so the collected body never exceeds kMaxResponseBody.
      if (resp.body.size() + got.size() > kMaxResponseBody) return core::Error("response body too large");
      resp.body.append(got);
    }
  }
  closeSocket();
  return resp;
}

// Sends the request on an open stream (plain or TLS) and reads the answer.
template <class Stream>
core::Result<Response> talk(
    asio::io_context& ioc, Stream& stream, Clock::time_point deadline, const Endpoint& node, std::string_view method,
    std::string_view target, const core::http::Headers& headers, std::string_view body, const Progress& progress,
    const BodySink& sink, const std::function<void()>& closeSocket,
    const std::function<core::Error(std::string_view, const std::optional<error_code>&)>& fail) {
  const std::string peer = node.hostPort();
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // insert keeps repeated names as separate fields, where set would leave only the last.
  for (const auto& [name, value] : headers.fields()) req.insert(name, value);
  const std::uint16_t usual = node.tls ? 443 : 80;
  if (!headers.has("Host"))
    req.set(bhttp::field::host, node.port == usual ? (node.ipv6 ? "[" + node.host + "]" : node.host) : peer);
  if (!headers.has("User-Agent")) req.set(bhttp::field::user_agent, "vesctl");
  // set replaces a Connection header of the caller: the connection serves this one request and is
  // closed after the answer.
  req.set(bhttp::field::connection, "close");
  const bool headRequest = req.method() == bhttp::verb::head;
  std::optional<error_code> ec;
  if (progress && !body.empty()) {
    // The header first, then the body chunk by chunk, each reported.
    req.content_length(body.size());
    bhttp::request<bhttp::empty_body> head(std::move(req.base()));
    bhttp::request_serializer<bhttp::empty_body> sr(head);
    ec = runUntil(
        ioc, deadline,
        [&](auto done) { bhttp::async_write_header(stream, sr, [done](error_code e, std::size_t) { done(e); }); },
        closeSocket);
    if (!ec || *ec) return fail("send request to", ec);
    constexpr std::size_t kChunk = 256 * 1024;
    progress(0, body.size());
    // Progress counts bytes handed to the stream, not bytes the node has processed. A body of 600
    // KiB reports 0, 256, 512 and 600 KiB. The whole upload shares the deadline with the other
    // steps.
    for (std::size_t sent = 0; sent < body.size();) {
      const std::size_t n = std::min(kChunk, body.size() - sent);
      ec = runUntil(
          ioc, deadline,
          [&](auto done) {
            asio::async_write(stream, asio::buffer(body.data() + sent, n),
                              [done](error_code e, std::size_t) { done(e); });
          },
          closeSocket);
      if (!ec || *ec) return fail("send request to", ec);
      sent += n;
      progress(sent, body.size());
    }
  } else {
    req.body() = std::string(body);
    // Derives the Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    ec = runUntil(
        ioc, deadline,
        [&](auto done) { bhttp::async_write(stream, req, [done](error_code e, std::size_t) { done(e); }); },
        closeSocket);
    if (!ec || *ec) return fail("send request to", ec);
  }

  beast::flat_buffer buffer;
  // An answer to HEAD has no body to stream, so the sink is ignored for it and the ordinary path
  // is taken.
  if (sink && !headRequest) return readStreamed(ioc, stream, buffer, deadline, sink, closeSocket, fail);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  // A longer body ends the read with an error instead of being cut short.
  parser.body_limit(kMaxResponseBody);
  // An answer to HEAD has a length but no body.
  parser.skip(headRequest);
  ec = runUntil(
      ioc, deadline,
      [&](auto done) { bhttp::async_read(stream, buffer, parser, [done](error_code e, std::size_t) { done(e); }); },
      closeSocket);
  if (!ec || *ec) return fail("read response from", ec);
  closeSocket();

  auto msg = parser.release();
  Response resp;
  resp.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) resp.headers.add(field.name_string(), field.value());
  resp.body = std::move(msg.body());
  return resp;
}

core::Result<Response> exchange(const Endpoint& node, std::string_view method, std::string_view target,
                                const core::http::Headers& headers, std::string_view body,
                                std::chrono::milliseconds timeout, const Progress& progress, const NodeTrust& trust,
                                const BodySink& sink) {
  const std::string peer = node.hostPort();
  // Fixed once and handed to every step, so timeout bounds the request as a whole: if resolving
  // takes 4 of 10 seconds, 6 remain for the rest.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Declared before the resolver and the socket so that it is destroyed after them; both depend on
  // it.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  // Serves as the cancel action too: closing the socket makes its pending operations complete with
  // an error, which runUntil waits for. The error_code overload keeps close from throwing.
  std::function<void()> closeSocket = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  // Without a code the step ran out of time, so the message gives the limit of the whole request,
  // not the time this step took.
  std::function<core::Error(std::string_view, const std::optional<error_code>&)> fail =
      [&](std::string_view step, const std::optional<error_code>& ec) {
        return core::errorf("{} {}: {}", step, peer, ec ? describe(*ec) : describeLimit(timeout));
      };

  tcp::resolver::results_type addresses;
  auto ec = runUntil(
      ioc, deadline,
      [&](auto done) {
        resolver.async_resolve(node.host, std::to_string(node.port),
                               [&addresses, done](error_code e, tcp::resolver::results_type r) {
                                 addresses = std::move(r);
                                 done(e);
                               });
      },
      [&] { resolver.cancel(); });
  if (!ec || *ec) return fail("resolve", ec);

  ec = runUntil(
      ioc, deadline,
      [&](auto done) {
        // Tries the resolved addresses in turn until one accepts, all within the same deadline.
        asio::async_connect(socket, addresses, [done](error_code e, const tcp::endpoint&) { done(e); });
      },
      closeSocket);
  if (!ec || *ec) return fail("connect", ec);

  // Plain http presents no key, so trust is not consulted and nodeKey of the answer is not set
  // here.
  if (!node.tls)
    return talk(ioc, socket, deadline, node, method, target, headers, body, progress, sink, closeSocket, fail);

  auto ctx = clientContext();
  // Wraps the socket by reference, so closeSocket, which closes the TCP socket underneath, also
  // ends pending TLS operations.
  asio::ssl::stream<tcp::socket&> tls(socket, ctx);
  setServerName(tls.native_handle(), node.host, node.address);
  ec = runUntil(
      ioc, deadline,
      [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e); }); },
      closeSocket);
  if (!ec || *ec) return fail("tls handshake with", ec);
  auto key = peerKey(tls.native_handle(), peer);
  if (!key) return key.error();
  // Must stay between handshake and talk: headers and body, signature included, are written only
  // once the node's key has been accepted.
  if (auto checked = checkNodeKey(trust, *key, peer); !checked) return checked.error();
  auto resp = talk(ioc, tls, deadline, node, method, target, headers, body, progress, sink, closeSocket, fail);
  // Hands the key to the caller, who can then see which one the node presented. It is moved only
  // now, as checkNodeKey still needed it.
  if (resp) resp->nodeKey = std::move(*key);
  return resp;
}

}  // namespace

std::string Endpoint::hostPort() const {
  // The host is stored without brackets, so an IPv6 one gets them back here; otherwise its colons
  // would run into the port: "[::1]:8443".
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

core::Result<Endpoint> parseNodeURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return badURL(url, "want http://host[:port]");
  const auto& u = *parsed;
  const std::string scheme = core::toLower(u.scheme());
  if (scheme != "http" && scheme != "https")
    return badURL(url, fmt::format("unsupported scheme {} (only https and http)", u.scheme()));
  if (!u.has_authority() || u.encoded_host().empty()) return badURL(url, "no host");
  if (u.has_userinfo()) return badURL(url, "user information is not supported");
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return badURL(url, "a path is not supported");
  if (u.has_query() || u.has_fragment()) return badURL(url, "a query or fragment is not supported");

  Endpoint ep;
  ep.tls = scheme == "https";
  ep.port = ep.tls ? 443 : 80;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      ep.host = u.host_address();
      ep.address = true;
      break;
    case boost::urls::host_type::name: ep.host = u.host_address(); break;
    case boost::urls::host_type::ipv6:
      ep.host = u.host_address();
      ep.ipv6 = true;
      ep.address = true;
      break;
    default: return badURL(url, "unsupported host");
  }
  if (u.has_port() && !u.port().empty()) {
    const std::string_view p = u.port();
    unsigned long n = 0;
    for (char c : p) {
      n = n * 10 + static_cast<unsigned long>(c - '0');
      // Stops before a long run of digits could overflow n; the value is already out of range.
      if (n > 65535) break;
    }
    // The URL grammar admits only digits in a port, so no other character reaches this. Port 0 is
    // refused, and so is anything longer than five digits, even with leading zeros such as
    // "000443".
    if (p.size() > 5 || n == 0 || n > 65535) return badURL(url, fmt::format("port {} out of range", p));
    ep.port = static_cast<std::uint16_t>(n);
  }
  return ep;
}

core::Result<NodeTrust> signedTrust(const Credentials& creds, const Endpoint& node) {
  NodeTrust trust = trustOf(creds);
  // Plain http presents no certificate, so the condition applies to TLS endpoints only.
  if (node.tls && trust.any())
    return core::Error(
        "the credentials hold neither a pinned node key nor a node id to check the node's certificate "
        "against: pair again");
  return trust;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.tls == b.tls && a.port == b.port && core::toLower(a.host) == core::toLower(b.host);
}

core::Result<Response> request(const Endpoint& node, std::string_view method, std::string_view target,
                               const core::http::Headers& headers, std::string_view body,
                               std::chrono::milliseconds timeout, const Progress& progress, const NodeTrust& trust,
                               const BodySink& sink) {
  // Comes before any network work, so a malformed request never opens a connection.
  if (auto v = validateRequest(method, target, headers); !v) return v.error();
  // Asio, Beast and the standard library may throw, for instance when memory runs out; callers are
  // to see a Result only.
  try {
    return exchange(node, method, target, headers, body, timeout, progress, trust, sink);
  } catch (const std::exception& e) {
    return core::errorf("request to {}: {}", node.hostPort(), e.what());
  }
}

core::Result<Response> request(std::string_view url, std::string_view method, std::string_view target,
                               const core::http::Headers& headers, std::string_view body,
                               std::chrono::milliseconds timeout, const Progress& progress, const NodeTrust& trust,
                               const BodySink& sink) {
  auto node = parseNodeURL(url);
  if (!node) return node.error();
  return request(*node, method, target, headers, body, timeout, progress, trust, sink);
}

// The path that gets signed: the query is cut off and the rest unescaped, so "/a%20b?x=1" gives
// "/a b". Without a "?" find returns npos and substr keeps the whole target.
core::Result<std::string> signingPath(std::string_view target) {
  const std::string_view raw = target.substr(0, target.find('?'));
  if (raw.empty() || raw.front() != '/')
    return core::errorf("request path {} does not start with \"/\"", core::quote(target));
  auto path = core::http::unescapePath(raw);
  if (!path) return core::wrapf(path.error(), "request path {}", core::quote(target));
  return path;
}

// Every check on path, signature, URL and trust comes before the first network step. The path is
// signed in decoded form, but target is sent as the caller wrote it.
core::Result<Response> signedRequest(const Credentials& creds, std::string_view url, std::string_view method,
                                     std::string_view target, std::string_view body, core::http::Headers headers,
                                     std::chrono::milliseconds timeout, const Progress& progress,
                                     const BodySink& sink) {
  auto path = signingPath(target);
  if (!path) return path.error();
  auto sig = signHeaders(creds, method, *path, body);
  if (!sig) return sig.error();
  // set, so that a header the caller gave under the same name is replaced and does not travel
  // beside the signature's. headers is a copy, so the caller's own stay unchanged.
  for (const auto& [name, value] : sig->fields()) headers.set(name, value);
  auto node = parseNodeURL(url);
  if (!node) return node.error();
  auto trust = signedTrust(creds, *node);
  if (!trust) return trust.error();
  return request(*node, method, target, headers, body, timeout, progress, *trust, sink);
}

}  // namespace veskarine::vesctl
