// Byte-string helpers. Everything here works on UTF-8 without allocating a
// decoded copy: decodeRune is the one place that knows the encoding rules
// (shortest form only, no surrogates, nothing above U+10FFFF), and every
// other helper that needs code points goes through it.
#include "internal/core/text.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace veskarine::core {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Both ends are inclusive. isPrint searches a table of these by bisection, so its entries must
// stay in ascending order and must not overlap.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points %q writes escaped although they are valid: control and
// format characters, separators other than the ASCII space, private use
// and noncharacters. Unassigned code points pass through unchanged (that
// would need the full Unicode tables and helps no one reading a message).
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  // Finds the first range that ends at or after c; c is printable if it lies before that range
  // starts. For U+00A1 that is the range starting at U+00AD, so it prints; U+2003 lands inside
  // U+2000 to U+200F and does not.
  const auto* it = std::partition_point(std::begin(kNonPrintable), std::end(kNonPrintable),
                                        [c](const Range& r) { return r.hi < c; });
  return it == std::end(kNonPrintable) || c < it->lo;
}

// Writes exactly digits hexadecimal digits, highest first, and drops bits of v above them. With
// kind 'x', v 0x1B and two digits the shifts are 4 and 0, giving \x1b.
void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Reads the last code point of s, with the same rules as decodeRune.
char32_t decodeLastRune(std::string_view s, std::size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kReplacementChar;
  }
  // A sequence is at most four bytes: try each possible start.
  const std::size_t limit = std::min<std::size_t>(4, s.size());
  for (std::size_t n = 1; n <= limit; ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    // A continuation byte at the last possible start is not skipped: it goes to decodeRune, which
    // rejects it as a first byte.
    if ((b & 0xC0) == 0x80 && n < limit) continue;  // continuation byte: look further back
    std::size_t got = 0;
    const char32_t c = decodeRune(s.substr(s.size() - n), &got);
    // The sequence counts only if it ends exactly where s ends. In "a" followed by a stray 0x80,
    // the start at "a" decodes to one byte, not two, so the stray byte alone is reported as
    // malformed with size 1.
    if (got == n) {
      *size = n;
      return c;
    }
    break;
  }
  *size = 1;
  return kReplacementChar;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::size_t size = 0;
    const char32_t c = decodeRune(s, &size);
    // The size tells a malformed byte from a replacement character that really is in the text: the
    // latter is a valid three-byte sequence and is copied as it stands.
    if (c == kReplacementChar && size == 1) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80 && c >= 0x20 && c != 0x7F) {
      // Printable ASCII is settled here without the table search in isPrint.
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(0, size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, 'x', c, 2);
          } else if (c < 0x10000) {
            appendHexEscape(out, 'u', c, 4);
          } else {
            appendHexEscape(out, 'U', c, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

// ---- hex ----

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kLowerHex[b >> 4];
    out[2 * i + 1] = kLowerHex[b & 0xF];
  }
  return out;
}

namespace {
// The value of each hexadecimal digit (either case); -1 for other bytes.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> t{};
  // Zero is the value of the digit 0, so bytes that are no digit need a mark of their own before
  // the digits are filled in.
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();
int hexValue(char c) {
  // char may be signed; without the cast a byte from 0x80 up would index before the table.
  return kHexValue[static_cast<unsigned char>(c)];
}
}  // namespace

// Checks run left to right and the first problem decides the error: "abz" reports the byte z,
// though its length is odd too, and "abc" reports the odd length.
Result<std::string> hexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    if (hi < 0) return Error("encoding/hex: invalid byte: " + quote(hex.substr(i, 1)));
    // Must come before the second digit is read: i + 1 would be past the end, and out, sized by
    // rounding down, has no slot for a lone digit.
    if (i + 1 == hex.size()) return Error("encoding/hex: odd length hex string");
    const int lo = hexValue(hex[i + 1]);
    if (lo < 0) return Error("encoding/hex: invalid byte: " + quote(hex.substr(i + 1, 1)));
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// ---- base64 ----

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes form a 24-bit number that is cut into four 6-bit indexes into alphabet. "Man"
// is 0x4D616E, indexes 19, 22, 5 and 46, which is "TWFu" in either alphabet.
std::string base64EncodeWith(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte needs two characters and two bytes need three, with the missing low bits
    // zero. "M" gives indexes 19 and 16, so "TQ", followed by "==" when padding is asked for.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    if (rest == 2) out += alphabet[v >> 6 & 0x3F];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

using DecodeTable = std::array<signed char, 256>;

// Inverts an alphabet of 64 characters; everything else, "=" included, maps to -1 and is refused
// by the decoder.
constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& e : t) e = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = makeTable(kURLAlphabet);

// The offset counts characters after line breaks have been removed, not positions in the raw
// input.
Error corruptInput(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// With pad, the text is whole quanta of four, the last one ending in "="
// or "==" when the data does not fill it; without pad, a last quantum of
// two or three characters stands for one or two bytes. Bits below the
// last byte are ignored, and so are line breaks (encoders that wrap lines
// insert them), as the common decoders do.
Result<std::string> base64DecodeWith(std::string_view input, const DecodeTable& table, bool pad) {
  std::string unwrapped;
  std::string_view text = input;
  // Only input with line breaks is copied; otherwise text keeps viewing the caller's bytes.
  if (input.find_first_of("\r\n") != std::string_view::npos) {
    std::copy_if(input.begin(), input.end(), std::back_inserter(unwrapped),
                 [](char c) { return c != '\r' && c != '\n'; });
    text = unwrapped;
  }
  std::size_t dataLen = text.size();
  if (pad) {
    // Points at the start of the incomplete quantum: a text of 6 characters reports offset 4.
    if (text.size() % 4 != 0) return corruptInput(text.size() / 4 * 4);
    if (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
    // The second "=" is taken off only if the first one was. At most two go, so a third stays in
    // the data and fails the table lookup.
    if (dataLen > 0 && text[dataLen - 1] == '=' && text.size() - dataLen == 1) --dataLen;
  }
  // A single leftover character holds 6 bits, too few for a byte. Only unpadded text gets here
  // with one, as removing up to two "=" from whole quanta leaves a remainder of 0, 3 or 2.
  if (dataLen % 4 == 1) return corruptInput(dataLen - 1);

  std::string out;
  out.reserve(dataLen / 4 * 3 + 2);
  // Only the low bits of acc are still pending; older ones were already written and shift out of
  // the top harmlessly. Over one quantum the pending count after each character is 6, 4, 2 and 0.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    const signed char v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return corruptInput(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  if (pad && text.size() - dataLen != (4 - dataLen % 4) % 4) return corruptInput(dataLen);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return base64EncodeWith(bytes, kStdAlphabet, true);
}

Result<std::string> base64Decode(std::string_view text) {
  return base64DecodeWith(text, kStdTable, true);
}

std::string base64URLEncode(std::string_view bytes) {
  return base64EncodeWith(bytes, kURLAlphabet, false);
}

// Padding is not accepted here: "=" is not in the URL alphabet, so it is reported as corrupt
// input.
Result<std::string> base64URLDecode(std::string_view text) {
  return base64DecodeWith(text, kURLTable, false);
}

// ---- white space and splitting ----

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Ends at U+200A: the zero width space U+200B does not count as white space.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's bytes and must not outlive them. A malformed byte is not
// white space, so trimming stops at it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t size = 0;
    const char32_t c = decodeRune(s, &size);
    if (!isSpace(c)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    std::size_t size = 0;
    // White space can take several bytes (U+3000 takes three), so the end has to be decoded
    // backwards as a whole code point.
    const char32_t c = decodeLastRune(s, &size);
    if (!isSpace(c)) break;
    s.remove_suffix(size);
  }
  return s;
}

// Runs of white space separate like a single one, so no field is empty: " a  b " gives "a" and
// "b". The fields are views into s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const char32_t c = decodeRune(s.substr(i), &size);
    if (isSpace(c)) {
      if (inField) out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!inField) {
      start = i;
      inField = true;
    }
    i += size;
  }
  if (inField) out.push_back(s.substr(start));
  return out;
}

// Unlike fields, this keeps empty pieces: "a,,b," split at "," gives "a", "", "b" and "". An empty
// s gives one empty piece, but none when sep is empty too.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // No separator to look for: one piece per UTF-8 sequence.
    while (!s.empty()) {
      std::size_t size = 0;
      decodeRune(s, &size);
      out.push_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return out;
  }
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte sequences are all 0x80 or above, so UTF-8 text
// stays intact and keeps its length.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- UTF-8 ----

char32_t decodeRune(std::string_view s, std::size_t* size) {
  // Size 0 is returned for empty input alone; loops that run while text is left rely on it to move
  // forward every time.
  if (s.empty()) {
    *size = 0;
    return kReplacementChar;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;

  std::size_t n = 0;
  char32_t c = 0;
  // The second byte's range excludes overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacementChar;
  }
  // Size is still 1 on this and the other failures, so callers step over one byte and try again at
  // the next. A cut-off E2 82 therefore counts as two malformed bytes.
  if (s.size() < n) return kReplacementChar;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return kReplacementChar;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = c << 6 | (b & 0x3F);
  }
  *size = n;
  return c;
}

void appendRune(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps malformed
  // sequences out of the output.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The first byte carries the length mark and the top bits, each later one six bits: U+00E9
    // becomes C3 A9.
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t size = 0;
    if (decodeRune(s, &size) == kReplacementChar && size == 1) return false;
    s.remove_prefix(size);
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t size = 0;
    if (decodeRune(s, &size) == kReplacementChar && size == 1) {
      // Each malformed byte gets its own replacement character, so the result can grow longer than
      // s.
      appendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string formatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kUnit = 1024;
  char text[32];
  if (bytes < kUnit) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    return text;
  }
  // The quotient by 1024 to the sixth is at most 16, so "E" is never
  // passed.
  std::uint64_t div = kUnit;
  int exp = 0;
  // Raises the unit until the whole quotient is below 1024. For 5242880 bytes n goes from 5120 to
  // 5, leaving div at 1048576 and exp at 1, which prints "5.0 MiB".
  for (std::uint64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  std::snprintf(text, sizeof text, "%.1f %ciB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
  return text;
}

}  // namespace veskarine::core
