// The public service gateway's helpers (the handler itself is
// App::forwardGatewayRequest, its route table App::GatewayHandler).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/minion/rpc.hpp"

namespace veskarine::api {

inline constexpr std::size_t kGatewayBodyLimit = 1 << 20;      // request body, 1 MiB
inline constexpr std::size_t kGatewayResponseLimit = 4 << 20;  // decoded response body, 4 MiB
inline constexpr std::chrono::seconds kGatewayTimeout{15};

// Whether the gateway forwards requests with this method: GET, HEAD, POST,
// PUT, PATCH, DELETE, OPTIONS.
bool gatewayMethod(std::string_view method);

// Answers 400 "bad_request" "invalid request path" when a segment of the
// decoded path is "." or ".." (so "%2e%2e" counts), else passes on.
core::http::Handler rejectAmbiguousGatewayPaths(core::http::Handler next);

// What the gateway knows of a request besides its headers: the client's
// "ip:port" (or "[ip6]:port") and the deployment's prefix,
// "/services/<deployment>".
struct GatewayOrigin {
  std::string_view remoteAddr;
  std::string_view prefix;
};

// The request headers a minion receives, under their lower-case names,
// each with all its usable values in order: the end-to-end headers of
// kGatewayRequestHeaders, unless the request's Connection header names
// them, and the four X-Forwarded-* headers the gateway writes itself from
// the connection ("x-forwarded-for" the client's address without its
// port, "x-forwarded-proto" "http", "x-forwarded-host" the Host header
// when it is a plain host[:port], "x-forwarded-prefix" the prefix). The
// client's own X-Forwarded-* and Forwarded headers, hop-by-hop headers
// and every other header are dropped; so is a value that is empty or
// holds a control character.
minion::MultiMap forwardedGatewayHeaders(const core::http::Headers& headers, const GatewayOrigin& origin);

// The end-to-end request headers passed on, in lower case.
inline constexpr std::string_view kGatewayRequestHeaders[] = {
    "content-type", "accept",        "authorization",     "cookie",  "user-agent", "accept-language", "accept-encoding",
    "range",        "if-none-match", "if-modified-since", "referer", "origin",
};

// Bounds of the header fields a minion's answer may carry to the client,
// counted over the fields the gateway would send (Content-Type and
// X-Content-Type-Options included): more fields, or more bytes of names
// and values, make the answer invalid (502).
inline constexpr std::size_t kGatewayMaxResponseFields = 100;
inline constexpr std::size_t kGatewayMaxResponseHeaderBytes = 32 << 10;  // 32 KiB

// The header fields of a minion's answer that go to the client, in the
// order of the table in gateway.cpp, with their usual spelling. Keys are
// looked up exactly in lower case, as "content-type" is. "Content-Type"
// comes first: the first usable value, else "application/octet-stream";
// "X-Content-Type-Options: nosniff" follows. A Location, ETag,
// Last-Modified, Expires or Content-Disposition field carries only its
// first usable value (browsers refuse an answer with two different
// Locations or Content-Dispositions); Set-Cookie, Cache-Control, Vary,
// Content-Encoding and WWW-Authenticate keep every value as a field of its
// own. A path-absolute Location ("/x") becomes prefix + "/x" unless it is
// already below the prefix; every Set-Cookie is confined to the prefix
// (gatewayCookie). Fields the answer's "connection" names, hop-by-hop and
// other fields, empty values and values with control characters are
// dropped. Nothing when the fields would exceed the bounds above.
std::optional<std::vector<std::pair<std::string, std::string>>> gatewayResponseHeaders(const minion::MultiMap& returned,
                                                                                       std::string_view prefix);

// A minion's redirect target as the client is sent it: "/x" and "/"
// become prefix + "/x" and prefix + "/", a target already equal to the
// prefix or below it ("/services/<id>/x", "/services/<id>?q") stays, as do
// absolute URLs ("https://h/x", "//h/x") and relative references ("x",
// "../x", "?q"), which the client resolves against a URL already below
// the prefix.
std::string gatewayLocation(std::string_view location, std::string_view prefix);

// A minion's Set-Cookie value confined to the deployment: its Path
// attribute (the last one, as browsers read it) becomes the prefix when
// it is missing, empty, relative or "/", prefix + path for any other path
// outside the prefix, and stays when it is already the prefix or below
// it; a Domain attribute is dropped, so the cookie belongs to the
// gateway's host alone. The name=value pair and the other attributes
// (Expires, Max-Age, Secure, HttpOnly, SameSite, ...) stay in their order;
// Path comes last.
std::string gatewayCookie(std::string_view setCookie, std::string_view prefix);

// The decoded query parameters, each name with all its values in order.
// Pairs holding ";", empty pairs and pairs with a bad escape are left out.
minion::MultiMap gatewayQuery(std::string_view rawQuery);

struct GatewayStatus {
  int status;
  std::string_view code;
};
// The answer to a failed forwarding call: 429 "too_many_requests" for the
// dispatcher's concurrency limit, 503 "service_unavailable" when the
// deployment is not running, 504 "gateway_timeout" when the call timed
// out, else 502 "bad_gateway".
GatewayStatus gatewayErrorStatus(const core::Error& err);

// {"error": {"code": code, "message": message}} as JSON.
void writeGatewayError(core::http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// A duration as the audit detail shows it: "0s", "12ms" below a second,
// "1.5s", "2m3.004s", "1h0m0s" from a second on. The duration is rounded
// to whole milliseconds first.
std::string gatewayDurationText(std::chrono::nanoseconds d);

}  // namespace veskarine::api
