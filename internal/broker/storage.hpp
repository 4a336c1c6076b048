// Storage locations offered to minions, and the directories made on them.
//
// A managed volume is a partition that nothing uses: browsable, not the
// node's own system storage, not mounted, not on the boot medium. A minion
// asks for a directory on one by location and purpose; the broker mounts
// the volume and makes
//
//   M/.kelvariondm/minions/<deployment>/<purpose>   (0700, the minion's uid)
//
// below the mount root M, every level above the purpose root's, 0755.
// The purpose directory belongs to the minion, so whatever it holds is the
// minion's to shape, and a volume may come with a tree that anyone can
// change. So the agent never checks a path and then uses it: it opens the
// mount root and reaches every level beneath that descriptor, never
// through a symbolic link and never into another mount, and acts on the
// descriptors it got (mkdirat, fchown, unlinkat); removals walk by
// descriptor without following links or entering other mounts.
//
// Nothing here takes the mount lock: listing and provisioning may run
// alongside mounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/names.hpp"

namespace veskarine::broker {

// What a location is, and its "kind" word.
enum class LocationKind { ManagedVolume, Vesstate };
inline constexpr core::Names<LocationKind> kLocationKindNames[] = {
    {LocationKind::ManagedVolume, "managed-volume"},
    {LocationKind::Vesstate, "vesstate"},
};

struct Location {
  std::string ID;     // "volume:sdb1", or "vesstate"
  std::string Label;  // the partition label, or e.g. "EXT4 volume"
  LocationKind Kind = LocationKind::ManagedVolume;
  bool Writable = true;
  bool Available = false;
  std::uint64_t FreeBytes = 0;  // a managed volume's size (it is not mounted)
  bool Recommended = false;

  // {"id","label","kind","writable","available","freeBytes","recommended"}
  core::json::Value toJSON() const;
  bool operator==(const Location&) const = default;
};

// The managed volumes, in discovery's order (an empty list when none).
// Errors: "enumerate partitions: %w", "enumerate disks: %w".
core::Result<std::vector<Location>> ManagedVolumeLocations(cmdrunner::Runner& runner);

// "/dev/<name>" of a currently offered "volume:<name>". Errors: "unknown or
// unavailable storage location %q", "storage location %q is not currently
// available", ManagedVolumeLocations' unchanged.
core::Result<std::string> DeviceForLocation(cmdrunner::Runner& runner, const std::string& locationID);

// 1 to 32 bytes of lower-case letters and digits in groups joined by
// single hyphens. Error: "invalid purpose %q: must be 1-32 lowercase
// alphanumeric segments separated by hyphens".
core::Result<void> ValidatePurpose(std::string_view purpose);

// Makes (or reuses) the purpose directory for the deployment below the
// mount root, owned by uid:uid, and gives its absolute path. A symbolic
// link (or another mount) anywhere from the mount root to the deployment
// directory makes it fail with "provisioned path escapes its mount root";
// a purpose directory that is a link or no directory with "provisioned
// path %q is not a plain directory". Other errors: ValidatePurpose's,
// "missing deployment id", "resolve mount root: %w", "create deployment
// directory: %w", "create purpose directory: %w", "stat purpose
// directory: %w", "chown purpose directory: %w".
core::Result<std::string> ProvisionSubdirectory(const std::string& mountRoot, const std::string& deploymentID, int uid,
                                                const std::string& purpose);

// Removes M/.kelvariondm/minions/<deployment> with everything in it; a
// missing one is success. A link on the way or in the deployment's place
// fails with "provisioned path escapes its mount root" and removes
// nothing. Errors: "resolve mount root: %w", "resolve provisioned path:
// %w", the removal's.
core::Result<void> RemoveDeploymentDirectory(const std::string& mountRoot, const std::string& deploymentID);

// Whether path, with every link resolved, is root (resolved) or below it:
// an answer about that moment only, so nothing acts on a path because of
// it.
// Errors: "resolve mount root: %w", "resolve provisioned path: %w",
// "provisioned path escapes its mount root".
core::Result<void> verifyContained(const std::string& root, const std::string& path);

}  // namespace veskarine::broker
