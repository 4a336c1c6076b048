// Mounting brokered partitions for minions.
//
// Minions never mount anything themselves; the agent mounts a partition
// for them, below the caller's base directory (a deployment's runtime
// directory, or a temporary directory during uninstall), always with
// nosuid, nodev and noexec, so nothing on a stick a user plugs in can
// become a set-uid program, a device node or an executable of the node.
// Only a partition that nothing has mounted — this agent included — can be
// brokered: the node's own system storage and file systems it cannot read
// are refused.
//
// One process-wide lock, the mount lock, is held from the check that a
// device is not mounted until its mount is in place, and while a mount is
// undone, so two deployments asking for the same device cannot both get
// it.
#pragma once

#include <functional>
#include <string>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/discovery/disks.hpp"

namespace veskarine::broker {

// One mount made by the broker.
struct MountResult {
  std::string Root;               // the mount point, absolute
  std::function<void()> cleanup;  // undoes the mount; may be empty

  // Runs the clean-up once (a second call does nothing, so a later mount
  // at the same place is never undone by a stale owner).
  void Unmount();
};

// The options of a read-only mount: "ro,nosuid,nodev,noexec", and
// ",noload" for the ext family so that no journal is replayed.
std::string readOnlyOptions(const std::string& filesystem);
inline constexpr const char* kReadWriteOptions = "rw,nosuid,nodev,noexec";

// "vol-" and the last path element of the device: vol-sdb1 for /dev/sdb1.
std::string mountPointName(const std::string& device);

// The discovered partition at exactly this device path, if it may be
// mounted. Errors: "enumerate partitions: %w", "device %q is not present
// on this node", "device %q is Veskarine system storage and cannot be
// mounted", "device %q has an unsupported or unrecognized filesystem",
// "device %q is already mounted at %s and cannot be brokered".
core::Result<discovery::Partition> resolveMountableDevice(cmdrunner::Runner& runner, const std::string& device);

// Mounts the partition at base/vol-<name> (created 0700 with its missing
// parents) with these options. The base may be a minion's, so the mount
// point is opened beneath it without following a link and mount is run on
// that descriptor ("mount --no-canonicalize -o <options> <device>
// /proc/<pid>/fd/<n>"): a link planted as vol-<name> is refused, and one
// swapped in later cannot lead the mount elsewhere. The mount point is
// made root's (0700) first, so it can be moved only within the base, and
// a mount whose directory was moved away from its name meanwhile is
// undone. Errors:
// "create mount point: %w", "mount failed: %s" with mount's trimmed
// output (the mount point is removed again), "mount failed: mount point %s
// was replaced while mounting". The clean-up runs umount on the mount
// point once it has found this mount there, and removes the mount point
// through the base's descriptor, ignoring both outcomes; it uses runner,
// which must outlive the result.
core::Result<MountResult> mountAt(cmdrunner::Runner& runner, const discovery::Partition& partition,
                                  const std::string& base, const std::string& options);

// Resolve and mount under the mount lock; errors of resolveMountableDevice
// and mountAt unchanged.
core::Result<MountResult> MountReadOnly(cmdrunner::Runner& runner, const std::string& device, const std::string& base);
core::Result<MountResult> MountReadWrite(cmdrunner::Runner& runner, const std::string& device, const std::string& base);

// What a failed command printed, recovered from the runner's error text
// ("<command line>: <cause>: <output>"); the whole message when it has
// another shape.
std::string commandOutput(const core::Error& err, const std::string& name, const std::vector<std::string>& args);

}  // namespace veskarine::broker
