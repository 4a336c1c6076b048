// Text helpers shared by every package: %q quoting, hex, base64, UTF-8
// and white-space handling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"

namespace veskarine::core {

// Byte data is carried in std::string / std::string_view throughout.

// %q: a double-quoted string with backslash escapes. \a \b \f \n \r \t \v
// \\ \" as such; other control characters and DEL as \x.. (below 0x80) or
// \u.... ; invalid UTF-8 bytes as \x..; printable code points unchanged.
std::string quote(std::string_view s);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
// Accepts upper and lower case; odd length or a non-hex digit fails.
Result<std::string> hexDecode(std::string_view hex);

// Standard alphabet with padding (RFC 4648 §4). The decoders skip line
// breaks (\r, \n) and refuse any other character outside the alphabet.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 §5, "raw URL" encoding).
std::string base64URLEncode(std::string_view bytes);
Result<std::string> base64URLDecode(std::string_view text);

// White space as the Unicode White_Space property defines it (ASCII
// space, \t \n \v \f \r, U+0085, U+00A0 and the other Unicode spaces).
bool isSpace(char32_t c);
std::string_view trimSpace(std::string_view s);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s);
// Splits at every occurrence of sep (sep non-empty); "" gives {""}.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only

// UTF-8 decoding. decodeRune reads one code point from the front of s and
// stores its byte length in *size; an invalid or truncated sequence gives
// U+FFFD with *size 1 (as does an empty s, with *size 0).
inline constexpr char32_t kReplacementChar = 0xFFFD;
char32_t decodeRune(std::string_view s, std::size_t* size);
void appendRune(std::string& out, char32_t c);
bool validUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// A byte count for people: "1023 B", "1.5 KiB", "1024.0 KiB" (the unit is
// chosen on the integer quotient), up to EiB.
std::string formatBytes(std::uint64_t bytes);

}  // namespace veskarine::core
