/*
 * Packs a directory tree into a compressed tar package, holding it to the limits the node applies
 * when it unpacks. Build resolves the source directory, refuses an output inside it, checks the
 * manifest, and has TreeWalker list the entries before anything is written. writePackage then
 * streams that list into a temporary file, which is renamed to the output only once it is complete
 * and within the size limit. Listing and copying are separate passes over the tree, so copyContent
 * compares each regular file with the size recorded in the first pass.
 */
#include "tools/vespack/lib/build.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/extract.hpp"
#include "internal/minion/manifest.hpp"

namespace veskarine::vespack {

namespace {

// The node's extraction limits, derived from its package limit the way the
// store derives them.
struct NodeLimits {
  // Compared with the compressed size, which is known only after writing; the other two limits are
  // enforced during the walk.
  std::uint64_t maxPackageBytes;
  std::uint64_t maxContentBytes;
  std::size_t maxEntries;
};

NodeLimits nodeLimits() {
  const auto maxPackage = static_cast<std::uint64_t>(minion::DefaultPolicy().MaxPackageBytes);
  // A policy limit of 10 MiB, for example, would allow 40 MiB of unpacked content.
  return {maxPackage, 4 * maxPackage, 100000};
}

using core::Fd;

core::Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return core::pathError("resolve", p, errno);
  return std::string(buf);
}

// Works on the text alone: "p.tgz" gives ".", "/p.tgz" gives "/" and "out/p.tgz" gives "out". The
// result is never empty, so it can be resolved and have a file name appended.
std::string dirOf(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// walk and add call each other to go down the tree depth first, collecting into entries_ and
// content_, so both limits cover the whole tree and not one directory. The first error ends the
// walk. Call walk("") once, then take, which moves the list out.
class TreeWalker {
 public:
  TreeWalker(std::string root, std::string shown) : root_(std::move(root)), shown_(std::move(shown)) {}

  core::Result<void> walk(const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    auto names = list(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (auto r = add(childRel); !r) return r;
    }
    return core::ok();
  }

  std::vector<TarEntry> take() { return std::move(entries_); }

 private:
  // Messages built with this show the path as the caller gave it, while system calls use the
  // resolved root_.
  std::string shown(const std::string& rel) const { return core::joinPath(shown_, rel); }

  core::Result<std::vector<std::string>> list(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return core::pathError("open directory", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* de = ::readdir(d)) {
      const std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return core::pathError("read directory", dir, err);
    // readdir promises no order; sorting makes the entry order depend on the names alone.
    std::sort(names.begin(), names.end());
    return names;
  }

  core::Result<void> add(const std::string& rel) {
    const std::string full = root_ + "/" + rel;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is recorded as a link and never
    // descended into, which also rules out link cycles.
    if (::lstat(full.c_str(), &st) != 0) return core::pathError("lstat", shown(rel), errno);
    if (auto r = extract::safeJoin(root_, rel); !r) {
      return core::errorf("{}: the node would refuse this name: {}", shown(rel), r.error().message());
    }

    TarEntry e;
    e.path = rel;
    // Keeps only the permission bits: a setuid file of mode 04755 is packaged as 0755.
    e.mode = st.st_mode & 0777;
    if (S_ISREG(st.st_mode)) {
      e.type = TarEntry::Type::Regular;
      e.size = static_cast<std::uint64_t>(st.st_size);
      content_ += e.size;
      if (content_ > limits_.maxContentBytes) {
        return core::errorf("the package content exceeds {} bytes, the most the node unpacks", limits_.maxContentBytes);
      }
    } else if (S_ISDIR(st.st_mode)) {
      e.type = TarEntry::Type::Directory;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = TarEntry::Type::Symlink;
      auto target = readLink(full, rel);
      if (!target) return target.error();
      e.linkTarget = std::move(*target);
      if (auto r = extract::safeLinkTarget(root_, full, e.linkTarget); !r) {
        return core::errorf("{}: {}", shown(rel), r.error().message());
      }
    } else {
      return core::errorf("{}: {} cannot be packaged; only regular files, directories and symbolic links can",
                          shown(rel), kindOf(st.st_mode));
    }

    entries_.push_back(std::move(e));
    // Checked after the push, so exactly maxEntries entries pass and the next one fails.
    // Directories and links count too.
    if (entries_.size() > limits_.maxEntries) {
      return core::errorf("the package would have more than {} entries, the most the node accepts", limits_.maxEntries);
    }
    // The directory's own entry is already in the list, so it precedes its content in the archive.
    if (S_ISDIR(st.st_mode)) return walk(rel);
    return core::ok();
  }

  core::Result<std::string> readLink(const std::string& full, const std::string& rel) {
    std::string buf(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
      if (n < 0) return core::pathError("readlink", shown(rel), errno);
      // readlink cuts a long target silently, so a completely filled buffer may hold only part of
      // it. A target of exactly 256 bytes is therefore read again with 512.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  std::string root_, shown_;
  NodeLimits limits_ = nodeLimits();
  std::vector<TarEntry> entries_;
  std::uint64_t content_ = 0;
};

// The manifest check of the node's installation, with dir as the package
// root. The manifest must be a file of its own: a link would be validated
// through its target here but packaged as a link.
core::Result<void> validateManifest(const std::string& dir) {
  const std::string path = core::joinPath(dir, "manifest.json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::errorf("{} has no manifest.json", dir);
    return core::pathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return core::errorf("{} must be a regular file", path);
  auto text = core::readFile(path);
  if (!text) return text.error();
  auto m = minion::ParseManifest(*text);
  if (!m) return core::wrap(path, m.error());
  if (auto r = minion::Validate(*m, minion::DefaultPolicy(), dir); !r) return core::wrap(path, r.error());
  return core::ok();
}

core::Result<void> copyContent(TarGzWriter& w, const std::string& root, const TarEntry& e, std::vector<char>& buf) {
  const std::string full = root + "/" + e.path;
  // O_NOFOLLOW makes the open fail if the file has been replaced by a symbolic link since the
  // walk.
  Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return core::pathError("open", full, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::pathError("stat", full, errno);
  const auto changed = [&] { return core::errorf("{} changed while the package was being built", full); };
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) return changed();

  // With 10 bytes left the loop asks for 11: a read of 10 brings left to 0, and the next asks for
  // 1 and must get end of file. An empty file takes just that last step.
  std::uint64_t left = e.size;
  for (;;) {
    // One byte more than the rest, so a file that grew is noticed.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left + 1));
    const ssize_t n = core::readSome(fd.get(), buf.data(), want);
    if (n < 0) return core::pathError("read", full, errno);
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > left) return changed();
    left -= static_cast<std::uint64_t>(n);
    if (auto r = w.content(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
  }
  // The file ended early, with fewer bytes than the size its entry was begun with.
  if (left != 0) return changed();
  return core::ok();
}

core::Result<BuildResult> writePackage(const std::string& root, const std::vector<TarEntry>& entries, int fd) {
  auto w = TarGzWriter::create(fd);
  if (!w) return w.error();
  std::vector<char> buf(1 << 20);
  for (const TarEntry& e : entries) {
    if (auto r = (*w)->begin(e); !r) return r.error();
    if (e.type == TarEntry::Type::Regular) {
      if (auto r = copyContent(**w, root, e, buf); !r) return r.error();
    }
  }
  // The size and digest are taken only after finish has succeeded.
  if (auto r = (*w)->finish(); !r) return r.error();
  BuildResult res;
  res.bytes = (*w)->compressedBytes();
  res.digest = (*w)->hexDigest();
  res.entries = entries.size();
  return res;
}

}  // namespace

core::Result<std::vector<TarEntry>> collectTree(const std::string& dir) {
  auto root = realPath(dir);
  if (!root) return root.error();
  TreeWalker walker(*root, dir);
  if (auto r = walker.walk(""); !r) return r.error();
  return walker.take();
}

core::Result<BuildResult> Build(const std::string& dir, const std::string& output) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::pathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::errorf("{} is not a directory", dir);
  auto root = realPath(dir);
  if (!root) return root.error();

  // Inside the tree, the package (or its temporary file) would end up in
  // itself.
  const std::string outDir = dirOf(output);
  // The output's directory must already exist; the output itself need not.
  auto realOutDir = realPath(outDir);
  if (!realOutDir) return realOutDir.error();
  // The added slash keeps /a/pkg-out from counting as inside /a/pkg. A root of "/" already ends in
  // one.
  if (*realOutDir == *root || realOutDir->starts_with(*root == "/" ? "/" : *root + "/")) {
    return core::errorf("the package {} may not be written inside the directory it packages", output);
  }

  if (auto r = validateManifest(dir); !r) return r.error();
  auto entries = collectTree(dir);
  if (!entries) return entries.error();

  // Placed beside the output so that the rename stays within one directory and replaces an
  // existing package in a single step.
  const std::string tmp = outDir + "/.vespack-" + core::hexEncode(core::randomBytes(8)) + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return core::pathError("create", tmp, errno);
  // Every failure from here on goes through this, so no temporary file is left behind.
  const auto discard = [&](core::Error err) -> core::Result<BuildResult> {
    ::unlink(tmp.c_str());
    return err;
  };

  auto res = writePackage(*root, *entries, fd.get());
  if (!res) return discard(res.error());
  const NodeLimits limits = nodeLimits();
  if (res->bytes > limits.maxPackageBytes) {
    return discard(core::errorf("the package is {} bytes, more than the {} bytes the node accepts", res->bytes,
                                limits.maxPackageBytes));
  }
  // Synced before the rename, so the final name does not appear before the data has reached the
  // disk.
  if (::fsync(fd.get()) != 0) return discard(core::pathError("sync", tmp, errno));
  if (const int err = fd.close(); err != 0) return discard(core::pathError("close", tmp, err));
  if (::rename(tmp.c_str(), output.c_str()) != 0) return discard(core::pathError("rename", output, errno));
  return res;
}

}  // namespace veskarine::vespack
