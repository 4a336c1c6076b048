// A blocking HTTP/1.1 client for one request at a time, over TLS (https)
// or plain TCP (http).
//
// Every request runs on its own short-lived io_context and has one total
// time limit covering name resolution, connecting, the TLS handshake,
// sending and reading the whole answer, so a node that stops answering
// mid-way cannot hold the caller forever. One connection per request
// ("Connection: close"). Over TLS the node's key is checked (tls.hpp)
// before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/tls.hpp"

namespace veskarine::vesctl {

// Where a node listens, from a URL such as https://127.0.0.1:8443.
struct Endpoint {
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::uint16_t port = 80;
  bool ipv6 = false;     // host is an IPv6 address literal
  bool tls = false;      // https
  bool address = false;  // host is an address literal (v4 or v6), not a name

  // "127.0.0.1:8080", "[::1]:8080": for messages and the Host header.
  std::string hostPort() const;
};

// Accepts "https://host", "http://host", either with ":port" and a
// trailing "/" (without a port: 443 and 80); refuses other schemes, user
// information, paths, queries and fragments, an empty host and ports
// outside 1-65535. Error: "invalid node URL \"<url>\": <why>".
core::Result<Endpoint> parseNodeURL(std::string_view url);

struct Response {
  int status = 0;
  core::http::Headers headers;
  std::string body;
  std::string nodeKey;  // over TLS: the node's 32-byte Ed25519 public key; "" over plain HTTP
};

// Two endpoints that name the same node and scheme (host compared
// without case).
bool sameEndpoint(const Endpoint& a, const Endpoint& b);

inline constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
// Answers with a larger body are refused rather than held in memory.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 30;

// Told how many body bytes have been sent so far, out of the total, while
// a request's body goes out (after each chunk of it).
using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Given each piece of a 2xx answer's body as it arrives, instead of the
// body being collected; false stops reading. The time limit then ends with
// the answer's header: such a body (a followed log) may take for ever.
using BodySink = std::function<bool(std::string_view piece)>;

// Sends one request and reads the whole answer. `target` is the request
// target as sent ("/api/v2/activity?limit=5"). Host and User-Agent are
// added unless `headers` has them; Connection: close and (with a body)
// Content-Length always.
// Errors name the step and the peer: "connect 127.0.0.1:8080: connection
// refused", "read response from 127.0.0.1:8080: timed out after 60 s".
// With `progress`, the body is sent in chunks and each one is reported.
// Over TLS, a node whose key `trust` refuses ends the request after the
// handshake (ErrNodeKeyChanged); by default any key is taken. With
// `sink`, a 2xx answer's body goes to it (Response::body stays empty).
core::Result<Response> request(const Endpoint& node, std::string_view method, std::string_view target,
                               const core::http::Headers& headers, std::string_view body,
                               std::chrono::milliseconds timeout = kDefaultTimeout, const Progress& progress = {},
                               const NodeTrust& trust = {}, const BodySink& sink = {});
core::Result<Response> request(std::string_view url, std::string_view method, std::string_view target,
                               const core::http::Headers& headers, std::string_view body,
                               std::chrono::milliseconds timeout = kDefaultTimeout, const Progress& progress = {},
                               const NodeTrust& trust = {}, const BodySink& sink = {});

// The path a request to `target` is signed over: the part before any "?",
// percent-decoded. Error when the target does not start with "/" or holds
// a bad escape.
core::Result<std::string> signingPath(std::string_view target);

// What a signed exchange with `node` trusts: trustOf(creds); over TLS
// credentials without pin and node id are refused rather than trusting
// any key.
core::Result<NodeTrust> signedTrust(const Credentials& creds, const Endpoint& node);

// request() with the signature headers of `creds` added to `headers`,
// trusting over TLS only the node of `creds` (signedTrust).
core::Result<Response> signedRequest(const Credentials& creds, std::string_view url, std::string_view method,
                                     std::string_view target, std::string_view body, core::http::Headers headers = {},
                                     std::chrono::milliseconds timeout = kDefaultTimeout, const Progress& progress = {},
                                     const BodySink& sink = {});

}  // namespace veskarine::vesctl
