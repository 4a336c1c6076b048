// HandOverTree: a depth-first walk over directory descriptors.
//
// Each entry is first opened as an O_PATH descriptor of the object itself
// (a link stays a link, nothing is read, no device is opened), beneath the
// listing directory and never across a mount; its kind is taken from that
// descriptor, not from the listing, so an entry swapped meanwhile is
// judged as what it now is. A directory is then reopened for reading
// through that same descriptor ("." beneath it), which names the very
// inode that was examined. Ownership goes through fchown / fchownat with
// AT_EMPTY_PATH; the mode of an O_PATH object through its /proc/self/fd
// name, which reaches that inode and nothing else.
#include "internal/fsutil/handover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/core/fd.hpp"
#include "internal/fsutil/beneath.hpp"

namespace veskarine::fsutil {
namespace {

constexpr BeneathOptions kStrict{.links = Links::None, .noMounts = true};

class Walk {
 public:
  Walk(uid_t owner, gid_t group, mode_t clear) : owner_(owner), group_(group), clear_(clear) {}

  // dirFd: a directory open for reading.
  void directory(int dirFd, const std::string& path, int depth) {
    settle(dirFd, path, /*opath=*/false);
    if (depth >= kHandOverMaxDepth) {
      fail(core::pathError("open", path, ELOOP));
      return;
    }
    // fdopendir takes the descriptor over: give it a copy.
    core::Fd listing(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (listing.get() < 0) {
      fail(core::pathError("open", path, errno));
      return;
    }
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) {
      fail(core::pathError("open", path, errno));
      return;
    }
    listing.release();  // the DIR has it now
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) fail(core::pathError("readdirent", path, errno));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string name = e->d_name;
      entry(::dirfd(dir), name, path == "." ? name : path + "/" + name, depth);
    }
    ::closedir(dir);
  }

  core::Result<void> result() const {
    if (first_) return *first_;
    return core::ok();
  }

 private:
  void entry(int parentFd, const std::string& name, const std::string& path, int depth) {
    auto object = OpenBeneath(parentFd, name, O_PATH | O_NOFOLLOW, kStrict);
    if (!object) {
      // Gone since it was listed: nothing left to hand over.
      if (core::errnoOf(object.error()) != ENOENT) fail(core::pathError("open", path, core::errnoOf(object.error())));
      return;
    }
    struct stat st {};
    if (::fstat(object->get(), &st) != 0) {
      fail(core::pathError("open", path, errno));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      settle(object->get(), path, /*opath=*/true);
      return;
    }
    auto dir = OpenBeneath(object->get(), ".", O_RDONLY | O_DIRECTORY, kStrict);
    object->reset();
    if (!dir) {
      fail(core::pathError("open", path, core::errnoOf(dir.error())));
      return;
    }
    directory(dir->get(), path, depth + 1);
  }

  // Owner first (which may drop set-id bits by itself), then the mode as
  // it stands after that.
  void settle(int fd, const std::string& path, bool opath) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      fail(core::pathError("chown", path, errno));
      return;
    }
    if (st.st_uid != owner_ || st.st_gid != group_) {
      const int rc = opath ? ::fchownat(fd, "", owner_, group_, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW)
                           : ::fchown(fd, owner_, group_);
      if (rc != 0 || ::fstat(fd, &st) != 0) {
        fail(core::pathError("chown", path, errno));
        return;
      }
    }
    if (S_ISLNK(st.st_mode)) return;  // a link's own mode means nothing
    const mode_t want = st.st_mode & 07777 & ~clear_;
    if (want == (st.st_mode & 07777)) return;
    const int rc = opath ? ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), want) : ::fchmod(fd, want);
    if (rc != 0) fail(core::pathError("chmod", path, errno));
  }

  void fail(core::Error e) {
    if (!first_) first_ = std::move(e);
  }

  const uid_t owner_;
  const gid_t group_;
  const mode_t clear_;
  std::optional<core::Error> first_;
};

}  // namespace

core::Result<void> HandOverTree(int dirFd, uid_t owner, gid_t group, mode_t clear) {
  auto dir = OpenBeneath(dirFd, ".", O_RDONLY | O_DIRECTORY, kStrict);
  if (!dir) return core::pathError("open", ".", core::errnoOf(dir.error()));
  Walk walk(owner, group, clear);
  walk.directory(dir->get(), ".", 0);
  return walk.result();
}

}  // namespace veskarine::fsutil
