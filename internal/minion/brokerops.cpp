/*
 * Answers a deployment's broker requests (listing disks, mounting volumes, provisioning
 * directories) and deals with its data when it is uninstalled. Hooks hands out one handler per
 * started process; a request runs through brokerDispatch, which checks the permission and picks
 * the operation. Mounts made on the way are kept per deployment in mounts_ under mu_, tied to the
 * process number, until unmountAll takes them. Provisioned directories go into the store's
 * deployment record, and the uninstall paths walk that record, reaching each volume through
 * onVolume. Where a volume cannot be reached or handed over, they hold the deployment's uid
 * instead.
 */
#include "internal/minion/brokerops.hpp"

#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/fsutil/handover.hpp"
#include "internal/fsutil/removeall.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::minion {
namespace {

namespace json = core::json;

// Marks the location IDs that stand for a mountable volume. The uninstall paths act only on
// entries with this prefix; an entry without it is passed over.
constexpr std::string_view kVolumePrefix = "volume:";

// The request payload as an object; an absent or null payload is none.
std::optional<json::Object> payloadObject(const std::string& payload) {
  if (core::trimSpace(payload).empty()) return std::nullopt;
  auto v = json::parse(payload);
  // Malformed JSON and a value that is not an object, such as [1], end in the same empty result as
  // a blank payload, so callers have a single failure to report.
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// "/run/m/vol-sdb1" gives "vol-sdb1"; a path without a slash comes back whole, and one ending in a
// slash gives an empty string.
std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wraps a result as an object with one key, the form of every successful broker reply here.
std::string answer(std::string_view key, json::Value value) {
  json::Object o;
  o[key] = std::move(value);
  return json::encode(o);
}

// The deployment's directory on a volume mounted at mountRoot (all its
// purposes), made root's alone: root:root 0700 at its top, so no uid but
// root reaches anything below it, and root's throughout below, so that no
// inode there still belongs to a uid the next deployment may be given
// (which a hard link made elsewhere on the volume could otherwise still
// reach). Opened beneath the mount root without following a link or
// entering another mount; what the minion left inside is never followed.
// A deployment that has no directory there is success.
core::Result<void> handOverDeploymentDirectory(const std::string& mountRoot, const std::string& id) {
  auto root = fsutil::OpenRoot(mountRoot);
  if (!root) return root.error();
  auto dir = fsutil::OpenDirBeneath(root->get(), ".kelvariondm/minions/" + id,
                                    {.links = fsutil::Links::None, .noMounts = true});
  if (!dir) {
    // Only a missing directory counts as success. Any other failure to open it is returned, so
    // that KeepProvisionedData falls back to holding the uid.
    if (core::errnoOf(dir.error()) == ENOENT) return core::ok();
    return dir.error();
  }
  // Used for error messages only. The changes below go through the open descriptor, so renaming or
  // replacing something on this path cannot turn them to another directory.
  const std::string path = core::joinPath(mountRoot, ".kelvariondm/minions/" + id);
  // The top directory is closed before the tree below is walked: once owner and mode are set, the
  // old uid can no longer enter by path while HandOverTree is still at work.
  if (::fchown(dir->get(), 0, 0) != 0) return core::pathError("chown", path, errno);
  if (::fchmod(dir->get(), 0700) != 0) return core::pathError("chmod", path, errno);
  return fsutil::HandOverTree(dir->get(), 0, 0, 06000);
}

}  // namespace

bool hasPermission(const std::vector<std::string>& permissions, std::string_view name) {
  return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
}

BrokerOps::BrokerOps(Store* store, cmdrunner::Runner& runner, core::HostPaths paths)
    : store_(store), runner_(runner), paths_(std::move(paths)) {}

BrokerOps::~BrokerOps() {
  // The ids are copied out first because unmountAll locks mu_ itself; calling it from inside this
  // loop would lock the mutex twice.
  std::vector<std::string> ids;
  {
    core::MutexLock lock(mu_);
    for (const auto& [id, list] : mounts_) ids.push_back(id);
  }
  for (const std::string& id : ids) unmountAll(id);
}

BrokerHooks BrokerOps::Hooks() {
  BrokerHooks hooks;
  // Called once per started process.
  hooks.handlerFor = [this](const std::string& id, int uid) -> BrokerHandler {
    std::uint64_t process;
    {
      // A new entry starts at 0, so the first process gets number 1, a restart 2, and no handler
      // ever carries 0. Setting open again lets the new process record mounts after unmountAll
      // closed the entry for the one before.
      core::MutexLock lock(mu_);
      held& h = mounts_[id];
      process = ++h.process;
      h.open = true;
    }
    // The number is captured by value, so a handler of an earlier process keeps its old number
    // after a restart and addMount can tell the two apart.
    return [this, id, uid, process](const std::string& operation, const std::string& payload,
                                    const std::string& runtimeDir, const std::vector<std::string>& permissions) {
      return brokerDispatch(id, uid, operation, payload, runtimeDir, permissions, process);
    };
  };
  hooks.releaseMounts = [this](const std::string& id) { unmountAll(id); };
  hooks.deleteProvisionedData = [this](const Deployment& d) { return DeleteProvisionedData(d); };
  hooks.keepProvisionedData = [this](const Deployment& d) { return KeepProvisionedData(d); };
  return hooks;
}

core::Result<std::string> BrokerOps::brokerDispatch(const std::string& id, int uid, const std::string& operation,
                                                    const std::string& payload, const std::string& runtimeDir,
                                                    const std::vector<std::string>& permissions,
                                                    std::uint64_t process) {
  if (!hasPermission(permissions, operation)) {
    return core::errorf("deployment does not declare permission {}", core::quote(operation));
  }
  if (operation == "block-devices.list") {
    auto partitions = discovery::ListPartitions(runner_);
    if (!partitions) return partitions.error();
    json::Array list;
    for (const auto& p : *partitions) list.push_back(p.toJSON());
    return answer("partitions", std::move(list));
  }
  if (operation == "block-devices.disks.list") {
    auto disks = discovery::ListDisks(runner_);
    if (!disks) return disks.error();
    json::Array list;
    for (const auto& d : *disks) list.push_back(d.toJSON());
    return answer("disks", std::move(list));
  }
  if (operation == "storage.locations.list") {
    auto volumes = broker::ManagedVolumeLocations(runner_);
    if (!volumes) return volumes.error();
    json::Array list;
    // The system storage comes first in the list and is left out without a store. It is added only
    // after the volumes were listed, so a failure there fails the whole request.
    if (auto vesstate = vesstateLocation()) list.push_back(vesstate->toJSON());
    for (const auto& l : *volumes) list.push_back(l.toJSON());
    return answer("locations", std::move(list));
  }
  if (operation == "block-devices.mount-read-only") {
    auto request = payloadObject(payload);
    std::string device;
    if (!request || !json::read(*request, "device", device)) return core::Error("invalid mount request payload");
    auto mounted = broker::MountReadOnly(runner_, device, runtimeDir);
    if (!mounted) return mounted.error();
    // Shared ownership keeps the result readable for the reply below even if unmountAll takes the
    // entry out of the map in the meantime.
    auto m = std::make_shared<broker::MountResult>(std::move(*mounted));
    // When addMount refuses, it has already unmounted m, so returning the error leaves no mount
    // behind.
    if (auto added = addMount(id, process, m); !added) return added.error();
    return answer("root", json::Value(std::string_view(m->Root)));
  }
  if (operation == "storage.directory.provision") return provision(id, uid, payload, runtimeDir, process);
  return core::errorf("unknown broker operation {}", core::quote(operation));
}

core::Result<std::string> BrokerOps::provision(const std::string& id, int uid, const std::string& payload,
                                               const std::string& runtimeDir, std::uint64_t process) {
  auto request = payloadObject(payload);
  std::string locationID, purpose;
  if (!request || !json::read(*request, "location_id", locationID) || !json::read(*request, "purpose", purpose)) {
    return core::Error("invalid provision request payload");
  }
  if (locationID == "vesstate") {
    return core::Error("VESSTATE storage is already available via VESKARINE_DATA_DIR; no provisioning is needed");
  }
  // A volume this process already has mounted is no longer offered as a
  // managed volume (it is mounted), so it is found by its mount instead.
  std::string device;
  if (locationID.starts_with(kVolumePrefix)) {
    // For "volume:sdb1" and runtime directory "/run/m", name is "sdb1", the mount looked for is
    // "/run/m/vol-sdb1", and a hit makes the device "/dev/sdb1" without asking DeviceForLocation.
    const std::string name = locationID.substr(kVolumePrefix.size());
    if (findMount(id, core::joinPath(runtimeDir, "vol-" + name))) device = "/dev/" + name;
  }
  if (device.empty()) {
    auto found = broker::DeviceForLocation(runner_, locationID);
    if (!found) return found.error();
    device = std::move(*found);
  }
  // For a volume already found above this returns the existing mount; otherwise it mounts the
  // device under the runtime directory.
  auto mount = findOrMountReadWrite(id, device, runtimeDir, process);
  if (!mount) return mount.error();
  // The purpose is checked only now: a bad one still leaves the volume
  // mounted for the deployment, as any later failure does.
  auto path = broker::ProvisionSubdirectory((*mount)->Root, id, uid, purpose);
  if (!path) return path.error();
  // The path is handed out only once it is recorded, because an uninstall finds provisioned data
  // through the record alone.
  if (auto recorded = recordProvisionedDirectory(id, locationID, purpose, *path); !recorded) return recorded.error();
  return answer("path", json::Value(std::string_view(*path)));
}

std::optional<broker::Location> BrokerOps::vesstateLocation() const {
  if (store_ == nullptr) return std::nullopt;
  broker::Location l;
  l.ID = "vesstate";
  l.Label = "Veskarine System Storage (VESSTATE)";
  l.Kind = broker::LocationKind::Vesstate;
  l.Writable = true;
  l.Recommended = false;
  // If the usage cannot be read, the location is still offered, but Available and FreeBytes are
  // left at their defaults.
  if (auto usage = vesstate::DiskUsage(paths_.persistentMount)) {
    l.Available = true;
    l.FreeBytes = usage->FreeBytes;
  }
  return l;
}

std::shared_ptr<broker::MountResult> BrokerOps::findMount(const std::string& id, const std::string& root) {
  core::MutexLock lock(mu_);
  // A lookup with find, unlike the index operator, does not create an entry for a deployment that
  // has none. The returned pointer stays valid after the lock is released.
  auto it = mounts_.find(id);
  if (it == mounts_.end()) return nullptr;
  for (const auto& m : it->second.list) {
    if (m->Root == root) return m;
  }
  return nullptr;
}

std::shared_ptr<broker::MountResult> BrokerOps::findMountNamed(const std::string& id, const std::string& name) {
  core::MutexLock lock(mu_);
  auto it = mounts_.find(id);
  if (it == mounts_.end()) return nullptr;
  for (const auto& m : it->second.list) {
    // Compares the last path element only, since an uninstall knows the volume but not the runtime
    // directory: "vol-sdb1" matches a mount at "/run/m/vol-sdb1".
    if (lastElement(m->Root) == name) return m;
  }
  return nullptr;
}

core::Result<void> BrokerOps::addMount(const std::string& id, std::uint64_t process,
                                       const std::shared_ptr<broker::MountResult>& m) {
  {
    // The test and the insertion share one lock, so unmountAll runs either before them, and the
    // mount is refused, or after them, and it finds the mount in the list.
    core::MutexLock lock(mu_);
    held& h = mounts_[id];
    // Process 0 is accepted whatever the state. Otherwise both parts are needed: process 1 is
    // refused once process 2 has started, and also while 1 is still the latest but its mounts were
    // released.
    if (process == 0 || (process == h.process && h.open)) {
      h.list.push_back(m);
      return core::ok();
    }
  }
  // Reached with the lock released, as unmounting must not happen under mu_.
  m->Unmount();
  return core::errorf("deployment {} is not running", core::quote(id));
}

core::Result<std::shared_ptr<broker::MountResult>> BrokerOps::findOrMountReadWrite(const std::string& id,
                                                                                   const std::string& device,
                                                                                   const std::string& base,
                                                                                   std::uint64_t process) {
  if (auto m = findMount(id, core::joinPath(base, broker::mountPointName(device)))) return m;
  auto mounted = broker::MountReadWrite(runner_, device, base);
  if (!mounted) return mounted.error();
  auto m = std::make_shared<broker::MountResult>(std::move(*mounted));
  if (auto added = addMount(id, process, m); !added) return added.error();
  return m;
}

core::Result<void> BrokerOps::recordProvisionedDirectory(const std::string& id, const std::string& locationID,
                                                         const std::string& purpose, const std::string& path) {
  if (store_ == nullptr) return core::errorf("deployment {} has no durable record", core::quote(id));
  ProvisionedDirectory entry{
      .LocationID = locationID, .Purpose = purpose, .Path = path, .CreatedAt = core::Time::now()};
  auto updated = store_->UpdateDeployment(id, [&entry](Deployment& d) -> core::Result<void> {
    auto& dirs = d.ProvisionedDirectories;
    // Location and purpose together identify an entry. Provisioning "data" on "volume:sdb1" twice
    // leaves one entry, with the newer path and time; another purpose on that volume adds a
    // second.
    auto same = std::find_if(dirs.begin(), dirs.end(), [&entry](const ProvisionedDirectory& e) {
      return e.LocationID == entry.LocationID && e.Purpose == entry.Purpose;
    });
    if (same != dirs.end()) {
      *same = entry;
    } else {
      dirs.push_back(entry);
    }
    return core::ok();
  });
  if (!updated) return updated.error();
  // The update can also succeed as a call and still yield a false value; that is reported as a
  // missing record.
  if (!*updated) return core::errorf("deployment {} has no durable record", core::quote(id));
  return core::ok();
}

void BrokerOps::unmountAll(const std::string& id) {
  std::vector<std::shared_ptr<broker::MountResult>> taken;
  {
    // Taking the list and closing the entry happen under one lock, the unmounting after it. A
    // second call finds an empty list, so no mount is released twice.
    core::MutexLock lock(mu_);
    auto it = mounts_.find(id);
    if (it == mounts_.end()) return;
    // The entry stays: it numbers the deployment's processes.
    taken = std::exchange(it->second.list, {});
    // From here addMount refuses this process. Were the entry erased instead, the next process
    // would be number 1 again, and a late request of the first process 1 would pass the test.
    it->second.open = false;
  }
  for (auto& m : taken) m->Unmount();
}

core::Result<void> BrokerOps::DeleteProvisionedData(const Deployment& record) {
  for (const ProvisionedDirectory& entry : record.ProvisionedDirectories) {
    // Three outcomes: an error, false when the entry was skipped, true when the removal ran.
    auto removed = onVolume(record.DeploymentID, entry, [&](const std::string& root) {
      return broker::RemoveDeploymentDirectory(root, record.DeploymentID);
    });
    // The first failure ends the loop, so later entries are not attempted.
    if (!removed) return core::wrapf(removed.error(), "remove {} data", entry.Purpose);
    // Skipped (the volume is not here now): the data stays, and is still
    // the uid's.
    if (!*removed && entry.LocationID.starts_with(kVolumePrefix)) {
      if (auto held = holdUID(record, entry.LocationID); !held)
        return core::wrapf(held.error(), "remove {} data", entry.Purpose);
    }
  }
  return core::ok();
}

core::Result<void> BrokerOps::deleteOneProvisionedDirectory(const std::string& id, const ProvisionedDirectory& entry) {
  auto removed =
      onVolume(id, entry, [&](const std::string& root) { return broker::RemoveDeploymentDirectory(root, id); });
  // Only an error counts as failure; an entry onVolume skipped is success here too, and no uid is
  // held for it.
  if (!removed) return removed.error();
  return core::ok();
}

core::Result<void> BrokerOps::KeepProvisionedData(const Deployment& record) {
  std::vector<std::string> done;
  for (const ProvisionedDirectory& entry : record.ProvisionedDirectories) {
    if (!entry.LocationID.starts_with(kVolumePrefix)) continue;
    // One directory per volume holds all purposes.
    if (std::find(done.begin(), done.end(), entry.LocationID) != done.end()) continue;
    // Noted before the attempt, so a volume that fails is not tried again for its next purpose.
    // With entries sdb1/data, sdb1/cache and sdc1/data, the handover runs twice.
    done.push_back(entry.LocationID);
    auto handed = onVolume(record.DeploymentID, entry, [&](const std::string& root) {
      return handOverDeploymentDirectory(root, record.DeploymentID);
    });
    if (handed && *handed) continue;
    // A failed handover is logged but does not end the uninstall; like an absent volume, which is
    // not logged, it goes on to the hold below.
    if (!handed) {
      core::logf("minion broker: make kept {} data of {} root's: {}", entry.Purpose, record.DeploymentID,
                 handed.error());
    }
    // The hold is the last resort for this volume, so its failure is returned, and the volumes
    // after it are not handled.
    if (auto held = holdUID(record, entry.LocationID); !held)
      return core::wrapf(held.error(), "keep {} data", entry.Purpose);
  }
  return core::ok();
}

core::Result<void> BrokerOps::holdUID(const Deployment& record, const std::string& locationID) {
  if (store_ == nullptr) return core::errorf("deployment {} has no durable record", core::quote(record.DeploymentID));
  // The message below is logged only after the store accepted the hold, so the log does not
  // announce one that failed.
  if (auto held = store_->HoldUID(record, locationID); !held) return held;
  core::logf("minion broker: uid {} of {} is held: its data on {} stays its own", record.UID, record.DeploymentID,
             locationID);
  return core::ok();
}

core::Result<bool> BrokerOps::onVolume(const std::string& id, const ProvisionedDirectory& entry,
                                       const std::function<core::Result<void>(const std::string&)>& act) {
  if (!entry.LocationID.starts_with(kVolumePrefix)) return false;
  const std::string name = entry.LocationID.substr(kVolumePrefix.size());
  // The deployment's own mount is preferred and left mounted afterwards; unmountAll remains
  // responsible for it.
  if (auto m = findMountNamed(id, "vol-" + name)) {
    if (auto r = act(m->Root); !r) return r.error();
    return true;
  }

  // Not mounted for it: mount the volume for this alone, if it is here and
  // free.
  auto device = broker::DeviceForLocation(runner_, entry.LocationID);
  // Any failure to find the device counts as the volume being unavailable, not as an error, which
  // lets callers choose to hold the uid.
  if (!device) return false;
  std::string tmp = core::joinPath(paths_.tmp, "veskarine-uninstall-XXXXXX");
  // mkdtemp replaces the six X characters in the string's own buffer, so from here tmp names the
  // directory actually created.
  if (::mkdtemp(tmp.data()) == nullptr) return core::pathError("mkdtemp", tmp, errno);
  auto mounted = broker::MountReadWrite(runner_, *device, tmp);
  if (!mounted) {
    (void)fsutil::RemoveAllNoFollow(tmp);
    return mounted.error();
  }
  // The result is kept, not returned at once, so that the unmount and the removal of the temporary
  // directory happen even when act fails. Unmounting comes first, since the directory is the
  // mount's base.
  auto done = act(mounted->Root);
  mounted->Unmount();
  // Never enters a mount that is still there (a failed unmount): that one
  // stays, with the directories above it.
  (void)fsutil::RemoveAllNoFollow(tmp);
  if (!done) return done.error();
  return true;
}

}  // namespace veskarine::minion
