/*
 * Moves bytes through file descriptors, with retryEintr around each system call. readFull repeats
 * readSome until it has n bytes or cannot go on. writeAll repeats write, cutting the accepted
 * bytes off the front of its view.
 */
#include "internal/core/io.hpp"

#include <unistd.h>

namespace veskarine::core {

ssize_t readSome(int fd, void* buf, std::size_t n) {
  return retryEintr([&] { return ::read(fd, buf, n); });
}

ssize_t readFull(int fd, void* buf, std::size_t n) {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  errno = 0;
  while (got < n) {
    const ssize_t r = readSome(fd, p + got, n - got);
    if (r < 0) return got == 0 ? -1 : static_cast<ssize_t>(got);
    if (r == 0) {
      errno = 0;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Without this, a zero return would repeat the same write forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace veskarine::core
