#include "internal/httpfiles/date.hpp"

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace veskarine::httpfiles {
namespace {

TEST(Date, FormatsIMFFixdateAndReadsItBack) {
  struct Case {
    std::time_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDate(c.t), c.text);
    EXPECT_EQ(ParseDate(c.text), std::optional<std::time_t>(c.t));
  }
}

TEST(Date, FormatsTheSameAsTheCLibraryInTheCLocale) {
  for (std::time_t t : {std::time_t{0}, std::time_t{1700000000}, std::time(nullptr)}) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(FormatDate(t), want);
  }
}

TEST(Date, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    std::time_t t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      // Two-digit years below 69 are in the 2000s.
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 1700000000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Monday, 31-Dec-68 00:00:00 GMT", 3124137600},
      {"Tuesday, 31-Dec-69 00:00:00 GMT", -86400},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDate(c.text), std::optional<std::time_t>(c.t));
  }
}

TEST(Date, RefusesOtherTexts) {
  for (const char* text : {
           "",
           "yesterday",
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // nothing may follow
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37",
           "sun, 06 Nov 1994 08:49:37 GMT",  // names as written
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",  // two-digit day
           "Sun, 06 Nov 94 08:49:37 GMT",   // four-digit year
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun,06 Nov 1994 08:49:37 GMT",
           "Sun, 06-Nov-1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sunday, 06-Nov-94 08:49:37",
           "Sunday, 06 Nov 94 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",  // RFC 850 wants the long day name
           "Sun Nov 6 08:49:37 1994",      // asctime pads the day with a space
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sun Nov 06 08:49:37 94",
           "1994-11-06T08:49:37Z",
           "784111777",
           // Dates that do not exist.
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Mon, 31 Apr 2023 00:00:00 GMT",
           "Wed, 29 Feb 2023 00:00:00 GMT",
           "Fri, 29 Feb 1900 00:00:00 GMT",
           "Mon, 32 Jan 2024 00:00:00 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Sunday, 31-Jun-94 08:49:37 GMT",
           "Sun Feb 30 08:49:37 1994",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDate(text), std::nullopt);
  }
}

}  // namespace
}  // namespace veskarine::httpfiles
