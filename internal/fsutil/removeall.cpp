// RemoveAllNoFollow: a depth-first walk over directory descriptors.
//
// Every step is relative to a descriptor of a directory already verified to
// be inside the tree: entries are opened with O_NOFOLLOW | O_DIRECTORY, so
// a symbolic link (planted by the tree's owner, possibly while we walk) is
// never followed, only unlinked. Each directory is checked against the
// mount of the directory holding the tree (device and mount id from statx),
// so a volume or bind mount left below is never entered; removing its mount
// point then fails with EBUSY, which is the error the caller gets.
//
// Depth is bounded only by the tree. Holding one descriptor per level would
// make a deep enough tree fail with EMFILE, so only the innermost levels
// keep their directory open; when the walk climbs back into a level whose
// descriptor was released, it reopens it as ".." of the level below and
// accepts it only if device and inode are the ones recorded on the way
// down — a directory moved away meanwhile ends the removal instead of
// letting the walk continue outside the tree.
#include "internal/fsutil/removeall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/path.hpp"

namespace veskarine::fsutil {
namespace {

// Directories kept open at once by one removal.
constexpr std::size_t kOpenWindow = 32;
// How often a directory found not empty after its walk is walked again
// (its owner may still be adding entries).
constexpr int kEmptyRetries = 3;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mountID = 0;
  bool hasMountID = false;
};

bool identify(int fd, Identity& id) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &stx) != 0) return false;
  id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  id.ino = stx.stx_ino;
  id.hasMountID = (stx.stx_mask & STATX_MNT_ID) != 0;
  id.mountID = stx.stx_mnt_id;
  return true;
}

bool sameMount(const Identity& a, const Identity& b) {
  if (a.dev != b.dev) return false;
  return !(a.hasMountID && b.hasMountID) || a.mountID == b.mountID;
}

struct Frame {
  std::string name;  // in the parent frame (or the holding directory)
  std::string path;  // for messages
  Identity id;
  DIR* dir = nullptr;
  int retries = 0;
};

class Walk {
 public:
  Walk(int holderFd, Identity holder) : holderFd_(holderFd), holder_(holder) {}
  ~Walk() {
    for (Frame& f : stack_) {
      if (f.dir != nullptr) ::closedir(f.dir);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Removes the entry name of the holding directory.
  core::Result<void> run(const std::string& name, const std::string& path) {
    if (auto r = removeEntry(holderFd_, name, path, DT_UNKNOWN); !r.ok()) return r;
    while (!stack_.empty()) {
      if (auto r = step(); !r.ok()) return r;
    }
    return core::ok();
  }

 private:
  int parentFd(std::size_t index) const { return index == 0 ? holderFd_ : ::dirfd(stack_[index - 1].dir); }

  // One entry of the innermost directory, or, at its end, the directory
  // itself.
  core::Result<void> step() {
    Frame& f = stack_.back();
    errno = 0;
    struct dirent* ent = ::readdir(f.dir);
    if (ent != nullptr) {
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) return core::ok();
      const std::string name = ent->d_name;
      return removeEntry(::dirfd(f.dir), name, f.path + "/" + name, ent->d_type);
    }
    if (errno != 0) return core::pathError("readdirent", f.path, errno);

    const std::size_t index = stack_.size() - 1;
    if (index > 0 && stack_[index - 1].dir == nullptr) {
      if (auto r = reopenParent(index); !r.ok()) return r;
    }
    if (::unlinkat(parentFd(index), f.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      ::closedir(f.dir);
      stack_.pop_back();
      return core::ok();
    }
    if (errno == ENOTEMPTY && f.retries < kEmptyRetries) {
      ++f.retries;
      ::rewinddir(f.dir);
      return core::ok();
    }
    return core::pathError("unlinkat", f.path, errno);
  }

  // Unlinks a non-directory, or opens a directory as the new innermost
  // frame.
  core::Result<void> removeEntry(int dirFd, const std::string& name, const std::string& path, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return core::ok();
        return core::pathError("fstatat", path, errno);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
      if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return core::ok();
      if (errno != EISDIR) return core::pathError("unlinkat", path, errno);
      // Replaced by a directory since it was listed.
    }

    core::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return core::ok();
      if (errno == ENOTDIR || errno == ELOOP) {
        // Replaced by a file or a link since it was examined.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return core::ok();
      }
      return core::pathError("openat", path, errno);
    }
    Identity id;
    if (!identify(fd.get(), id)) return core::pathError("openat", path, errno);
    if (!sameMount(id, holder_)) {
      // Another mount: not entered. Removing its mount point fails (EBUSY)
      // unless it has been unmounted meanwhile.
      fd.reset();
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return core::ok();
      return core::pathError("unlinkat", path, errno);
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return core::pathError("openat", path, errno);
    fd.release();  // the DIR has it now
    stack_.push_back(Frame{name, path, id, dir, 0});
    if (stack_.size() > kOpenWindow) {
      Frame& old = stack_[stack_.size() - 1 - kOpenWindow];
      if (old.dir != nullptr) {
        ::closedir(old.dir);
        old.dir = nullptr;
      }
    }
    return core::ok();
  }

  // Reopens frame index-1 as ".." of frame index, if it is still the
  // directory recorded on the way down.
  core::Result<void> reopenParent(std::size_t index) {
    Frame& parent = stack_[index - 1];
    core::Fd fd(::openat(::dirfd(stack_[index].dir), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return core::pathError("openat", parent.path, errno);
    Identity id;
    if (!identify(fd.get(), id) || id.dev != parent.id.dev || id.ino != parent.id.ino) {
      return core::Error(fmt::format("remove {}: directory moved during removal", stack_[index].path));
    }
    parent.dir = ::fdopendir(fd.get());
    if (parent.dir == nullptr) return core::pathError("openat", parent.path, errno);
    fd.release();  // the DIR has it now
    return core::ok();
  }

  int holderFd_;
  Identity holder_;
  std::vector<Frame> stack_;
};

}  // namespace

core::Result<void> RemoveAllAt(int dirFd, const std::string& name, const std::string& path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return core::pathError("unlinkat", path, EINVAL);
  }
  Identity id;
  if (!identify(dirFd, id)) return core::pathError("open", path, errno);
  Walk walk(dirFd, id);
  return walk.run(name, path);
}

core::Result<void> RemoveAllNoFollow(const std::string& path) {
  const std::string clean = core::cleanPath(path);
  const std::size_t slash = clean.rfind('/');
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return core::pathError("unlinkat", path, EINVAL);
  const std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);

  // The holding directory is the caller's, reached the ordinary way.
  const core::Fd holderFd(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (holderFd.get() < 0) {
    if (errno == ENOENT) return core::ok();
    return core::pathError("open", holder, errno);
  }
  return RemoveAllAt(holderFd.get(), base, clean);
}

}  // namespace veskarine::fsutil
