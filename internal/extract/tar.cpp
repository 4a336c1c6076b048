/*
 * Turns a byte stream into a sequence of tar entries, holding only the current position and the
 * headers in hand. next() skips what is left of the previous entry, then reads 512-byte blocks
 * until one describes a real entry; extended and long-name headers met on the way are merged into
 * it. read() hands out that entry's content and lowers remaining_, which next() uses together with
 * padding_ to find the following header. The first error is kept in error_ and returned by every
 * later call.
 */
#include "internal/extract/tar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace veskarine::extract {

namespace {

constexpr std::size_t kBlock = 512;
// Extended headers and long names are held in memory; real ones are a few
// hundred bytes.
constexpr std::int64_t kMaxSpecialSize = 1 << 20;

core::Error badHeader(std::string_view why) {
  return core::Error(fmt::format("invalid tar header: {}", why));
}
core::Error truncated() {
  return core::Error("unexpected end of archive");
}

std::string_view field(const char* block, std::size_t off, std::size_t len) {
  return std::string_view(block + off, len);
}

// A NUL-terminated string field.
std::string cstr(std::string_view f) {
  // A field filled to its last byte has no NUL, and then its full width is the value.
  const std::size_t nul = f.find('\0');
  return std::string(nul == std::string_view::npos ? f : f.substr(0, nul));
}

// Octal, padded with spaces or NULs on either side; empty is zero.
bool parseOctal(std::string_view f, std::int64_t* out) {
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  // After the trimming a NUL can only sit inside the field, and whatever follows it is ignored.
  const std::size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  if (f.empty()) {
    *out = 0;
    return true;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
  // The end position matters as well as the error code: from_chars stops at the first character
  // that is not an octal digit, so "18" would otherwise pass as 1.
  if (ec != std::errc() || end != f.data() + f.size() || v > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = static_cast<std::int64_t>(v);
  return true;
}

// A numeric field: octal, or GNU base-256 (two's complement) when the first
// byte has its top bit set.
bool parseNumeric(std::string_view f, std::int64_t* out) {
  if (f.empty() || (static_cast<unsigned char>(f[0]) & 0x80) == 0) return parseOctal(f, out);
  // Bit 0x40 is the sign. Negative numbers are inverted byte by byte while reading and inverted
  // back at the end: a field of 0xff bytes accumulates 0 and comes out as -1.
  const unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) != 0 ? 0xff : 0x00;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    // The shift below would push a non-zero top byte out, so such a value does not fit in 64 bits.
    if ((x >> 56) != 0) return false;
    x = (x << 8) | c;
  }
  // The top bit must stay clear for the result to fit a signed 64-bit integer.
  if ((x >> 63) != 0) return false;
  *out = inv == 0xff ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  return true;
}

bool isZeroBlock(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == '\0'; });
}

bool checksumMatches(const char* block, std::int64_t stored) {
  // Some tar writers summed the bytes as signed chars, which differs once a byte is 0x80 or above
  // (200 counts as -56), so either sum is accepted.
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum covers the whole block with its own eight bytes counted as spaces.
    const bool inField = i >= 148 && i < 156;
    const char c = inField ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return stored == unsignedSum || stored == signedSum;
}

// Types that never carry content, whatever the size field says.
bool headerOnly(char type) {
  return type >= '1' && type <= '6';
}

core::Result<TarHeader> parseHeader(const char* b) {
  std::int64_t stored = 0;
  // Checked before any other field is parsed, so that a block that is not a header is reported as
  // such and not as, say, a bad mode.
  if (!parseOctal(field(b, 148, 8), &stored) || !checksumMatches(b, stored)) {
    return badHeader("checksum mismatch");
  }
  TarHeader h;
  h.typeflag = b[156];
  h.name = cstr(field(b, 0, 100));
  h.linkname = cstr(field(b, 157, 100));
  if (!parseNumeric(field(b, 100, 8), &h.mode)) return badHeader("invalid mode field");
  if (!parseNumeric(field(b, 108, 8), &h.uid)) return badHeader("invalid uid field");
  if (!parseNumeric(field(b, 116, 8), &h.gid)) return badHeader("invalid gid field");
  if (!parseNumeric(field(b, 124, 12), &h.size)) return badHeader("invalid size field");
  if (!parseNumeric(field(b, 136, 12), &h.mtimeSec)) return badHeader("invalid mtime field");
  const std::string_view magic = field(b, 257, 6), version = field(b, 263, 2);
  // The magic is compared with an explicit length because it contains a NUL, which would otherwise
  // end the literal.
  if (magic == std::string_view("ustar\0", 6) && version == "00") {
    // POSIX ustar: long names are split into prefix and name. The star
    // variant marks itself at the block's end and keeps a shorter prefix.
    const bool star = field(b, 508, 4) == std::string_view("tar\0", 4);
    const std::string prefix = cstr(field(b, 345, star ? 131 : 155));
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  // GNU ("ustar  \0") and V7 headers have no prefix field.
  return h;
}

// Accepts a leading minus but no plus sign or spaces. When trailing characters make it fail, *out
// may already have been changed, so the caller must discard it.
bool parseDecimal(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "seconds[.fraction]", possibly negative.
bool parsePAXTime(std::string_view s, std::int64_t* sec, std::int64_t* nsec) {
  // The sign is taken from the text because "-0.5" has a whole part that parses to plain 0.
  const bool negative = !s.empty() && s.front() == '-';
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  std::string_view digits = negative ? whole.substr(1) : whole;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t s64 = 0;
  if (!parseDecimal(whole, &s64)) return false;
  std::int64_t ns = 0;
  // Pads or cuts the fraction to nine digits: "5" gives 500000000, and a tenth digit is dropped.
  for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // The nanoseconds count forward from the second, so a negative time borrows one: "-1.5" becomes
  // second -2 plus 500000000 ns. INT64_MIN has no second left to borrow and is refused.
  if (negative && ns > 0) {
    if (s64 == INT64_MIN) return false;
    s64 -= 1;
    ns = 1000000000 - ns;
  }
  *sec = s64;
  *nsec = ns;
  return true;
}

// Records "<length> <key>=<value>\n"; later records replace earlier ones.
core::Result<void> parsePAX(std::string_view data, std::map<std::string, std::string>& records) {
  records.clear();  // of two extended headers in a row, the second counts
  while (!data.empty()) {
    const std::size_t sp = data.find(' ');
    std::int64_t len = 0;
    // The length covers the whole record, including its own digits, the space and the newline.
    // Requiring more than sp + 1 keeps the subtraction for kv from wrapping around and rules out
    // negative lengths.
    if (sp == std::string_view::npos || !parseDecimal(data.substr(0, sp), &len) ||
        len <= static_cast<std::int64_t>(sp) + 1 || len > static_cast<std::int64_t>(data.size())) {
      return core::Error("invalid PAX record");
    }
    const std::string_view record = data.substr(0, static_cast<std::size_t>(len));
    if (record.back() != '\n') return core::Error("invalid PAX record");
    // For "11 path=ab\n", sp is 2 and the record 11 bytes long, which leaves the 7 bytes
    // "path=ab".
    const std::string_view kv = record.substr(sp + 1, record.size() - sp - 2);
    // Splitting at the first '=' lets the value contain more of them.
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return core::Error("invalid PAX record");
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    // A NUL in a name would make the checked path differ from the one the
    // system calls see.
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos) {
      return core::Error("invalid PAX record");
    }
    records[std::string(key)] = std::string(value);
    data.remove_prefix(static_cast<std::size_t>(len));
  }
  return core::ok();
}

// Keys not handled here are ignored, but a handled one that does not parse fails the entry instead
// of falling back to the header's value. h may be partly changed by then; next() drops it.
core::Result<void> applyPAX(const std::map<std::string, std::string>& records, TarHeader& h) {
  for (const auto& [key, value] : records) {
    bool valid = true;
    if (key == "path") {
      h.name = value;
    } else if (key == "linkpath") {
      h.linkname = value;
    } else if (key == "size") {
      valid = parseDecimal(value, &h.size);
    } else if (key == "uid") {
      valid = parseDecimal(value, &h.uid);
    } else if (key == "gid") {
      valid = parseDecimal(value, &h.gid);
    } else if (key == "mtime") {
      valid = parsePAXTime(value, &h.mtimeSec, &h.mtimeNsec);
    } else if (key.starts_with("GNU.sparse.")) {
      // Writing the stored sparse map as the file's content would silently
      // produce a different file.
      return core::Error(fmt::format("tar entry {}: sparse files are not supported", h.name));
    }
    if (!valid) return core::Error(fmt::format("invalid PAX record {}={}", key, value));
  }
  return core::ok();
}

}  // namespace

TarReader::TarReader(Reader source) : src_(std::move(source)) {}

// The error is stored because after a failure the source may stand in the middle of a block, and a
// later call must not go on parsing from there.
core::Result<std::optional<TarHeader>> TarReader::fail(core::Error err) {
  error_ = err;
  return err;
}

// Returns false when the source ends exactly between blocks, which next() treats as the end of the
// archive; an end within a block is an error. Short reads are collected until the block is full.
core::Result<bool> TarReader::readBlock(char* block) {
  std::size_t have = 0;
  while (have < kBlock) {
    auto n = src_(block + have, kBlock - have);
    if (!n) return n.error();
    if (*n == 0) {
      if (have == 0) return false;
      return truncated();
    }
    have += *n;
  }
  return true;
}

// The source can only be read forward, so skipping means reading into a scratch buffer and
// dropping it.
core::Result<void> TarReader::skip(std::uint64_t n) {
  std::array<char, 64 * 1024> scratch;
  while (n > 0) {
    auto got = src_(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size())));
    if (!got) return got.error();
    if (*got == 0) return truncated();
    n -= *got;
  }
  return core::ok();
}

core::Result<std::string> TarReader::readSpecial(std::int64_t size) {
  // Both bounds are checked before the allocation, since the size comes straight from the header.
  if (size < 0) return badHeader("negative size");
  if (size > kMaxSpecialSize) return badHeader("extended header too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    auto n = src_(data.data() + have, data.size() - have);
    if (!n) return n.error();
    if (*n == 0) return truncated();
    have += *n;
  }
  // Steps over the padding so that the next header is read from a block boundary: 700 bytes are
  // followed by 324. The outer remainder turns 512 into 0 when the size is an exact multiple.
  if (auto r = skip((kBlock - static_cast<std::uint64_t>(size) % kBlock) % kBlock); !r) return r.error();
  return data;
}

core::Result<std::optional<TarHeader>> TarReader::next() {
  if (error_) return *error_;
  if (ended_) return std::optional<TarHeader>();
  // The caller may have read all, some or none of the previous entry's content.
  if (auto r = skip(remaining_ + padding_); !r) return fail(r.error());
  remaining_ = padding_ = 0;

  // These live for one call only, so extended data applies to the next real entry and not to those
  // after it.
  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  std::array<char, kBlock> block;
  for (;;) {
    auto got = readBlock(block.data());
    if (!got) return fail(got.error());
    // Has to come before parseHeader, which would refuse a zero block: its checksum field reads as
    // 0, while the eight assumed spaces add up to 256.
    if (*got && isZeroBlock(block.data())) {
      // The end is marked by two zero blocks; some writers stop after one.
      got = readBlock(block.data());
      if (!got) return fail(got.error());
      if (*got && !isZeroBlock(block.data())) return fail(badHeader("data after end-of-archive marker"));
      *got = false;
    }
    if (!*got) {
      ended_ = true;
      return std::optional<TarHeader>();
    }
    auto parsed = parseHeader(block.data());
    if (!parsed) return fail(parsed.error());
    TarHeader& h = *parsed;
    if (h.typeflag == 'x' || h.typeflag == 'L' || h.typeflag == 'K') {
      auto data = readSpecial(h.size);
      if (!data) return fail(data.error());
      if (h.typeflag == 'x') {
        if (auto r = parsePAX(*data, pax); !r) return fail(r.error());
      } else {
        (h.typeflag == 'L' ? longName : longLink) = cstr(*data);
      }
      continue;
    }
    // The order sets the precedence: a GNU long name replaces the header's name, and a PAX record
    // replaces both. The records must also be applied before h.size is used below, as they may
    // change it.
    if (longName) h.name = *longName;
    if (longLink) h.linkname = *longLink;
    if (auto r = applyPAX(pax, h); !r) return fail(r.error());
    // For header-only types both counters stay 0, so the next block is taken as a header even if
    // the size field is not zero.
    if (!headerOnly(h.typeflag)) {
      if (h.size < 0) return fail(badHeader("negative size"));
      remaining_ = static_cast<std::uint64_t>(h.size);
      padding_ = (kBlock - remaining_ % kBlock) % kBlock;
    }
    return std::optional<TarHeader>(std::move(h));
  }
}

core::Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  if (error_) return *error_;
  if (remaining_ == 0 || n == 0) return std::size_t{0};
  // Never asks for more than the entry still holds, which leaves the padding and the next header
  // for next().
  auto got = src_(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_)));
  if (!got) {
    error_ = got.error();
    return got.error();
  }
  // Content is still due at this point, so a 0 from the source means the archive was cut short,
  // not that the entry is finished.
  if (*got == 0) {
    error_ = truncated();
    return *error_;
  }
  remaining_ -= *got;
  return *got;
}

}  // namespace veskarine::extract
