/*
 * Lists the unmounted volumes that can be offered as storage, turns a location id back into a
 * device path, and creates or removes a deployment's directories on a volume. An id made by
 * ManagedVolumeLocations is resolved by DeviceForLocation, which lists the partitions again, as
 * nothing is remembered between calls. Once the volume is mounted, its root is handed to
 * ProvisionSubdirectory or RemoveDeploymentDirectory. Both open that root once and work down from
 * the descriptor, so a later change to the path above it does not redirect them.
 */
#include "internal/broker/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/fsutil/removeall.hpp"

namespace veskarine::broker {
namespace {

constexpr std::string_view kVolumePrefix = "volume:";
// The limit is also spelled out in ValidatePurpose's error text, so change both together.
constexpr std::size_t kMaxPurpose = 32;

// Drops only the leading "/dev/", so "/dev/mapper/data" becomes "mapper/data" and
// DeviceForLocation can rebuild the full path by putting "/dev/" back.
std::string deviceName(const std::string& device) {
  return device.starts_with("/dev/") ? device.substr(5) : device;
}

constexpr std::string_view kMinionsRel = ".kelvariondm/minions";
constexpr const char* kEscapes = "provisioned path escapes its mount root";

// ".kelvariondm/minions/<deployment>", relative to a mount root.
std::string deploymentRel(const std::string& deploymentID) {
  return core::joinPath(std::string(kMinionsRel), deploymentID);
}

// Gives the full path for messages and for RemoveAllAt; the lookups themselves use the relative
// part beneath a descriptor.
std::string deploymentDir(const std::string& mountRoot, const std::string& deploymentID) {
  return core::joinPath(mountRoot, deploymentRel(deploymentID));
}

// Whether a lookup beneath the mount root failed because the path would
// have left it: a link on the way (none is entered), ".." above the root,
// or another mount.
bool leftTheRoot(const core::Error& err) {
  const int e = core::errnoOf(err);
  return e == ELOOP || e == EXDEV;
}

core::Result<std::string> absolute(const std::string& path) {
  if (path.starts_with("/")) return core::cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return core::wrap("getwd", core::lastErrno());
  return core::joinPath(cwd, path);
}

// Follows every link, so each element of the path must exist. With a null buffer realpath
// allocates the result, which is copied and then freed here.
core::Result<std::string> resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return core::pathError("realpath", path, errno);
  std::string out(real);
  std::free(real);
  return out;
}

bool isAlnumLower(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

core::json::Value Location::toJSON() const {
  core::json::Object o;
  o["id"] = ID;
  o["label"] = Label;
  o["kind"] = core::nameOf(kLocationKindNames, Kind);
  o["writable"] = Writable;
  o["available"] = Available;
  o["freeBytes"] = FreeBytes;
  o["recommended"] = Recommended;
  return o;
}

core::Result<std::vector<Location>> ManagedVolumeLocations(cmdrunner::Runner& runner) {
  auto partitions = discovery::ListPartitions(runner);
  if (!partitions) return core::wrap("enumerate partitions", partitions.error());
  auto disks = discovery::ListDisks(runner);
  // A failed disk listing fails the whole call, since without it partitions of the boot medium
  // could not be told apart and left out.
  if (!disks) return core::wrap("enumerate disks", disks.error());
  std::set<std::string> bootMedia;
  for (const discovery::Disk& d : *disks) {
    if (d.IsBootMedium) bootMedia.insert(d.Device);
  }
  std::vector<Location> out;
  for (const discovery::Partition& p : *partitions) {
    // Besides the conditions resolveMountableDevice checks before a mount, this leaves out
    // partitions whose parent disk is a boot medium. With nothing left the result is an empty
    // list, not an error.
    if (p.Protected || !p.Browsable || !p.Mountpoint.empty() || bootMedia.contains(p.Parent)) continue;
    Location l;
    l.ID = std::string(kVolumePrefix) + deviceName(p.Device);
    // An unlabelled ext4 partition is shown as "EXT4 volume".
    l.Label = p.Label.empty() ? core::toUpper(p.Filesystem) + " volume" : p.Label;
    l.Kind = LocationKind::ManagedVolume;
    l.Writable = true;
    l.Available = true;
    // This is the size of the whole partition: nothing is mounted here, so the space its files
    // take is not measured.
    l.FreeBytes = p.SizeBytes;
    l.Recommended = true;
    out.push_back(std::move(l));
  }
  return out;
}

core::Result<std::string> DeviceForLocation(cmdrunner::Runner& runner, const std::string& locationID) {
  if (!locationID.starts_with(kVolumePrefix)) {
    return core::errorf("unknown or unavailable storage location {}", core::quote(locationID));
  }
  // The id must match an entry of a fresh listing, so a volume unplugged or mounted since it was
  // offered is refused. For "volume:sdb1" the seven characters of the prefix are cut and
  // "/dev/sdb1" is returned.
  auto locations = ManagedVolumeLocations(runner);
  if (!locations) return locations.error();
  for (const Location& l : *locations) {
    if (l.ID == locationID) return "/dev/" + locationID.substr(kVolumePrefix.size());
  }
  return core::errorf("storage location {} is not currently available", core::quote(locationID));
}

core::Result<void> ValidatePurpose(std::string_view purpose) {
  // ^[a-z0-9]+(-[a-z0-9]+)*$: no hyphen first, last or next to another.
  bool valid = !purpose.empty() && purpose.size() <= kMaxPurpose && purpose.front() != '-' && purpose.back() != '-';
  // Reading purpose[i - 1] is in range because a leading hyphen was already refused, so i is at
  // least 1 at any hyphen. "a--b" fails at i = 2. What passes holds no slash or dot, so it is a
  // single directory name.
  for (std::size_t i = 0; valid && i < purpose.size(); ++i) {
    const char c = purpose[i];
    valid = isAlnumLower(c) || (c == '-' && purpose[i - 1] != '-');
  }
  if (valid) return core::ok();
  return core::errorf("invalid purpose {}: must be 1-32 lowercase alphanumeric segments separated by hyphens",
                      core::quote(purpose));
}

core::Result<std::string> ProvisionSubdirectory(const std::string& mountRoot, const std::string& deploymentID, int uid,
                                                const std::string& purpose) {
  // The arguments are checked before anything is created. A failure further down leaves the
  // directories made so far in place, and a repeated call reuses them.
  if (auto valid = ValidatePurpose(purpose); !valid) return valid.error();
  if (deploymentID.empty()) return core::Error("missing deployment id");
  auto root = absolute(mountRoot);
  if (!root) return core::wrap("resolve mount root", root.error());
  auto rootFd = fsutil::OpenRoot(*root);
  if (!rootFd) return core::wrap("resolve mount root", rootFd.error());

  // Every level is entered beneath the volume's root, never through a link
  // and never into another mount, and the purpose directory is then made,
  // examined and handed over through the descriptor of the level above it:
  // whatever the tree's names lead to while this runs, what is acted on
  // is on the volume.
  const std::string rel = deploymentRel(deploymentID);
  // These upper levels are made 0755 so that the deployment's user can pass through them to its
  // own 0700 directory.
  auto dir = fsutil::MkdirAllBeneath(rootFd->get(), rel, 0755, true);
  if (!dir) {
    if (leftTheRoot(dir.error())) return core::Error(kEscapes);
    return core::wrap("create deployment directory", dir.error());
  }

  const std::string path = core::joinPath(core::joinPath(*root, rel), purpose);
  const fsutil::BeneathOptions plain{.links = fsutil::Links::None, .noMounts = true};
  auto purposeFd = fsutil::OpenDirBeneath(dir->get(), purpose, plain);
  // Opening comes first, so an existing directory is reused with its mode unchanged. If another
  // process creates the name between the open and the mkdir, EEXIST is accepted and the second
  // open decides whether it is a plain directory.
  if (!purposeFd && core::errnoOf(purposeFd.error()) == ENOENT) {
    const int rc = core::retryEintr([&] { return ::mkdirat(dir->get(), purpose.c_str(), 0700); });
    if (rc != 0 && errno != EEXIST) {
      return core::wrap("create purpose directory", core::pathError("mkdir", path, errno));
    }
    purposeFd = fsutil::OpenDirBeneath(dir->get(), purpose, plain);
  }
  if (!purposeFd) {
    const int err = core::errnoOf(purposeFd.error());
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
      return core::errorf("provisioned path {} is not a plain directory", core::quote(path));
    }
    return core::wrap("stat purpose directory", core::pathError("lstat", path, err));
  }

  // Runs on every call, also for a directory that already existed, and uses uid as the group too.
  // Only the directory itself changes owner, not what is in it.
  if (core::retryEintr([&] { return ::fchown(purposeFd->get(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)); }) !=
      0)
    return core::wrap("chown purpose directory", core::pathError("chown", path, errno));
  return path;
}

// Can be repeated: a missing root, holder directory or deployment directory counts as success. The
// shared holder directory stays, as other deployments may have theirs in it.
core::Result<void> RemoveDeploymentDirectory(const std::string& mountRoot, const std::string& deploymentID) {
  auto root = absolute(mountRoot);
  if (!root) return core::wrap("resolve mount root", root.error());
  auto rootFd = fsutil::OpenRoot(*root);
  if (!rootFd) {
    // No volume there: nothing of the deployment on it either.
    if (core::errnoOf(rootFd.error()) == ENOENT) return core::ok();
    return core::wrap("resolve mount root", rootFd.error());
  }
  // The directory that holds the deployment's is entered as the
  // provisioning does, and the deployment's own is removed through it.
  auto holder = fsutil::OpenDirBeneath(rootFd->get(), kMinionsRel, {.links = fsutil::Links::None, .noMounts = true});
  if (!holder) {
    if (core::errnoOf(holder.error()) == ENOENT) return core::ok();
    if (leftTheRoot(holder.error())) return core::Error(kEscapes);
    return core::wrap("resolve provisioned path", holder.error());
  }
  struct stat st {};
  // Examines the entry itself rather than a link's target, which the link check below depends on.
  // An empty id gives ENOENT here and so removes nothing.
  if (::fstatat(holder->get(), deploymentID.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::ok();
    return core::wrap("resolve provisioned path", core::pathError("lstat", deploymentDir(*root, deploymentID), errno));
  }
  // A link is never followed, nor removed in the deployment's name.
  if (S_ISLNK(st.st_mode)) return core::Error(kEscapes);
  return fsutil::RemoveAllAt(holder->get(), deploymentID, deploymentDir(*root, deploymentID));
}

// Compares both paths with their links resolved, so both must exist; the root itself counts as
// contained.
core::Result<void> verifyContained(const std::string& root, const std::string& path) {
  auto realRoot = resolved(root);
  if (!realRoot) return core::wrap("resolve mount root", realRoot.error());
  auto realPath = resolved(path);
  if (!realPath) return core::wrap("resolve provisioned path", realPath.error());
  const std::string& r = *realRoot;
  const std::string& p = *realPath;
  // The slash test keeps siblings out: with root "/mnt/a", "/mnt/a/x" passes, but "/mnt/ab" has
  // 'b' at index 6 and is refused. Root "/" needs its own case because it already ends in the
  // slash.
  if (p == r || r == "/" || (p.starts_with(r) && p[r.size()] == '/')) return core::ok();
  return core::Error("provisioned path escapes its mount root");
}

}  // namespace veskarine::broker
