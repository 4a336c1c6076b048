#include "internal/broker/mount.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <mutex>
#include <utility>

#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/discovery/mounts.hpp"
#include "internal/fsutil/dirs.hpp"

namespace veskarine::broker {
namespace {

std::mutex& mountLock() {
  static std::mutex mu;
  return mu;
}

std::string lastElement(const std::string& path) {
  const std::string clean = core::cleanPath(path);
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool plainDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the mount table lists target's mount (by the resolved path of
// its base, which the mount table shows) and target is still a directory.
bool mountedAt(const std::string& base, const std::string& target) {
  char* real = ::realpath(base.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string resolved = core::joinPath(real, lastElement(target));
  std::free(real);
  auto listed = discovery::IsMountPoint(resolved);
  return listed.ok() && *listed && plainDirectory(resolved);
}

core::Result<MountResult> mountLocked(cmdrunner::Runner& runner, const std::string& device, const std::string& base,
                                      bool readOnly) {
  std::lock_guard lock(mountLock());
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

std::string mountPointName(const std::string& device) { return "vol-" + lastElement(device); }

core::Result<discovery::Partition> resolveMountableDevice(cmdrunner::Runner& runner, const std::string& device) {
  auto partitions = discovery::ListPartitions(runner);
  if (!partitions) return core::wrap("enumerate partitions", partitions.error());
  for (const discovery::Partition& p : *partitions) {
    if (p.Device != device) continue;
    if (p.Protected) {
      return core::errorf("device {} is Veskarine system storage and cannot be mounted", core::quote(device));
    }
    if (!p.Browsable) return core::errorf("device {} has an unsupported or unrecognized filesystem", core::quote(device));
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
  const std::string target = core::joinPath(base, mountPointName(partition.Device));
  if (auto made = fsutil::MkdirAll(target, 0700); !made) return core::wrap("create mount point", made.error());
  // The base directory is usually the minion's own runtime directory, so
  // the minion could have put a link there: mount follows links, and would
  // put the volume over whatever it points to.
  if (!plainDirectory(target)) return core::wrap("create mount point", core::pathError("mkdir", target, EEXIST));
  const std::vector<std::string> args{"-o", options, partition.Device, target};
  if (auto mounted = runner.Output("mount", args); !mounted) {
    ::rmdir(target.c_str());
    return core::Error::withCause("mount failed: " + commandOutput(mounted.error(), "mount", args), mounted.error());
  }
  // The same, swapped in while mount ran: then the volume went elsewhere.
  // It is the device's only mount (nothing had it mounted and the mount
  // lock is held), so unmounting the device undoes it.
  if (!mountedAt(base, target)) {
    (void)runner.Run("umount", {partition.Device});
    return core::errorf("mount failed: mount point {} was replaced while mounting", target);
  }
  MountResult result;
  result.Root = target;
  result.cleanup = [&runner, target] {
    std::lock_guard lock(mountLock());
    // If the unmount fails the mount stays, and so does its mount point
    // (rmdir of a busy mount point fails too).
    (void)runner.Run("umount", {target});
    ::rmdir(target.c_str());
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
