// Request signatures, as the node verifies them.
//
// A signed request carries the controller id, a timestamp, a one-time
// nonce and an HMAC-SHA-256 keyed with the 32-byte shared secret over
//   method "\n" path "\n" timestamp "\n" nonce "\n" hex(SHA-256(body))
// where path is the request's decoded path without its query string. HTTP
// requests carry the four values as X-Veskarine-* headers; the WebSocket
// upgrade, which a browser cannot give extra headers, carries them as the
// query parameters controller, timestamp, nonce and signature.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::vesctl {

// The signed text and body digest are the node's own (pairing::signedText,
// pairing::sha256Hex).
using pairing::sha256Hex;
using pairing::signedText;

// Lower-case hexadecimal HMAC-SHA-256 of signedText(...), keyed with the
// hex-decoded secret. Fails only when the secret is not hexadecimal.
core::Result<std::string> signature(std::string_view secretHex, std::string_view method, std::string_view path,
                                    std::string_view timestamp, std::string_view nonce, std::string_view body);

// The four values of one signed request.
struct Signed {
  std::string controller;
  std::string timestamp;
  std::string nonce;
  std::string signature;
};

// Signs with the given timestamp and nonce (for tests and replays of a
// known request).
core::Result<Signed> signWith(const Credentials& creds, std::string_view method, std::string_view path,
                              std::string_view body, std::string timestamp, std::string nonce);
// Signs now (RFC 3339 UTC with nanoseconds) with a fresh random nonce
// (16 bytes, hexadecimal).
core::Result<Signed> sign(const Credentials& creds, std::string_view method, std::string_view path,
                          std::string_view body);

// X-Veskarine-Controller, -Timestamp, -Nonce and -Signature for a request
// signed now. `path` is the decoded path, without a query string.
core::Result<core::http::Headers> signHeaders(const Credentials& creds, std::string_view method, std::string_view path,
                                              std::string_view body);
// The values as the query string of a WebSocket upgrade:
// "controller=..&timestamp=..&nonce=..&signature=..", each value
// percent-encoded (everything but letters, digits and "-._~").
std::string signedQuery(const Signed& s);
// signedQuery of a GET of `path` with an empty body, signed now.
core::Result<std::string> signQuery(const Credentials& creds, std::string_view path);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string queryEscape(std::string_view s);

}  // namespace veskarine::vesctl
