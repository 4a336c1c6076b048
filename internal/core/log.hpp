// The process logger: one line per message on standard error, prefixed
// with the local date and time: "2026/12/22 13:45:07 message".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace veskarine::core {

// Writes "<local date> <local time> <message>\n" in one write; a message
// that already ends in a line feed gets no second one. Thread-safe.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects finished lines (prefix and line feed included) to sink instead
// of standard error; an empty function restores standard error. For tests
// that check what was logged.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace veskarine::core
