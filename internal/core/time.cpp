// Instants are kept as Unix seconds plus nanoseconds, which covers every
// date a record can hold (the zero time is year 1). Calendar conversion
// uses the days-from-civil / civil-from-days arithmetic on the proleptic
// Gregorian calendar with eras of 400 years, so it is exact for any year
// and needs neither the C library's time zone machinery nor time_t range.
#include "internal/core/time.hpp"

#include <array>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/core/text.hpp"

namespace veskarine::core {

namespace {

// Instants are built by fromUnix, which carries surplus or negative nanoseconds into the seconds;
// now, fromSys, operator+ and the parser all end there. Formatting splits the seconds into a day
// number and a second of the day, then turns the day into a date with civilFromDays. Parsing runs
// the other way through daysFromCivil and subtracts the zone offset last. Conversions to a single
// nanosecond count pass through saturatingNanos, which clamps instead of wrapping.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where C++ division truncates toward zero. One second before the
// epoch, floorDiv(-1, 86400) is -1, leaving second 86399 of the previous day; truncation would
// give day 0 and a negative time of day.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  // Leap days are taken out before dividing by 365. Day 1460, the leap day ending the fourth year,
  // gives 1459 / 365 = 3; undivided by this correction it would spill into year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  // Inverts the month formula above: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 / 153 =
  // 1 (April).
  const unsigned mp = (5 * doy + 2) / 153;                       // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  return Civil{y + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// Ties this arithmetic to kZeroSec in the header, so a default Time formats as year 1.
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);
static_assert(civilFromDays(-719162).year == 1);

constexpr bool isLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so callers must have checked 1..12 first.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DDTHH:MM:SS" of the UTC instant.
std::string formatSeconds(std::int64_t sec) {
  const std::int64_t days = floorDiv(sec, kSecondsPerDay);
  const std::int64_t rem = sec - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

// sec * 1e9 + nsec, clamped to the int64 range; |nsec| < 1e9.
std::int64_t saturatingNanos(std::int64_t sec, std::int64_t nsec) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec, &ns)) {
    return sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

}  // namespace

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::fromUnix(std::int64_t sec, std::int64_t nsec) {
  // Both lines need the original nsec, so the seconds are adjusted first. With sec 0 and nsec -1
  // the result is -1 and 999'999'999.
  sec += floorDiv(nsec, kNanosPerSecond);
  nsec -= floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return fromUnix(0, ns.count());
}

std::chrono::system_clock::time_point Time::toSys() const {
  // The system clock's nanosecond range spans roughly 1678..2262; instants
  // outside it (the zero time among them) saturate at its ends.
  using Sys = std::chrono::system_clock;
  return Sys::time_point(
      std::chrono::duration_cast<Sys::duration>(std::chrono::nanoseconds(saturatingNanos(sec_, nsec_))));
}

Time Time::operator+(Duration d) const {
  // Splitting d first keeps the nanosecond sum under two seconds, far from overflow. For -1.5 s
  // the parts are -1 and -500'000'000, and fromUnix borrows if needed.
  return fromUnix(sec_ + d.count() / kNanosPerSecond, nsec_ + d.count() % kNanosPerSecond);
}

Duration Time::operator-(const Time& o) const {
  std::int64_t sec = 0;
  if (__builtin_sub_overflow(sec_, o.sec_, &sec)) {
    return Duration(sec_ < o.sec_ ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max());
  }
  // The nanosecond difference may be negative: 2.1 s minus 1.9 s is 1 s and -800'000'000 ns, which
  // sums to 200 ms.
  return Duration(saturatingNanos(sec, nsec_ - o.nsec_));
}

std::string Time::formatRFC3339Nano() const {
  std::string out = formatSeconds(sec_);
  if (nsec_ != 0) {
    // Padding to nine digits keeps leading zeros: 5'000'000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", nsec_);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string Time::formatRFC3339() const {
  return formatSeconds(sec_) + 'Z';
}

namespace {

// Reads exactly n decimal digits at s[pos..]; -1 when they are not there.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Callers ask for at most nine digits, which fit an int. Signs are refused, so -1 can't be a
  // parsed value.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<Time> parseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view what) { return Error(fmt::format("parsing time {}: {}", quote(text), what)); };
  constexpr std::string_view kSyntax = "not an RFC 3339 date-time (2006-01-02T15:04:05Z07:00)";

  // 2006-01-02T15:04:05
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // The digit checks must come first: a valid second proves at least 19 characters, so the
  // separator indexes are in range.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return fail(kSyntax);
  }
  std::size_t pos = 19;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::size_t n = pos - start;
    if (n == 0) return fail(kSyntax);
    if (n > 9) return fail("fractional second has more than nine digits");
    nanos = digits(text, start, n);
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied up to 500'000'000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = digits(text, pos + 1, 2);
    const int om = digits(text, pos + 4, 2);
    // A valid om proves that pos + 3 exists before it is read.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return fail(kSyntax);
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(kSyntax);
  }
  if (pos != text.size()) return fail(fmt::format("extra text: {}", quote(text.substr(pos))));

  if (month < 1 || month > 12) return fail("month out of range");
  // Runs after the month check because daysInMonth relies on it.
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus the offset is UTC: 15:45:07+02:00 subtracts 7200 and gives 13:45:07Z.
  // Crossing midnight needs no special case, since the sum is in plain seconds.
  const std::int64_t sec = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time::fromUnix(sec, nanos);
}

}  // namespace veskarine::core
