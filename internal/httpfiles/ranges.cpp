/*
 * Turns a Range header into start and length pairs that lie within the file. The list is read
 * element by element, each classed against the file size as usable, past the end or malformed. A
 * malformed element ends the parse at once, while one past the end is only remembered. Overlap is
 * judged last, over all the usable ranges together.
 */
#include "internal/httpfiles/ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/httpfiles/syntax.hpp"

namespace veskarine::httpfiles {

namespace {

// A non-negative decimal; an optional "+" is accepted, as HTTP libraries do.
std::optional<std::int64_t> parseOffset(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  // from_chars accepts a minus sign itself, so without the digit test "+-5" would yield a negative
  // offset.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One element of the list ("0-99", "200-", "-50") over size bytes.
enum class Element { Range, Invalid, PastEnd };

Element parseElement(std::string_view ra, std::int64_t size, ByteRange& r) {
  const std::size_t dash = ra.find('-');
  if (dash == std::string_view::npos) return Element::Invalid;
  const std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
  if (first.empty()) {
    // The last N bytes.
    if (last.empty() || last.front() == '-') return Element::Invalid;
    auto n = parseOffset(last);
    if (!n) return Element::Invalid;
    // The last zero bytes are no bytes at all.
    if (*n == 0 || size == 0) return Element::PastEnd;
    // A suffix longer than the file takes all of it: -500 over 200 bytes gives start 0 and length
    // 200.
    const std::int64_t take = std::min(*n, size);
    r.start = size - take;
    r.length = take;
    return Element::Range;
  }
  auto start = parseOffset(first);
  if (!start) return Element::Invalid;
  // Decided before the last offset is read, so 5000-abc over 1000 bytes is past the end, not
  // invalid.
  if (*start >= size) return Element::PastEnd;
  r.start = *start;
  if (last.empty()) {
    r.length = size - r.start;
    return Element::Range;
  }
  auto end = parseOffset(last);
  if (!end || r.start > *end) return Element::Invalid;
  // Both offsets are inclusive: 900-2000 over 1000 bytes gives 999 - 900 + 1 = 100.
  r.length = std::min(*end, size - 1) - r.start + 1;
  return Element::Range;
}

// Sorts its own copy, since the caller's list must keep the order asked. Once sorted by start,
// comparing neighbours is enough; 0-99 and 100-199 only touch, as 100 is not below 0 + 100.
bool overlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangeRequest ParseRanges(std::string_view header, std::int64_t size) {
  if (header.empty()) return {};
  if (!header.starts_with("bytes=")) return {.outcome = RangeRequest::Invalid};
  RangeRequest out;
  bool pastEnd = false;
  std::size_t count = 0;
  for (std::string_view rest = header.substr(6); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view ra = trimOWS(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (ra.empty()) continue;
    // Counted before parsing, so a 17th element gives the whole file even if it is malformed.
    if (++count > kMaxRanges) return {.outcome = RangeRequest::WholeFile};
    ByteRange r;
    switch (parseElement(ra, size, r)) {
      case Element::Range: out.ranges.push_back(r); break;
      case Element::PastEnd: pastEnd = true; break;
      case Element::Invalid: return {.outcome = RangeRequest::Invalid};
    }
  }
  // One usable range is enough to go on. A list of nothing but commas leaves pastEnd unset and
  // ends as Ranges with none.
  if (pastEnd && out.ranges.empty()) return {.outcome = RangeRequest::NoOverlap};
  if (overlap(out.ranges)) return {.outcome = RangeRequest::WholeFile};
  return out;
}

}  // namespace veskarine::httpfiles
