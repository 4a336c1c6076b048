// The broker operations: what a minion may ask the agent for on its
// control channel, and the bookkeeping that comes with it.
//
// A minion may use an operation only if its manifest declares the
// permission of the same name; that test comes first, so an undeclared
// name learns nothing about which operations exist. Mounts made for a
// deployment are kept here per deployment, in the order they were made,
// and released when its process stops or dies (the dispatcher calls
// releaseMounts before it removes the runtime directory they lie in).
// Provisioned directories are recorded in the deployment's durable record
// through the store's locked update, so two provisions, or a provision and
// another change of the record, never lose each other's changes; an
// uninstall that deletes its data uses that record.
//
// BrokerOps sits behind the dispatcher's broker hooks rather than inside
// the dispatcher: the dispatcher only knows when to ask for a handler,
// release mounts or delete data. It must outlive the dispatcher it is
// installed in (whose channels hold its handlers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/broker/mount.hpp"
#include "internal/broker/storage.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/core/mutex.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/install.hpp"

namespace veskarine::minion {

// Whether name is in the list (exact, case-sensitive).
bool hasPermission(const std::vector<std::string>& permissions, std::string_view name);

class BrokerOps {
 public:
  // store may be null (then the persistent partition is not offered as a
  // location and nothing can be recorded). runner and store must outlive
  // this object; paths gives the persistent mount and the temporary
  // directory.
  BrokerOps(Store* store, cmdrunner::Runner& runner, core::HostPaths paths);
  // Releases every mount still held.
  ~BrokerOps();
  BrokerOps(const BrokerOps&) = delete;
  BrokerOps& operator=(const BrokerOps&) = delete;

  // The hooks to install with Dispatcher::SetBroker.
  BrokerHooks Hooks();

  // One broker request of deployment id with user uid. Errors:
  // "deployment does not declare permission %q", "unknown broker
  // operation %q", "invalid mount request payload", "invalid provision
  // request payload", "VESSTATE storage is already available via
  // VESKARINE_DATA_DIR; no provisioning is needed", "load deployment
  // record: %w", "deployment %q has no durable record", and the broker's
  // and discovery's unchanged.
  //
  // process is the handler's process (0: none in particular). A mount that
  // completes after that process's mounts were released — the request was
  // still running when it stopped or died — is undone at once and fails
  // with "deployment %q is not running", so nothing stays mounted in a
  // runtime directory that is being removed.
  core::Result<std::string> brokerDispatch(const std::string& id, int uid, const std::string& operation,
                                           const std::string& payload, const std::string& runtimeDir,
                                           const std::vector<std::string>& permissions, std::uint64_t process = 0);

  // The persistent partition's location, when there is a store.
  std::optional<broker::Location> vesstateLocation() const;

  // The mount of id at base/vol-<device name> if it has one (also a
  // read-only one), else a new read-write mount recorded for id.
  core::Result<std::shared_ptr<broker::MountResult>> findOrMountReadWrite(const std::string& id,
                                                                          const std::string& device,
                                                                          const std::string& base,
                                                                          std::uint64_t process = 0);
  // Adds, or replaces the first entry with the same location and purpose.
  core::Result<void> recordProvisionedDirectory(const std::string& id, const std::string& locationID,
                                                const std::string& purpose, const std::string& path);
  // Unmounts what was mounted for id, in the order it was mounted.
  void unmountAll(const std::string& id);

  // Removes every provisioned directory of the record, in order; the first
  // failure: "remove %s data: %w" with that entry's purpose.
  // An entry whose volume is not here now is skipped, and the record's uid
  // is held (Store::HoldUID) since what it left there is still the uid's.
  core::Result<void> DeleteProvisionedData(const Deployment& record);
  core::Result<void> deleteOneProvisionedDirectory(const std::string& id, const ProvisionedDirectory& entry);

  // For an uninstall that keeps the data, once the process is gone: on
  // every volume the record's entries name, the deployment's directory
  // (.kelvariondm/minions/<id>, all purposes) becomes root:root 0700 and
  // everything below it root's, so the next deployment given the same uid
  // can reach none of it. Where that cannot be done (the volume is absent
  // or in use elsewhere, or the change fails) the uid is held instead.
  // Error, only when a hold could not be written: "keep %s data: %w".
  core::Result<void> KeepProvisionedData(const Deployment& record);

 private:
  core::Result<std::string> provision(const std::string& id, int uid, const std::string& payload,
                                      const std::string& runtimeDir, std::uint64_t process);
  // Runs act on the mount root of entry's volume: the deployment's own
  // mount if it still has one, else a mount of its own on a temporary
  // directory, undone afterwards. False, without acting, when the entry
  // is not on a volume or its volume is not available now.
  core::Result<bool> onVolume(const std::string& id, const ProvisionedDirectory& entry,
                              const std::function<core::Result<void>(const std::string& root)>& act);
  core::Result<void> holdUID(const Deployment& record, const std::string& locationID);
  std::shared_ptr<broker::MountResult> findMount(const std::string& id, const std::string& root) VK_EXCLUDES(mu_);
  std::shared_ptr<broker::MountResult> findMountNamed(const std::string& id, const std::string& name) VK_EXCLUDES(mu_);
  // Records m for id's process, or, when that process's mounts have been
  // released already, undoes m and fails.
  core::Result<void> addMount(const std::string& id, std::uint64_t process,
                              const std::shared_ptr<broker::MountResult>& m);

  Store* const store_;
  cmdrunner::Runner& runner_;
  const core::HostPaths paths_;

  core::Mutex mu_;  // over mounts_ only; never held while mounting or unmounting
  // Per deployment: its mounts in the order made, and which of its
  // processes (numbered by handlerFor) they belong to.
  struct held {
    std::uint64_t process = 0;
    bool open = false;  // until that process's mounts are released
    std::vector<std::shared_ptr<broker::MountResult>> list;
  };
  std::map<std::string, held> mounts_ VK_GUARDED_BY(mu_);
};

}  // namespace veskarine::minion
