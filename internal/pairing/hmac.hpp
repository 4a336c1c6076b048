// The keyed hash both kinds of credential use: request signatures
// (auth_middleware.cpp) and panel tokens (panel_token.cpp).
#pragma once

#include <string>
#include <string_view>

namespace veskarine::pairing {

// The lowercase hexadecimal HMAC-SHA-256 of data under key (raw bytes);
// "" if the library fails.
std::string hmacSHA256Hex(std::string_view key, std::string_view data);

}  // namespace veskarine::pairing
