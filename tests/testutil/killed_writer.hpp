// Runs code in a child process that the kernel kills (SIGXFSZ) as soon as
// it writes a file past `limit` bytes: a writer cut off in the middle of
// its work, as a crash of the agent would leave it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace veskarine::testutil {

// True when the child died by a signal (the code did hit the limit).
inline bool killedPastFileSize(rlim_t limit, const std::function<void()>& code) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    struct rlimit noCore {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct rlimit size {
      limit, limit
    };
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::signal(SIGXFSZ, SIG_DFL);
    code();
    std::_Exit(0);
  }
  int st = 0;
  return ::waitpid(child, &st, 0) == child && WIFSIGNALED(st);
}

}  // namespace veskarine::testutil
