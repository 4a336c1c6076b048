#include "internal/httpfiles/date.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace veskarine::httpfiles {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text; every reader fails the whole parse.
struct DateScanner {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int digits(std::size_t n) {
    int v = 0;
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // One of names; returns its index.
  template <std::size_t N>
  int oneOf(const char* const (&names)[N]) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(std::string_view(names[i]).size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void clock(std::tm& tm) {
    tm.tm_hour = digits(2);
    literal(":");
    tm.tm_min = digits(2);
    literal(":");
    tm.tm_sec = digits(2);
  }
  // Whether the whole text was read without a failure.
  bool done() const { return ok && s.empty(); }
};

std::optional<std::time_t> toUnix(std::tm tm) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
  return timegm(&tm);
}

// The two forms that start with the day name and end in "GMT":
// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT" (short day name, " ",
// four-digit year), and RFC 850, "Sunday, 06-Nov-94 08:49:37 GMT" (long
// day name, "-", two-digit year).
template <std::size_t N>
std::optional<std::time_t> parseDayFirst(std::string_view text, const char* const (&days)[N], std::string_view sep,
                                         std::size_t yearDigits) {
  DateScanner d{text};
  std::tm tm{};
  d.oneOf(days);
  d.literal(", ");
  tm.tm_mday = d.digits(2);
  d.literal(sep);
  tm.tm_mon = d.oneOf(kMonths);
  d.literal(sep);
  if (yearDigits == 4) {
    tm.tm_year = d.digits(4) - 1900;
  } else {
    const int yy = d.digits(2);  // 69 to 99 in the 1900s, the rest in the 2000s
    tm.tm_year = yy < 69 ? yy + 100 : yy;
  }
  d.literal(" ");
  d.clock(tm);
  d.literal(" GMT");
  if (!d.done()) return std::nullopt;
  return toUnix(tm);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parseAsctime(std::string_view text) {
  DateScanner d{text};
  std::tm tm{};
  d.oneOf(kDays);
  d.literal(" ");
  tm.tm_mon = d.oneOf(kMonths);
  d.literal(" ");
  if (d.ok && d.s.starts_with(" ")) {
    d.literal(" ");
    tm.tm_mday = d.digits(1);
  } else {
    tm.tm_mday = d.digits(2);
  }
  d.literal(" ");
  d.clock(tm);
  d.literal(" ");
  tm.tm_year = d.digits(4) - 1900;
  if (!d.done()) return std::nullopt;
  return toUnix(tm);
}

}  // namespace

std::string FormatDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> ParseDate(std::string_view text) {
  if (auto t = parseDayFirst(text, kDays, " ", 4)) return t;
  if (auto t = parseDayFirst(text, kLongDays, "-", 2)) return t;
  return parseAsctime(text);
}

}  // namespace veskarine::httpfiles
