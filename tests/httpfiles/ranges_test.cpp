#include "internal/httpfiles/ranges.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veskarine::httpfiles {
namespace {

// n one-byte ranges "0-0,2-2,4-4,..." (or the same byte n times with step 0).
std::string oneByteRanges(int n, int step = 2) {
  std::string s = "bytes=";
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}-{}", i == 0 ? "" : ",", i * step, i * step);
  return s;
}

std::vector<ByteRange> everyOtherByte(int n) {
  std::vector<ByteRange> out;
  for (int i = 0; i < n; ++i) out.push_back({.start = 2 * i, .length = 1});
  return out;
}

TEST(Ranges, OfAHundredBytes) {
  using R = RangeRequest;
  struct Case {
    std::string header;
    RangeRequest::Outcome outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", R::Ranges, {}},
      {"bytes=0-9", R::Ranges, {{0, 10}}},
      {"bytes=0-0", R::Ranges, {{0, 1}}},
      {"bytes=99-99", R::Ranges, {{99, 1}}},
      // Open-ended and suffix ranges.
      {"bytes=95-", R::Ranges, {{95, 5}}},
      {"bytes=0-", R::Ranges, {{0, 100}}},
      {"bytes=-5", R::Ranges, {{95, 5}}},
      {"bytes=-100", R::Ranges, {{0, 100}}},
      {"bytes=-500", R::Ranges, {{0, 100}}},
      // Cut to the end of the file.
      {"bytes=98-200", R::Ranges, {{98, 2}}},
      {"bytes=0-9223372036854775807", R::Ranges, {{0, 100}}},
      // White space around elements and offsets, empty elements, "+".
      {"bytes= 3-4 , ", R::Ranges, {{3, 2}}},
      {"bytes=\t3 - 4", R::Ranges, {{3, 2}}},
      {"bytes=,,3-4,,", R::Ranges, {{3, 2}}},
      {"bytes=+3-+4", R::Ranges, {{3, 2}}},
      {"bytes=-+5", R::Ranges, {{95, 5}}},
      // Several, in the order asked; touching is not overlapping.
      {"bytes=10-19,0-9", R::Ranges, {{10, 10}, {0, 10}}},
      {"bytes=0-3,-2", R::Ranges, {{0, 4}, {98, 2}}},
      {"bytes=" + std::string(16, ',') + "0-0,2-2", R::Ranges, {{0, 1}, {2, 1}}},
      {oneByteRanges(16), R::Ranges, everyOtherByte(16)},
      // Ranges past the end are dropped; when none is left, nothing overlaps.
      {"bytes=100-,3-4", R::Ranges, {{3, 2}}},
      {"bytes=0-0,200-,2-2", R::Ranges, {{0, 1}, {2, 1}}},
      {"bytes=100-", R::NoOverlap, {}},
      {"bytes=100-200", R::NoOverlap, {}},
      {"bytes=-0", R::NoOverlap, {}},
      {"bytes=100-,-0", R::NoOverlap, {}},
      // More than 16, or overlapping: the whole file instead.
      {oneByteRanges(17), R::WholeFile, {}},
      {oneByteRanges(16000, 0), R::WholeFile, {}},
      {oneByteRanges(17) + ",x", R::WholeFile, {}},  // reading stops at the 17th
      {"bytes=0-99,0-99", R::WholeFile, {}},
      {"bytes=0-0,0-0", R::WholeFile, {}},
      {"bytes=0-5,3-9", R::WholeFile, {}},
      {"bytes=50-59,0-50", R::WholeFile, {}},
      {"bytes=-5,90-", R::WholeFile, {}},
      {"bytes=200-,0-0,0-0", R::WholeFile, {}},
      // Headers that do not parse.
      {"bytes=0-9223372036854775808", R::Invalid, {}},
      {"bytes=5-1", R::Invalid, {}},
      {"bytes=x-", R::Invalid, {}},
      {"bytes=1", R::Invalid, {}},
      {"bytes=-", R::Invalid, {}},
      {"bytes=--5", R::Invalid, {}},
      {"bytes=-5-", R::Invalid, {}},
      {"bytes=0-9,x", R::Invalid, {}},
      {"bytes=100-,x", R::Invalid, {}},
      {"bytes=0x10-", R::Invalid, {}},
      {"bytes=1 0-", R::Invalid, {}},
      {"items=0-1", R::Invalid, {}},
      {"Bytes=0-1", R::Invalid, {}},
      {"bytes 0-1", R::Invalid, {}},
      {"bytes=", R::Ranges, {}},  // an empty list asks for nothing in particular
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 100));
    const RangeRequest got = ParseRanges(c.header, 100);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

TEST(Ranges, OfAnEmptyFileNothingOverlaps) {
  for (const char* header : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(ParseRanges(header, 0).outcome, RangeRequest::NoOverlap);
  }
  EXPECT_EQ(ParseRanges("bytes=1-0", 0).outcome, RangeRequest::NoOverlap);  // past the end before its order is read
}

TEST(Ranges, ContentRange) {
  EXPECT_EQ((ByteRange{0, 10}).ContentRange(100), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}).ContentRange(100), "bytes 99-99/100");
}

}  // namespace
}  // namespace veskarine::httpfiles
