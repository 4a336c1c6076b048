// The process logger. Each line is formatted completely first and handed
// to the kernel in one write(2) while a mutex is held, so lines from
// different threads never interleave, not even with a reader of the pipe
// behind standard error.
#include "internal/core/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/io.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::core {

namespace {

Mutex logMutex;
std::function<void(std::string_view)> logSink VK_GUARDED_BY(logMutex);

// The syslog priority the journal reads off the start of a line.
std::string_view priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "<6>";
    case LogLevel::Warning: return "<4>";
    case LogLevel::Error: return "<3>";
  }
  return "<6>";
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decided once: standard error does not change under the agent.
LogStyle processStyle() {
  static const LogStyle style = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return logStyleFor(stream != nullptr ? stream : "", STDERR_FILENO);
  }();
  return style;
}

void writeLine(const std::string& line) {
  // The sink runs under the lock so that captured lines keep their order;
  // a sink must not log itself.
  MutexLock lock(logMutex);
  if (logSink) {
    logSink(line);
  } else {
    // Nowhere is left to report a failure of the log itself.
    (void)writeAll(STDERR_FILENO, line);
  }
}

timespec wallClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

LogStyle logStyleFor(std::string_view journalStream, int fd) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return LogStyle::Stamped;
  const auto dev = decimal(journalStream.substr(0, colon));
  const auto ino = decimal(journalStream.substr(colon + 1));
  struct stat st {};
  if (!dev || !ino || ::fstat(fd, &st) != 0) return LogStyle::Stamped;
  return static_cast<std::uint64_t>(st.st_dev) == *dev && static_cast<std::uint64_t>(st.st_ino) == *ino
             ? LogStyle::Journal
             : LogStyle::Stamped;
}

std::string formatLogLine(LogStyle style, std::optional<LogLevel> level, std::string_view message,
                          const timespec& now) {
  std::string line;
  if (style == LogStyle::Journal) {
    if (level) line = priorityOf(*level);
  } else {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
  }
  if (level) {
    line += nameOf(kLogLevelNames, *level);
    line += ": ";
  }
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  writeLine(formatLogLine(processStyle(), std::nullopt, message, wallClock()));
}

void logLine(LogLevel level, std::string_view message) {
  writeLine(formatLogLine(processStyle(), level, message, wallClock()));
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  MutexLock lock(logMutex);
  logSink = std::move(sink);
}

}  // namespace veskarine::core
