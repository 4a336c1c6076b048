#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"

namespace veskarine::core {

Result<std::string> readAll(int fd, std::string_view what) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = readSome(fd, buf, sizeof buf);
    if (n < 0) return pathError("read", what, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  return readAll(fd.get(), path);
}

}  // namespace veskarine::core
