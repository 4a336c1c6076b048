// The two ends of a control channel for the fuzz targets: the agent's end
// and the end a minion would write on.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/core/io.hpp"

namespace veskarine::fuzzing {

struct SocketPair {
  int agent = -1, minion = -1;
};

inline SocketPair socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

inline bool writeAll(int fd, std::string_view s) {
  return core::writeAll(fd, s) == 0;
}

// Reads until the other end is closed, so that its writes never block.
inline void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace veskarine::fuzzing
