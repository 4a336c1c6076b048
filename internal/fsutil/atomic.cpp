// WriteAtomic: temporary file, fsync, rename.
//
// The temporary file lives in the target's own directory so the final
// rename never crosses a file system. It is opened exclusively under a
// fresh random name, so concurrent writers of one path never share a
// temporary file, and it is removed on every failure. The directory is
// not synced after the rename: callers accept that a power loss right
// after a write may bring back the previous complete content.
#include "internal/fsutil/atomic.hpp"

#include "internal/fsutil/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/random.hpp"
#include "internal/core/scopeexit.hpp"

namespace veskarine::fsutil {
namespace {

// The directory part of a path, cleaned: "a/b" -> "a", "b" -> ".",
// "/b" -> "/".
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The last element of a path, trailing slashes ignored.
std::string baseOf(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Opens a new temporary file exclusively; retries on a name collision.
int createTemp(const std::string& dir, const std::string& base, std::string& tmpPath) {
  constexpr int kAttempts = 10000;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tmpPath = joinName(dir, "." + base + ".tmp-" + std::to_string(core::randomBelow(std::uint64_t{1} << 32)));
    const int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  tmpPath.clear();
  errno = err;
  return -1;
}

core::Error fail(const std::string& what, int errnum) {
  return core::wrap(what, core::Error::fromErrno(errnum));
}

constexpr std::string_view kTempMarker = ".tmp-";

// Whether a file name is one createTemp makes, for `base` (any when empty).
bool isTempName(std::string_view name, std::string_view base) {
  if (!name.starts_with('.')) return false;
  const std::size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return false;
  const std::string_view digits = name.substr(marker + kTempMarker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return base.empty() || name.substr(1, marker - 1) == base;
}

}  // namespace

core::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  if (auto r = MkdirAll(dir, 0700); !r) return fail("create " + dir, core::errnoOf(r.error()));

  std::string tmp;
  core::Fd fd(createTemp(dir, baseOf(path), tmp));
  if (fd.get() < 0) return fail("create temp file in " + dir, errno);

  // The temporary name goes away on every failure. After a successful
  // rename it no longer exists, so there is nothing to remove (and a
  // removal could hit another writer's file of the same name).
  core::ScopeExit removeTemp([&] { ::unlink(tmp.c_str()); });

  if (int err = core::writeAll(fd.get(), data); err != 0) return fail("write " + tmp, err);
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod " + tmp, errno);
  if (::fsync(fd.get()) != 0) return fail("sync " + tmp, errno);
  if (int err = fd.close(); err != 0) return fail("close " + tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " -> " + path, errno);
  removeTemp.dismiss();
  return core::ok();
}

int RemoveTemporaries(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!isTempName(e->d_name, base)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

core::Result<void> RemoveDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path, errno);
  const std::string dir = dirOf(path);
  core::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail("sync " + dir, errno);
  if (::fsync(d.get()) != 0) return fail("sync " + dir, errno);
  return core::ok();
}

}  // namespace veskarine::fsutil
