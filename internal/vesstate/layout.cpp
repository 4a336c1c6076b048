// The state tree on the mounted persistent partition.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::vesstate {
namespace {

struct layoutDir {
  const char* name;
  mode_t mode;
};

// In creation order; the private directories hold the identity, the
// controllers' secrets, deployment records and the audit log.
constexpr layoutDir kLayout[] = {
    {"agent", 0700},
    {"agent/controllers", 0700},
    {"minions", 0755},
    {"minions/packages", 0755},
    {"minions/deployments", 0700},
    {"minions/data", 0755},
    {"audit", 0700},
    {"recovery", 0700},
};

constexpr const char* kVersionMarker = ".vesstate-version";

}  // namespace

core::Result<void> InitLayout(const std::string& mountPoint) {
  for (const layoutDir& d : kLayout) {
    const std::string path = core::joinPath(mountPoint, d.name);
    if (auto made = fsutil::MkdirAll(path, d.mode); !made) return core::wrapf(made.error(), "create {}", d.name);
    // The creation mode passed through the umask: set it exactly.
    if (::chmod(path.c_str(), d.mode) != 0) {
      return core::wrapf(core::lastErrno(), "set permissions on {}", d.name);
    }
  }
  // Written last, so the marker exists only once every directory has been created and given its
  // mode. A run that stops earlier leaves IsInitialized false, and finish() then calls InitLayout
  // again.
  if (auto w = fsutil::WriteAtomic(core::joinPath(mountPoint, kVersionMarker), "1\n", 0600); !w) {
    return core::wrap("write version marker", w.error());
  }
  return core::ok();
}

// Only the marker's presence counts, not its content. Any lstat failure reads as uninitialized:
// finish() then builds the tree, while mountExisting() refuses the partition.
bool IsInitialized(const std::string& mountPoint) {
  struct stat st {};
  return ::lstat(core::joinPath(mountPoint, kVersionMarker).c_str(), &st) == 0;
}

// Resets the modes of the kLayout directories themselves, not of what they contain. The first
// error other than a missing directory ends the loop, leaving later entries as they were.
core::Result<void> FixupPermissions(const std::string& mountPoint) {
  for (const layoutDir& d : kLayout) {
    const std::string path = core::joinPath(mountPoint, d.name);
    if (::chmod(path.c_str(), d.mode) != 0) {
      // A missing directory is skipped, not recreated, so success does not prove the tree
      // complete.
      if (errno == ENOENT) continue;
      return core::wrapf(core::lastErrno(), "set permissions on {}", d.name);
    }
  }
  return core::ok();
}

core::Result<Usage> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return core::pathError("statfs", path, errno);
  // f_bavail leaves out blocks reserved for root. Both counts are in f_frsize units: 1000 blocks
  // of 4096 give 4096000 bytes.
  return Usage{.FreeBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
               .CapacityBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

// With paths.dev "/tmp/dev", "/dev/loop0" becomes "/tmp/dev/loop0"; a name without the "/dev/"
// prefix is returned unchanged.
std::string deviceNode(const core::HostPaths& paths, const std::string& device) {
  constexpr std::string_view kDev = "/dev/";
  if (!device.starts_with(kDev)) return device;
  return core::joinPath(paths.dev, std::string_view(device).substr(kDev.size()));
}

std::string formatBytes(std::uint64_t bytes) {
  return core::formatBytes(bytes);
}

}  // namespace veskarine::vesstate
