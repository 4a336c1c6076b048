// The public service gateway's helpers (the handler itself is
// App::forwardGatewayRequest, its route table App::GatewayHandler).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

// Content-Type, Accept and Authorization with all their values, under
// their lower-case names; every other header is dropped.
minion::MultiMap forwardedGatewayHeaders(const core::http::Headers& headers);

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
