/*
 * Drains a descriptor into a string with repeated reads, and builds on that to open, read and
 * close a file by path.
 */
#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veskarine::core {

Result<std::string> readAll(int fd, std::string_view what) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      // Bytes gathered so far are dropped: a caller gets the whole content or an error.
      return pathError("read", what, errno);
    }
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  auto data = readAll(fd, path);
  ::close(fd);
  return data;
}

}  // namespace veskarine::core
