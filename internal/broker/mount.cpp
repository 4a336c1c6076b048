#include "internal/broker/mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <utility>

#include "internal/core/fd.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/fsutil/dirs.hpp"

namespace veskarine::broker {
namespace {

core::Mutex& mountLock() {
  static core::Mutex mu;
  return mu;
}

std::string lastElement(const std::string& path) {
  const std::string clean = core::cleanPath(path);
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The mount point's name in the base, opened never through a link and,
// unless asked, never into a mount already there.
core::Result<core::Fd> openMountPoint(int baseFd, const std::string& name, bool crossMount) {
  return fsutil::OpenBeneath(baseFd, name, O_RDONLY | O_DIRECTORY,
                             {.links = fsutil::Links::None, .noMounts = !crossMount});
}

// The mount the name leads to now, if it is the root of one on the device:
// its mount id.
std::optional<std::uint64_t> mountOf(int baseFd, const std::string& name, dev_t device) {
  auto fd = openMountPoint(baseFd, name, true);
  if (!fd) return std::nullopt;
  struct statx stx {};
  if (::statx(fd->get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 || (stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != device) return std::nullopt;
  return stx.stx_mnt_id;
}

// The device number of a block device node.
std::optional<dev_t> deviceNumber(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

// A name of the directory fd as the mount program, a child of this
// process, can use it.
std::string descriptorPath(int fd) {
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

core::Result<MountResult> mountLocked(cmdrunner::Runner& runner, const std::string& device, const std::string& base,
                                      bool readOnly) {
  core::MutexLock lock(mountLock());
  auto partition = resolveMountableDevice(runner, device);
  if (!partition) return partition.error();
  const std::string options = readOnly ? readOnlyOptions(partition->Filesystem) : kReadWriteOptions;
  return mountAt(runner, *partition, base, options);
}

}  // namespace

void MountResult::Unmount() {
  if (!cleanup) return;
  auto undo = std::exchange(cleanup, nullptr);
  undo();
}

std::string readOnlyOptions(const std::string& filesystem) {
  std::string options = "ro,nosuid,nodev,noexec";
  if (filesystem.starts_with("ext")) options += ",noload";
  return options;
}

std::string mountPointName(const std::string& device) {
  return "vol-" + lastElement(device);
}

core::Result<discovery::Partition> resolveMountableDevice(cmdrunner::Runner& runner, const std::string& device) {
  auto partitions = discovery::ListPartitions(runner);
  if (!partitions) return core::wrap("enumerate partitions", partitions.error());
  for (const discovery::Partition& p : *partitions) {
    if (p.Device != device) continue;
    if (p.Protected) {
      return core::errorf("device {} is Veskarine system storage and cannot be mounted", core::quote(device));
    }
    if (!p.Browsable)
      return core::errorf("device {} has an unsupported or unrecognized filesystem", core::quote(device));
    if (!p.Mountpoint.empty()) {
      return core::errorf("device {} is already mounted at {} and cannot be brokered", core::quote(device),
                          p.Mountpoint);
    }
    return p;
  }
  return core::errorf("device {} is not present on this node", core::quote(device));
}

core::Result<MountResult> mountAt(cmdrunner::Runner& runner, const discovery::Partition& partition,
                                  const std::string& base, const std::string& options) {
  const std::string name = mountPointName(partition.Device);
  const std::string target = core::joinPath(base, name);
  if (auto made = fsutil::MkdirAll(base, 0700); !made) return core::wrap("create mount point", made.error());
  auto baseFd = fsutil::OpenRoot(base);
  if (!baseFd) return core::wrap("create mount point", baseFd.error());
  if (::mkdirat(baseFd->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::wrap("create mount point", core::pathError("mkdir", target, errno));
  }
  // The base is usually the minion's own runtime directory, so the minion
  // could have put a link there, or swap one in at any moment: mount
  // follows links, and would put the volume over whatever it points to.
  // So the mount point is opened here, without following a link, and the
  // mount program is given that descriptor (through /proc, with no
  // canonicalisation that would turn it back into a path): the volume
  // lands on this directory, wherever its name has gone meanwhile.
  auto point = openMountPoint(baseFd->get(), name, false);
  if (!point) {
    const int err = core::errnoOf(point.error());
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
      return core::wrap("create mount point", core::pathError("mkdir", target, EEXIST));
    }
    return core::wrap("create mount point", point.error());
  }
  // The directory is root's, 0700, even one found there: the minion can
  // then rename it within the base only (moving a directory to another
  // one needs write access to it). A rename under way holds the base's
  // directory lock until it is done, and a rename of the name onto itself
  // (which changes nothing) waits for that lock: so once it returns, no
  // rename begun with other rights is still running.
  if (::fchown(point->get(), 0, 0) != 0 || ::fchmod(point->get(), 0700) != 0) {
    return core::wrap("create mount point", core::pathError("chown", target, errno));
  }
  const auto settle = [&] { (void)::renameat(baseFd->get(), name.c_str(), baseFd->get(), name.c_str()); };
  settle();
  const std::string via = descriptorPath(point->get());
  const std::vector<std::string> args{"--no-canonicalize", "-o", options, partition.Device, via};
  auto mounted = runner.Output("mount", args);
  point->reset();
  if (!mounted) {
    ::unlinkat(baseFd->get(), name.c_str(), AT_REMOVEDIR);
    return core::Error::withCause(
        "mount failed: " + replaceAll(commandOutput(mounted.error(), "mount", args), via, target), mounted.error());
  }
  // The directory may have been moved away and its name given to a link
  // before the mount: then the volume sits on the moved directory, not
  // where it is answered to be. A mount point cannot be renamed, but a
  // rename already under way when the mount arrived still completes: once
  // that is over (settle), the mount stays where it is now, somewhere in
  // the base. It is the device's only mount (nothing had it mounted and
  // the mount lock is held), so unmounting the device undoes it.
  settle();
  const auto device = deviceNumber(partition.Device);
  const auto mountID = device ? mountOf(baseFd->get(), name, *device) : std::nullopt;
  if (!mountID) {
    (void)runner.Run("umount", {partition.Device});
    return core::errorf("mount failed: mount point {} was replaced while mounting", target);
  }
  MountResult result;
  result.Root = target;
  result.cleanup = [&runner, base, name, target, device = *device, id = *mountID] {
    core::MutexLock lock(mountLock());
    auto dir = fsutil::OpenRoot(base);
    if (!dir) return;
    // The umount program is given the path: a descriptor held open on the
    // mount would keep it busy. The path is checked first to still be this
    // mount, and cannot change after that: a mount point cannot be renamed
    // or removed by anyone but root. If the unmount fails the mount stays,
    // and so does its mount point (removing a busy mount point fails too).
    if (mountOf(dir->get(), name, device) == id) (void)runner.Run("umount", {target});
    ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
  };
  return result;
}

core::Result<MountResult> MountReadOnly(cmdrunner::Runner& runner, const std::string& device, const std::string& base) {
  return mountLocked(runner, device, base, true);
}

core::Result<MountResult> MountReadWrite(cmdrunner::Runner& runner, const std::string& device,
                                         const std::string& base) {
  return mountLocked(runner, device, base, false);
}

std::string commandOutput(const core::Error& err, const std::string& name, const std::vector<std::string>& args) {
  std::string_view text = err.message();
  const std::string prefix = args.empty() ? name + ": " : name + " " + core::join(args, " ") + ": ";
  if (!text.starts_with(prefix) || err.cause() == nullptr) return std::string(core::trimSpace(text));
  text.remove_prefix(prefix.size());
  const std::string& cause = err.cause()->message();
  if (text == cause) return "";
  if (text.starts_with(cause + ": ")) text.remove_prefix(cause.size() + 2);
  return std::string(core::trimSpace(text));
}

}  // namespace veskarine::broker
