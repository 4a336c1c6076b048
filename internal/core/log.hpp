// The process logger: one line per message on standard error, prefixed
// with the local date and time: "2026/12/22 13:45:07 message".
//
// Lines about what the node does (a minion started, a share created)
// carry a level word after the time stamp, "info", "warning" or "error":
// "2026/12/22 13:45:07 info: minion dep-1 started (org.example.echo 1.0.0)".
// The older lines (listeners, start-up failures) keep their texts as they
// were, without one.
//
// Under systemd with standard error going to the journal, the journal
// stamps every line itself, so the agent writes none: a leveled line
// then starts with its syslog priority instead ("<6>info: ..."), which
// the journal takes off and keeps as the entry's priority. That is told
// by JOURNAL_STREAM, which systemd sets to the device and inode of the
// stream it connected; a child that inherits the variable but writes
// elsewhere (a shell redirect, a test's capture file) does not match it
// and keeps the time stamp. INVOCATION_ID alone says nothing about where
// standard error goes, so it is not consulted.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/names.hpp"

namespace veskarine::core {

enum class LogLevel { Info, Warning, Error };
inline constexpr Names<LogLevel> kLogLevelNames[] = {
    {LogLevel::Info, "info"}, {LogLevel::Warning, "warning"}, {LogLevel::Error, "error"}};

// How lines are written: with the time stamp, or for the journal.
enum class LogStyle { Stamped, Journal };

// Journal when journalStream (JOURNAL_STREAM's value, "<device>:<inode>"
// in decimal) names the file fd is open on; Stamped otherwise, also for an
// empty or malformed value or a descriptor that cannot be examined.
LogStyle logStyleFor(std::string_view journalStream, int fd);

// The finished line for message, line feed included (a message that ends
// in one gets no second): Stamped: "<local date> <local time> [<level>: ]<message>";
// Journal: "[<priority><level>: ]<message>". Local time of now.
std::string formatLogLine(LogStyle style, std::optional<LogLevel> level, std::string_view message, const timespec& now);

// Writes message as one line, without a level word, in one write.
// Thread-safe.
void logLine(std::string_view message);
// Writes message with its level word.
void logLine(LogLevel level, std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logInfo(fmt::format_string<Args...> f, Args&&... args) {
  logLine(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logWarning(fmt::format_string<Args...> f, Args&&... args) {
  logLine(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logError(fmt::format_string<Args...> f, Args&&... args) {
  logLine(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}

// Redirects finished lines (prefix and line feed included) to sink instead
// of standard error; an empty function restores standard error. For tests
// that check what was logged.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace veskarine::core
