// Byte ranges: what a Range header ("bytes=0-99,200-,-50") asks of a file.
//
// A short header must never buy an answer many times the file's size, and
// a long one must cost no more to read than a short one: more than
// kMaxRanges ranges, or ranges that overlap, are not honoured and the whole
// file is sent instead, as the usual static servers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskarine::httpfiles {

struct ByteRange {
  std::int64_t start = 0, length = 0;  // length >= 1

  // "bytes 0-99/1000" for a file of size bytes.
  std::string ContentRange(std::int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// The most ranges one request is answered with.
constexpr std::size_t kMaxRanges = 16;

struct RangeRequest {
  enum Outcome {
    Ranges,     // ranges holds what to send (empty when there is no header)
    Invalid,    // the header does not parse
    NoOverlap,  // every range starts past the end of the file
    WholeFile,  // more than kMaxRanges ranges, or two that overlap
  };
  Outcome outcome = Ranges;
  std::vector<ByteRange> ranges;  // empty unless the outcome is Ranges
};

// The ranges of a Range header over a file of size bytes, in the order
// asked, each cut to the file's end. Empty elements of the list count for
// nothing; a range that starts past the end, or a suffix of zero bytes, is
// dropped. Only the unit "bytes" is understood; offsets are decimal, an
// optional "+" before them accepted, white space around them ignored.
// Reading stops at the first range past kMaxRanges.
RangeRequest ParseRanges(std::string_view header, std::int64_t size);

}  // namespace veskarine::httpfiles
