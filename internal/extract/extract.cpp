// ExtractTar and its gzip and download front ends.
//
// One pass over the archive, on the caller's thread, apart from the file
// flushes (see flush.hpp). For each entry the checks run in a fixed order
// (count, size, name, parents, target) before anything is created, so the
// first unsafe entry stops the extraction with nothing of it written.
//
// Creation never goes through a path string: the entry's parent directory
// is opened from the root's descriptor one component at a time with
// O_NOFOLLOW (creating missing components when the entry may have them),
// and the object is made relative to that descriptor, files with
// O_EXCL|O_NOFOLLOW. The last parent descriptor is kept, since archives
// list a directory's files together.
//
// Owners and modes follow the archive or are made root's (Ownership): the
// choice is made in one place, ownerOf and modeOf, for every kind of entry.
//
// Durability: a regular file gets its content, owner, mode and times, and
// only then goes to the flush pool, so the one flush covers all of it.
// Directories that received a name (a file, link, symbolic link or
// subdirectory) or their own metadata are collected and flushed once at
// the end, after the directories' metadata has been applied in reverse
// order (children before parents, and a read-only directory only after its
// files were written). Success is reported only after every flush is done.
#include "internal/extract/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/flush.hpp"
#include "internal/extract/gzip.hpp"
#include "internal/fsutil/beneath.hpp"

namespace veskarine::extract {

namespace {

constexpr std::size_t kCopyBuffer = 128 * 1024;

bool isRegularType(char t) {
  return t == '0' || t == '\0';
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

std::string q(std::string_view s) {
  return core::quote(s);
}

using core::Fd;

// Numeric ids from the archive; the all-ones value would mean "leave
// unchanged" to the kernel.
bool validId(std::int64_t id) {
  return id >= 0 && id < static_cast<std::int64_t>(UINT32_MAX);
}

struct timespec mtimeOf(const TarHeader& h) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(h.mtimeSec);
  ts.tv_nsec = static_cast<long>(h.mtimeNsec);
  return ts;
}

// What root-owned package files keep of the archive's mode.
constexpr mode_t kRootOwnedModeBits = 0755;

class Extractor {
 public:
  Extractor(std::string root, Fd rootFd, Limits limits, Ownership ownership)
      : root_(std::move(root)),
        rootFd_(std::move(rootFd)),
        limits_(limits),
        ownership_(ownership),
        asRoot_(::geteuid() == 0) {
    synced_.insert(root_);
  }

  core::Result<void> run(TarReader& reader);

 private:
  core::Result<void> entry(TarReader& reader, const TarHeader& h, const std::string& path);
  core::Result<void> regularFile(TarReader& reader, const TarHeader& h, const std::string& path);
  core::Result<void> hardLink(const TarHeader& h, const std::string& path);
  core::Result<void> symlink(const TarHeader& h, const std::string& path);
  core::Result<void> directory(const TarHeader& h, const std::string& path);
  core::Result<void> writeTarFile(TarReader& reader, int parentFd, const std::string& path, const TarHeader& h);
  core::Result<void> applyTarMetadata(int fd, const std::string& path, const TarHeader& h);
  core::Result<void> applyDirectoryMetadata(const std::string& path, const TarHeader& h);
  core::Result<void> syncDirectories();
  // The owner an entry gets when the agent runs as root, or an error
  // (EINVAL) for ids that cannot be set; and the mode bits it gets.
  core::Result<std::pair<uid_t, gid_t>> ownerOf(const TarHeader& h) const;
  mode_t modeOf(const TarHeader& h) const;

  core::Result<Fd> openBelowRoot(const std::string& dir, bool create, mode_t mode);
  core::Result<int> parentDir(const std::string& dir, bool create, mode_t mode);

  const std::string root_;
  const Fd rootFd_;
  const Limits limits_;
  const Ownership ownership_;
  const bool asRoot_;
  std::int64_t entries_ = 0;
  std::int64_t extracted_ = 0;
  std::unordered_set<std::string> synced_;
  struct PendingDirectory {
    std::string path;
    TarHeader header;
  };
  std::vector<PendingDirectory> pendingDirectoryMetadata_;
  std::string cachedDir_;
  Fd cachedFd_;
  std::vector<char> buf_;
  FlushPool pool_;
};

// Opens dir (root or below it) as an O_PATH descriptor, one component at a
// time without following symbolic links. With create, missing components
// are made with mode, and the directory that got each new name is
// remembered for flushing. Errors with create: "mkdir <component>: <cause>".
core::Result<Fd> Extractor::openBelowRoot(const std::string& dir, bool create, mode_t mode) {
  const std::string rel = relativePath(root_, dir);
  Fd current(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return core::lastErrno();
  if (rel == ".") return current;
  std::string currentPath = root_;
  for (std::string_view part : core::split(rel, "/")) {
    const std::string name(part);
    const std::string childPath = core::joinPath(currentPath, name);
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return core::pathError("mkdir", childPath, errno);
      }
      synced_.insert(currentPath);
      fd = ::openat(current.get(), name.c_str(), kFlags);
    }
    if (fd < 0) {
      if (create) return core::pathError("mkdir", childPath, errno);
      return core::lastErrno();
    }
    current = Fd(fd);
    currentPath = childPath;
  }
  return current;
}

// The descriptor of dir, kept for the next entry (borrowed: the extractor
// closes it).
core::Result<int> Extractor::parentDir(const std::string& dir, bool create, mode_t mode) {
  if (dir == root_) return rootFd_.get();
  if (cachedFd_.get() >= 0 && dir == cachedDir_) return cachedFd_.get();
  auto fd = openBelowRoot(dir, create, mode);
  if (!fd) return fd.error();
  cachedFd_ = std::move(*fd);
  cachedDir_ = dir;
  return cachedFd_.get();
}

core::Result<void> Extractor::run(TarReader& reader) {
  buf_.resize(kCopyBuffer);
  for (;;) {
    if (auto failed = pool_.failure()) return *failed;
    auto next = reader.next();
    if (!next) return core::wrap("read tar entry", next.error());
    if (!next->has_value()) break;
    const TarHeader& h = **next;

    if (++entries_ > limits_.MaxEntries) {
      return core::errorf("archive contains more than {} entries", limits_.MaxEntries);
    }
    if (h.size < 0 || h.size > limits_.MaxExtractedBytes - extracted_) {
      return core::errorf("archive exceeds extracted size limit of {} bytes", limits_.MaxExtractedBytes);
    }
    if (isRegularType(h.typeflag)) extracted_ += h.size;

    auto path = safeJoin(root_, h.name);
    if (!path) return path.error();
    if (*path == root_) {
      if (h.typeflag == '5') continue;
      return core::errorf("archive entry {} resolves to the extraction root", q(h.name));
    }
    if (auto r = ensureNoSymlinkParents(root_, dirOf(*path)); !r) {
      return core::wrap(fmt::format("unsafe parent for archive entry {}", q(h.name)), r.error());
    }
    if (auto r = entry(reader, h, *path); !r) return r;
  }

  if (auto failed = pool_.failure()) return *failed;
  for (auto it = pendingDirectoryMetadata_.rbegin(); it != pendingDirectoryMetadata_.rend(); ++it) {
    if (auto r = applyDirectoryMetadata(it->path, it->header); !r) return r;
  }
  return syncDirectories();
}

core::Result<void> Extractor::entry(TarReader& reader, const TarHeader& h, const std::string& path) {
  switch (h.typeflag) {
    case '0':
    case '\0': return regularFile(reader, h, path);
    case '1': return hardLink(h, path);
    case '2': return symlink(h, path);
    case '5': return directory(h, path);
    default:
      return core::errorf("unsupported tar entry type {} for {}",
                          static_cast<int>(static_cast<unsigned char>(h.typeflag)), q(h.name));
  }
}

core::Result<void> Extractor::regularFile(TarReader& reader, const TarHeader& h, const std::string& path) {
  if (auto r = ensureNewTarget(path); !r) return core::wrap("archive file " + q(h.name), r.error());
  const std::string parent = dirOf(path);
  auto parentFd = parentDir(parent, true, 0755);
  if (!parentFd) return core::wrap("mkdir " + parent, parentFd.error());
  synced_.insert(parent);
  return writeTarFile(reader, *parentFd, path, h);
}

core::Result<void> Extractor::writeTarFile(TarReader& reader, int parentFd, const std::string& path,
                                           const TarHeader& h) {
  Fd fd(::openat(parentFd, baseOf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return core::wrap("create " + path, core::lastErrno());
  std::int64_t left = h.size;
  while (left > 0) {
    auto n = reader.read(buf_.data(), static_cast<std::size_t>(std::min(left, static_cast<std::int64_t>(buf_.size()))));
    if (!n) return core::wrap("write " + path, n.error());
    if (*n == 0) return core::wrap("write " + path, core::Error("unexpected end of archive"));
    if (const int err = core::writeAll(fd.get(), std::string_view(buf_.data(), *n)); err != 0) {
      return core::wrap("write " + path, core::Error::fromErrno(err));
    }
    left -= static_cast<std::int64_t>(*n);
  }
  // The metadata goes on before the flush, so that the flush covers it.
  if (auto r = applyTarMetadata(fd.get(), path, h); !r) return r;
  pool_.submit(std::move(fd), path, FlushPool::Kind::File, h.size);
  return core::ok();
}

core::Result<std::pair<uid_t, gid_t>> Extractor::ownerOf(const TarHeader& h) const {
  if (ownership_ == Ownership::Root) return std::pair<uid_t, gid_t>(0, 0);
  if (!validId(h.uid) || !validId(h.gid)) return core::Error::fromErrno(EINVAL);
  return std::pair(static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid));
}

mode_t Extractor::modeOf(const TarHeader& h) const {
  const auto mode = static_cast<mode_t>(h.mode & 07777);
  return ownership_ == Ownership::Root ? mode & kRootOwnedModeBits : mode;
}

core::Result<void> Extractor::applyTarMetadata(int fd, const std::string& path, const TarHeader& h) {
  if (asRoot_) {
    auto owner = ownerOf(h);
    if (!owner) return core::wrap("set ownership " + path, owner.error());
    if (::fchown(fd, owner->first, owner->second) != 0) {
      return core::wrap("set ownership " + path, core::lastErrno());
    }
  }
  if (::fchmod(fd, modeOf(h)) != 0) {
    return core::wrap("set permissions " + path, core::lastErrno());
  }
  const struct timespec times[2] = {mtimeOf(h), mtimeOf(h)};
  if (::futimens(fd, times) != 0) return core::wrap("set timestamps " + path, core::lastErrno());
  return core::ok();
}

// On the directory itself, opened below its parent's descriptor without
// following a link: whatever sits at that name now is changed only if it
// is a real directory.
core::Result<void> Extractor::applyDirectoryMetadata(const std::string& path, const TarHeader& h) {
  const std::string what = asRoot_ ? "set ownership " + path : "set permissions " + path;
  auto parentFd = parentDir(dirOf(path), false, 0);
  if (!parentFd) return core::wrap(what, parentFd.error());
  Fd fd(::openat(*parentFd, baseOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return core::wrap(what, core::lastErrno());
  return applyTarMetadata(fd.get(), path, h);
}

core::Result<void> Extractor::hardLink(const TarHeader& h, const std::string& path) {
  const std::string what = "archive hard link " + q(h.name);
  if (auto r = ensureNewTarget(path); !r) return core::wrap(what, r.error());
  auto target = safeJoin(root_, h.linkname);
  if (!target) return core::wrap(what, target.error());
  if (auto r = ensureNoSymlinkParents(root_, dirOf(*target)); !r) {
    return core::wrap(what + " has unsafe target", r.error());
  }
  // The target is examined through the descriptor the link is made from.
  auto targetDir =
      *target == root_ ? core::Result<Fd>(core::Error::fromErrno(EINVAL)) : openBelowRoot(dirOf(*target), false, 0);
  struct stat st {};
  if (!targetDir || ::fstatat(targetDir->get(), baseOf(*target).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return core::errorf("{} target {} is not an existing regular file", what, q(h.linkname));
  }
  const std::string linkError = "create hard link " + path;
  auto parentFd = parentDir(dirOf(path), false, 0);
  if (!parentFd) return core::wrap(linkError, parentFd.error());
  // Flags 0: a symbolic link as the old name would be linked itself, never
  // followed (and was refused above anyway).
  if (::linkat(targetDir->get(), baseOf(*target).c_str(), *parentFd, baseOf(path).c_str(), 0) != 0) {
    return core::wrap(linkError, core::lastErrno());
  }
  synced_.insert(dirOf(path));
  return core::ok();
}

core::Result<void> Extractor::symlink(const TarHeader& h, const std::string& path) {
  const std::string what = "archive symlink " + q(h.name);
  if (auto r = ensureNewTarget(path); !r) return core::wrap(what, r.error());
  if (auto r = safeLinkTarget(root_, path, h.linkname); !r) return core::wrap(what, r.error());
  auto parentFd = parentDir(dirOf(path), false, 0);
  if (!parentFd) return core::wrap("create symlink " + path, parentFd.error());
  const std::string base = baseOf(path);
  if (::symlinkat(h.linkname.c_str(), *parentFd, base.c_str()) != 0) {
    return core::wrap("create symlink " + path, core::lastErrno());
  }
  synced_.insert(dirOf(path));
  if (asRoot_) {
    auto owner = ownerOf(h);
    if (!owner) return core::wrap("set symlink ownership " + path, owner.error());
    if (::fchownat(*parentFd, base.c_str(), owner->first, owner->second, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::wrap("set symlink ownership " + path, core::lastErrno());
    }
  }
  return core::ok();
}

core::Result<void> Extractor::directory(const TarHeader& h, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::wrap("inspect directory " + path, core::pathError("lstat", path, errno));
    if (auto fd = parentDir(path, true, 0700); !fd) return core::wrap("mkdir " + path, fd.error());
  } else if (!S_ISDIR(st.st_mode)) {
    return core::errorf("archive directory {} collides with a non-directory", q(h.name));
  }
  pendingDirectoryMetadata_.push_back(PendingDirectory{path, h});
  synced_.insert(path);
  return core::ok();
}

core::Result<void> Extractor::syncDirectories() {
  for (const std::string& dir : synced_) {
    if (auto failed = pool_.failure()) return *failed;
    auto fd = fsutil::OpenDirBeneath(rootFd_.get(), relativePath(root_, dir));
    if (!fd) return core::wrap(fmt::format("open {} for sync", dir), core::Error::fromErrno(core::errnoOf(fd.error())));
    pool_.submit(std::move(*fd), dir, FlushPool::Kind::Directory);
  }
  return pool_.wait();
}

class FileReader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  core::Result<std::size_t> operator()(char* buf, std::size_t n) const {
    const ssize_t got = core::readSome(fd_, buf, n);
    if (got < 0) return core::pathError("read", path_, errno);
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

core::Result<void> ExtractTar(TarReader& reader, const std::string& dest, Limits limits, Ownership ownership) {
  std::string root;
  if (!dest.empty() && dest.front() == '/') {
    root = core::cleanPath(dest);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::wrap("resolve extraction root", core::lastErrno());
    root = core::joinPath(cwd, dest);
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return core::wrap("inspect extraction root", core::pathError("lstat", root, errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return core::errorf("extraction root must be a real directory: {}", root);
  }
  Fd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootFd.get() < 0) return core::wrap("inspect extraction root", core::pathError("open", root, errno));
  Extractor extractor(std::move(root), std::move(rootFd), limits, ownership);
  return extractor.run(reader);
}

core::Result<void> ExtractTarGzFile(const std::string& archivePath, const std::string& dest, Limits limits,
                                    Ownership ownership) {
  Fd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::wrap("open staged archive", core::pathError("open", archivePath, errno));
  auto gz = GzipReader::open(FileReader(fd.get(), archivePath));
  if (!gz) return core::wrap("open gzip stream", gz.error());
  TarReader tar([g = gz->get()](char* buf, std::size_t n) { return g->read(buf, n); });
  if (auto r = ExtractTar(tar, dest, limits, ownership); !r) return core::wrap("extract verified archive", r.error());
  return core::ok();
}

core::Result<void> DownloadAndExtractTarGz(const std::string& url, std::string_view expectedSHA256,
                                           const std::string& dest, Limits limits) {
  auto staged = DownloadAndVerify(url, expectedSHA256, dest, limits);
  if (!staged) return staged.error();
  auto extracted = ExtractTarGzFile(staged->path, dest, limits);
  staged->cleanup();
  return extracted;
}

}  // namespace veskarine::extract
