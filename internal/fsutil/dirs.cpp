/*
 * Recurses up to the nearest existing ancestor, then makes the missing levels on the way back
 * down, stopping at the first failure.
 */
#include "internal/fsutil/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace veskarine::fsutil {

core::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::ok();
    return core::pathError("mkdir", path, ENOTDIR);
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Searching from before the trailing slashes makes "/a/b//" give slash = 2 and the parent "/a",
  // rather than "/a/b" again.
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos) {
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash > 0) {
      if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved now because the stat below may overwrite errno.
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::ok();
    return core::pathError("mkdir", path, err);
  }
  return core::ok();
}

}  // namespace veskarine::fsutil
