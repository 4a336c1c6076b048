// Signed requests: the signature scheme, the HTTP wrapper that enforces it
// on the signed routes, and its WebSocket-upgrade form.
//
// A paired controller signs every protected request with HMAC-SHA-256,
// keyed with the 32 bytes of its shared secret, over five lines joined by
// "\n" (no final line feed):
//   method            exactly as sent ("GET" for the WebSocket upgrade)
//   path              the decoded URL path, no scheme, host or query
//   timestamp         RFC 3339 text exactly as sent
//   nonce             exactly as sent
//   body digest       lowercase hexadecimal SHA-256 of the body bytes
// The query string is not signed.
//
// The wrapper holds a request's body in memory in full (its digest must be
// known before the handler may read it), so it refuses a stranger before
// reading a single body byte: the sender checks (controller paired,
// timestamp inside the window) come first, the body next, the nonce and the
// signature last. A body longer than the limit is cut at the limit and the
// handler sees exactly the bytes that were verified. Whoever knows a
// controller's id passes the sender checks, so each controller may have
// only one large body in memory unverified at a time (kLargeBodyBytes).
//
// A nonce is tested for reuse where the order of checks puts it, but it is
// recorded only once the signature has verified: a forged request leaves
// nothing in the node's memory. A request signed before this start of the
// agent counts as a replay (see replay.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::pairing {

inline constexpr std::string_view kHeaderController = "X-Veskarine-Controller";
inline constexpr std::string_view kHeaderTimestamp = "X-Veskarine-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Veskarine-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Veskarine-Signature";

// The body limit of every signed route but the package upload: 8 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024 * 1024;
// A nonce longer than this is refused ("nonce is too long"); controllers
// send 32 hexadecimal digits or a UUID.
inline constexpr std::size_t kMaxNonceBytes = 128;
// A body declared longer than this, or chunked, is large: the server has
// not read it ahead (its read-ahead on the API port is this size), so the
// wrapper reads it from the connection before the signature can be
// checked. Each controller has at most one large body being read and
// verified at a time; a second is answered 429 with kBusyMessage (plain
// text, "Retry-After: 5").
inline constexpr std::size_t kLargeBodyBytes = 64 * 1024;
inline constexpr std::string_view kBusyMessage =
    "another large request body of this controller is still being received";

// The lowercase hexadecimal SHA-256 of data.
std::string sha256Hex(std::string_view data);
// The five lines that are signed.
std::string signedText(std::string_view method, std::string_view path, std::string_view timestamp,
                       std::string_view nonce, std::string_view body);
// The signature a controller holding secretHex sends for this request:
// lowercase hexadecimal HMAC-SHA-256. "" when secretHex is not hexadecimal.
std::string SignRequest(std::string_view secretHex, std::string_view method, std::string_view path,
                        std::string_view timestamp, std::string_view nonce, std::string_view body);

// Wraps a handler of a signed route. Answers 401 in plain text, without
// calling next: "authentication required" when one of the four signed
// headers is missing or empty, otherwise "authentication failed: " and
// Manager::Verify's message. Reads at most limit body bytes.
core::http::Handler RequireAuthWithLimit(Manager& m, std::size_t limit, core::http::Handler next);
// RequireAuthWithLimit with kDefaultBodyLimit.
core::http::Handler RequireAuth(Manager& m, core::http::Handler next);

// The WebSocket upgrade's check, done before upgrading: the query
// parameters "controller", "timestamp", "nonce" and "signature" (a missing
// one is empty) verified with method "GET", the request's path and an
// empty body. Returns the controller id; the caller answers a failure with
// 401 "authentication failed: " and the error's message.
core::Result<std::string> VerifyWebSocketUpgrade(Manager& m, const core::http::Request& r);

// The first value of key in a raw query string ("a=1&b=%2B"), decoded as
// a form value ("+" is a space); "" when absent. Pairs holding ";" or a bad
// escape are ignored.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace veskarine::pairing
