/*
 * Checks the core time value against known RFC 3339 text: formatting, parsing, normalising,
 * arithmetic and conversion to and from the system clock. Values are built from Unix seconds and
 * nanoseconds, written out and parsed back to an equal value. Parsing turns offsets into UTC and
 * reports bad input in an error that quotes the text. A default-built value is the start of year
 * 1, not the Unix epoch.
 */
#include "internal/core/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.formatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.formatRFC3339(), "0001-01-01T00:00:00Z");
  // The epoch is an ordinary time and must not pass for the zero value.
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  EXPECT_EQ(Time::fromUnix(0).formatRFC3339(), "1970-01-01T00:00:00Z");
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->isZero());
}

TEST(Time, Format) {
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    std::string nano;
    std::string plain;
  };
  // Nanoseconds count forward even before 1970: -1 s with 999999999 ns lies one nanosecond before
  // the epoch. The last case starts from the zero time's second, -62135596800, and adds 59 days,
  // the 31 of January and 28 of February, to reach 1 March.
  const Case cases[] = {
      {1797947107, 500'000'000, "2026-12-22T13:45:07.5Z", "2026-12-22T13:45:07Z"},
      {1797947107, 123'456'789, "2026-12-22T13:45:07.123456789Z", "2026-12-22T13:45:07Z"},
      {1797947107, 1, "2026-12-22T13:45:07.000000001Z", "2026-12-22T13:45:07Z"},
      {1797947107, 120'000'000, "2026-12-22T13:45:07.12Z", "2026-12-22T13:45:07Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {-62135596800 + 86400 * 59, 0, "0001-03-01T00:00:00Z", "0001-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::fromUnix(c.sec, c.nsec);
    // The nano form drops trailing zeros, so 500000000 ns print as .5; the plain form cuts the
    // fraction off without rounding.
    EXPECT_EQ(t.formatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.formatRFC3339(), c.plain);
    auto back = parseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error().message();
    EXPECT_EQ(*back, t) << c.nano;
  }
}

TEST(Time, FromUnixNormalisesNanoseconds) {
  // Nanoseconds outside 0 to 999999999 carry into the seconds: -1 borrows one second, and
  // 2500000000 adds two and leaves 500000000.
  EXPECT_EQ(Time::fromUnix(10, -1), Time::fromUnix(9, 999'999'999));
  EXPECT_EQ(Time::fromUnix(10, 2'500'000'000), Time::fromUnix(12, 500'000'000));
  EXPECT_EQ(Time::fromUnix(10, -1).nanos(), 999'999'999);
}

TEST(Time, Arithmetic) {
  const Time t = Time::fromUnix(100, 900'000'000);
  EXPECT_EQ(t + 200ms, Time::fromUnix(101, 100'000'000));
  // 100.9 s less 1.95 s is 98.95 s; the second subtraction has to borrow from the seconds.
  EXPECT_EQ(t - 1s - 950ms, Time::fromUnix(98, 950'000'000));
  EXPECT_EQ(t + (-100s), Time::fromUnix(0, 900'000'000));
  EXPECT_EQ(Time::fromUnix(101, 100'000'000) - t, 200ms);
  EXPECT_EQ(t - Time::fromUnix(101, 100'000'000), -200ms);
  EXPECT_LT(t, t + 1ns);
  // The zero time lies about 2000 years away from now: beyond the range of
  // int64 nanoseconds, so the difference saturates.
  EXPECT_EQ(Time::fromUnix(1797947107) - Time(), Duration::max());
  EXPECT_EQ(Time() - Time::fromUnix(1797947107), Duration::min());
}

TEST(Time, SystemClock) {
  const auto tp = std::chrono::system_clock::time_point(1797947107123456789ns);
  const Time t = Time::fromSys(tp);
  EXPECT_EQ(t, Time::fromUnix(1797947107, 123456789));
  EXPECT_EQ(t.toSys(), tp);
  // The zero time lies before the clock's range, so the conversion gives the earliest point it can
  // hold.
  EXPECT_EQ(Time().toSys(), std::chrono::system_clock::time_point::min());
  const Time now = Time::now();
  // Needs a machine clock set later than September 2020.
  EXPECT_GT(now, Time::fromUnix(1'600'000'000));
  EXPECT_GE(now.nanos(), 0);
  EXPECT_LT(now.nanos(), 1'000'000'000);
}

TEST(Time, ParseForms) {
  struct Case {
    std::string in;
    std::string utc;
  };
  // The offset is subtracted to reach UTC: 15:45:07+02:00 is 13:45:07, and 01:00+02:00 on 1
  // January falls in the year before. In the last case -23:59 adds almost a day and crosses into
  // the next year.
  const Case cases[] = {
      {"2026-12-22T13:45:07Z", "2026-12-22T13:45:07Z"},
      {"2026-12-22t13:45:07z", "2026-12-22T13:45:07Z"},
      {"2026-12-22T15:45:07.123456789+02:00", "2026-12-22T13:45:07.123456789Z"},
      {"2026-12-22T13:45:07.100-00:30", "2026-12-22T14:15:07.1Z"},
      {"2026-12-22T13:45:07.000Z", "2026-12-22T13:45:07Z"},
      {"2026-01-01T01:00:00+02:00", "2025-12-31T23:00:00Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
      {"2026-12-31T23:59:59.5-23:59", "2027-01-01T23:58:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->formatRFC3339Nano(), c.utc) << c.in;
  }
}

TEST(Time, ParseRefuses) {
  struct Case {
    std::string in;
    std::string what;
  };
  // 2100 is divisible by 100 but not by 400, so it has no 29 February, while 2000 among the Format
  // cases has one. A leap second, :60, is refused as well.
  const Case cases[] = {
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-01-32T00:00:00Z", "day out of range"},
      {"2026-01-00T00:00:00Z", "day out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2100-02-29T00:00:00Z", "day out of range"},
      {"2026-02-30T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T00:60:00Z", "minute out of range"},
      {"2026-01-01T00:00:60Z", "second out of range"},
      {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2026-01-01T00:00:00.1234567891Z", "fractional second has more than nine digits"},
      {"2026-01-01T00:00:00Z ", "extra text: \" \""},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().message(), "parsing time \"" + c.in + "\": " + c.what);
  }
  // Here only the start of the message is fixed. The last two inputs hold a full-width 2, which is
  // a digit to the eye but not in ASCII.
  for (std::string bad :
       {"", "2026-12-22", "2026-12-22T13:45:07", "2026-12-22 13:45:07Z", "2026-12-22T13:45Z", "26-12-22T13:45:07Z",
        "2026-12-22T13:45:07.Z", "2026-12-22T13:45:07+0200", "2026-12-22T13:45:07+02", "2026/12/22T13:45:07Z",
        "+2026-12-22T13:45:07Z", "2026-12-22T13:45:07UTC", "２026-12-22T13:45:07Z", "2026-1２-22T13:45:07Z"}) {
    auto t = parseRFC3339(bad);
    EXPECT_FALSE(t.ok()) << bad;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!t.ok()) {
      EXPECT_EQ(t.error().message().rfind("parsing time \"", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace veskarine::core
