// HTTP dates: the one form HTTP sends and the three forms it accepts.
//
// Every date the agent sends (Date, Last-Modified) is written here, and
// every date it reads from a request (If-Modified-Since,
// If-Unmodified-Since, If-Range) is parsed here, so both sides agree to the
// second. Dates are whole seconds in UTC; nothing depends on the locale or
// the time zone of the node.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace veskarine::httpfiles {

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatDate(std::time_t t);

// The three forms HTTP/1.1 accepts: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit
// years below 69 in the 2000s) and asctime ("Sun Nov  6 08:49:37 1994").
// Names are matched as written (case matters), the day name is not
// checked against the date, and nothing may follow. Fails on any other
// text and on dates that do not exist (31 April, 29 February of a common
// year, hour 24, second 60).
std::optional<std::time_t> ParseDate(std::string_view text);

}  // namespace veskarine::httpfiles
