// The process logger. Each line is formatted completely first and handed
// to the kernel in one write(2) while a mutex is held, so lines from
// different threads never interleave, not even with a reader of the pipe
// behind standard error.
#include "internal/core/log.hpp"

#include <cerrno>
#include <ctime>

#include <unistd.h>

#include "internal/core/io.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::core {

namespace {

Mutex logMutex;
std::function<void(std::string_view)> logSink VK_GUARDED_BY(logMutex);

}  // namespace

void logLine(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (line.back() != '\n') line += '\n';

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

void setLogSink(std::function<void(std::string_view line)> sink) {
  MutexLock lock(logMutex);
  logSink = std::move(sink);
}

}  // namespace veskarine::core
