// Wall-clock instants with nanosecond precision and RFC 3339 text.
//
// Time covers the full range of dates from year 1 to 9999 (and beyond), so
// the zero value is 0001-01-01T00:00:00Z, the "unset" time of stored
// records, distinct from the Unix epoch.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::core {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time now();
  static Time fromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time fromSys(std::chrono::system_clock::time_point tp);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }  // 0..999'999'999
  std::chrono::system_clock::time_point toSys() const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Duration operator-(const Time& o) const;  // saturates at the int64 nanosecond range
  auto operator<=>(const Time&) const = default;

  // RFC 3339 in UTC with up to nine fractional digits, trailing zeros
  // dropped, ending in "Z": 2026-12-22T13:45:07.5Z.
  std::string formatRFC3339Nano() const;
  // Same, without fractional digits.
  std::string formatRFC3339() const;

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01 in Unix seconds
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
};

// Parses RFC 3339 date-times: "2026-12-22T13:45:07Z",
// "2026-12-22T15:45:07.123456789+02:00"; "T"/"Z" in either case; up to nine
// fractional digits; an offset of "Z" or ±hh:mm. Error text:
// "parsing time \"<text>\": <what is wrong>".
Result<Time> parseRFC3339(std::string_view text);

}  // namespace veskarine::core
