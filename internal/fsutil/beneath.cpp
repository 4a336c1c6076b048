/*
 * Opens and creates files below a directory descriptor, with the kernel's openat2 confining each
 * lookup as it happens. OpenRoot supplies the starting descriptor, and relative names are resolved
 * against it through OpenBeneath, which turns the options into resolve flags. MkdirAllBeneath goes
 * one component at a time, each opened directory becoming the root for the next.
 */
#include "internal/fsutil/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/io.hpp"

namespace veskarine::fsutil {
namespace {

int openat2Call(int dirfd, const char* path, open_how* how) {
  long fd = -1;
  do {
    // The struct's size tells the kernel which revision of open_how it is given.
    fd = core::retryEintr([&] { return ::syscall(SYS_openat2, dirfd, path, how, sizeof *how); });
    // The kernel asks for a retry when a rename raced the lookup.
  } while (fd < 0 && errno == EAGAIN);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

std::uint64_t resolveFlags(BeneathOptions opts) {
  std::uint64_t r = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (opts.links == Links::None) r |= RESOLVE_NO_SYMLINKS;
  if (opts.noMounts) r |= RESOLVE_NO_XDEV;
  return r;
}

}  // namespace

core::Result<core::Fd> OpenRoot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::pathError("open", path, errno);
  return core::Fd(fd);
}

core::Result<core::Fd> OpenBeneath(int root, std::string_view rel, int flags, BeneathOptions opts, mode_t mode) {
  const std::string p = rel.empty() ? std::string(".") : std::string(rel);
  // The same errno RESOLVE_BENEATH gives for an absolute path; front() is valid because an empty
  // rel became ".".
  if (p.front() == '/') return core::pathError("open", p, EXDEV);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolveFlags(opts);
  const int fd = openat2Call(root, p.c_str(), &how);
  if (fd < 0) return core::pathError("open", p, errno);
  return core::Fd(fd);
}

core::Result<core::Fd> OpenDirBeneath(int root, std::string_view rel, BeneathOptions opts) {
  return OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY, opts);
}

core::Result<core::Fd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode, bool noMounts) {
  const BeneathOptions opts{.links = Links::None, .noMounts = noMounts};
  auto cur = OpenDirBeneath(root, ".", opts);
  if (!cur) return cur.error();
  std::size_t start = 0;
  // "a//b/" yields "a", "", "b", ""; empty names are skipped, so an empty rel returns root itself,
  // reopened.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    // Refused even where it would stay inside the root: "a/../b" fails here, with "a" already
    // created and left in place.
    if (name == "..") return core::pathError("open", std::string(rel), EXDEV);
    // EEXIST is tolerated because the open below still rejects an existing file (ENOTDIR) or link
    // (ELOOP).
    if (::mkdirat(cur->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return core::pathError("mkdir", std::string(rel), errno);
    }
    auto next = OpenDirBeneath(cur->get(), name, opts);
    if (!next) return core::pathError("open", std::string(rel), core::errnoOf(next.error()));
    *cur = std::move(*next);
  }
  return cur;
}

}  // namespace veskarine::fsutil
