// The package store: installed packages, deployment records and their
// data directories, all under one root on the persistent partition.
//
// The store is the only place where a package becomes trusted. An upload
// is staged and hashed, its digest and signature checked, then it is
// extracted into a private directory, its manifest parsed and validated,
// and only then moved to packages/<id>/<version> in one rename, so a
// version is never visible half-extracted. A deployment is one JSON
// record, replaced atomically on every change.
//
// One store lock serialises every read-modify-write of the store's
// state: the duplicate-version check and the move into place, deployment
// creation (single-instance check, user-id allocation and record write in
// one step, against the records as they are at that moment rather than a
// list the caller read earlier), record updates and uninstalls. Slow work
// that touches nothing shared — receiving, hashing and extracting an
// upload — runs outside it. Plain reads take no lock: records are only
// ever replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/time.hpp"
#include "internal/extract/transfer.hpp"
#include "internal/minion/manifest.hpp"
#include "internal/minion/trustedkeys.hpp"

namespace veskarine::minion {

// Exactly one of these is wrapped by every failure of
// Store::VerifyAndInstallPackage, for the install endpoint to classify.
inline const core::Sentinel ErrDigestMismatch{"package digest does not match"};
inline const core::Sentinel ErrSignatureMismatch{"package signature does not match any trusted key"};
inline const core::Sentinel ErrArchiveInvalid{"package archive is invalid"};
inline const core::Sentinel ErrManifestInvalid{"package manifest is invalid"};
inline const core::Sentinel ErrIDMismatch{"package id does not match expected id"};
inline const core::Sentinel ErrVersionInstalled{"package version is already installed"};
inline const core::Sentinel ErrSingleInstance{"package is singleInstance and already has a deployment"};
// Besides those, an upgrade (Store::UpgradeDeployment) can fail with one
// of these: the deployment's record is gone, or no longer names the
// version the upgrade started from.
inline const core::Sentinel ErrNoDeployment{"unknown deployment"};
inline const core::Sentinel ErrDeploymentChanged{"deployment changed while it was being upgraded"};

// A directory the storage broker made for a deployment.
struct ProvisionedDirectory {
  std::string LocationID;  // "location_id"
  std::string Purpose;     // "purpose"
  std::string Path;        // "path": absolute
  core::Time CreatedAt;    // "created_at"

  core::json::Value toJSON() const;
  bool operator==(const ProvisionedDirectory&) const = default;
};

// One installed instance of a package: deployments/<DeploymentID>.json.
struct Deployment {
  std::string DeploymentID;  // "deployment_id": "dep-" and 32 lower-case hex digits
  std::string PackageID;     // "package_id"
  std::string Version;       // "version"
  std::string Digest;        // "digest": SHA-256 of the archive, lower-case hex
  bool Enabled = false;      // "enabled"
  bool Autostart = false;    // "autostart"
  core::Time InstalledAt;    // "installed_at"
  // "configuration": written as null when absent. Kept the way a generic
  // JSON reader sees it: keys sorted at every level, every number a double.
  std::optional<core::json::Object> Configuration;
  int UID = 0;                                               // "uid"
  std::vector<ProvisionedDirectory> ProvisionedDirectories;  // "provisioned_directories", omitted when empty
  // "restart_policy": the controller's override of the manifest's
  // runtime.restart (a RestartPolicy word); omitted when not overridden.
  std::string RestartPolicy;

  core::json::Value toJSON() const;
  bool operator==(const Deployment&) const = default;
};

// The restart policy that holds for d: its override, else the manifest's.
RestartPolicy effectiveRestartPolicy(const Deployment& d, const Manifest& m);

// The record file's exact content: two-space indentation, no final line feed.
std::string encodeDeployment(const Deployment& d);
// Decodes a record file. Unknown keys are ignored; a wrong type fails.
core::Result<Deployment> parseDeployment(std::string_view json);
// A configuration in its generic form (keys sorted at every level, every
// number a double), as it reads back from a record file.
core::json::Object genericConfiguration(const core::json::Object& config);

// A fresh "dep-" id from 16 bytes of the kernel's secure random source;
// failure: "generate deployment id: %w".
core::Result<std::string> newDeploymentID();

// A user id that is not given out again: an uninstalled deployment left
// data on a volume that could not be made root's at the time (the volume
// was absent or in use), and that data still belongs to this uid.
// Kept in <root>/held-uids.json as {"held_uids": [{"uid", "deployment_id",
// "location_id", "held_at"}, ...]}, mode 0600.
struct HeldUID {
  int UID = 0;
  std::string DeploymentID;
  std::string LocationID;
  core::Time HeldAt;
  bool operator==(const HeldUID&) const = default;
};

// A user-id allocator for CreateDeployment. It is handed the deployment
// records as they are at the moment of allocation, read under the store
// lock, and for every held uid (HeldUID) a record of the uninstalled
// deployment that holds it, with just its id and uid; AllocateUID
// (uid_pool.hpp) is the usual one.
using UIDAllocator = std::function<core::Result<int>(const std::vector<Deployment>& current)>;

// What a successful install yields.
struct InstalledPackage {
  Manifest manifest;
  std::string digest;  // normalized: lower-case hex
};

// What an upgrade changed: the deployment's record before and after the
// switch, and whether the new version was already installed (used by
// another deployment, with the same digest) rather than moved into place.
struct UpgradedDeployment {
  Deployment before, after;
  Manifest manifest;
  bool reused = false;
};

// LoadManifest's answer: the package directory comes back whether or not
// the manifest could be read.
struct LoadedManifest {
  core::Result<Manifest> manifest;
  std::string dir;
};

class Store {
 public:
  std::string Root;
  minion::Policy Policy;
  std::vector<PublicKey> TrustedKeys;  // tried in this order

  Store() = default;
  Store(std::string root, minion::Policy policy, std::vector<PublicKey> trustedKeys);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates packages, deployments and packages/.staging (0700) and data
  // (0755, mode set again every time). Errors: "create %s: %w",
  // "chmod %s: %w".
  //
  // The first successful call on a store — start-up, before any install
  // can be in flight — also clears what an interrupted install left
  // behind: staged archives and extraction directories in the staging
  // directory, and package versions that no deployment record names.
  // Package versions are only cleared when every record file could be
  // read, since an unreadable record might name one. It also makes every
  // installed package tree root's and writable by no one else (trees
  // installed before packages were extracted that way kept the archive's
  // owners and modes), and makes a data directory that no record names
  // root's (HandOverTree), since its uid may be given out again.
  core::Result<void> EnsureLayout();

  std::string PackagesDir() const;
  std::string DeploymentsDir() const;
  std::string DataDir() const;
  std::string DeploymentDataDir(std::string_view deploymentID) const;
  // packages/.staging: staged archives and extraction directories.
  std::string stagingDir() const;
  // packages/<id>/<version>.
  std::string PackageDir(std::string_view packageID, std::string_view version) const;

  // Every readable record, in file-name order; files that cannot be read
  // or decoded are skipped. A missing directory gives an empty list.
  core::Result<std::vector<Deployment>> ListDeployments() const;
  // The first record whose DeploymentID is id, or nullopt.
  core::Result<std::optional<Deployment>> LoadDeployment(std::string_view deploymentID) const;
  // Writes the record atomically, mode 0600; errors unchanged.
  core::Result<void> SaveDeployment(const Deployment& d);
  // Loads the record of id, lets change modify it and saves it, all in one
  // locked step, so concurrent updates of one record never lose each
  // other's changes and never bring back an uninstalled record. Returns
  // false when there is no such record (change is not called). Errors:
  // "load deployment record: %w"; change's error and the save error
  // unchanged.
  core::Result<bool> UpdateDeployment(std::string_view deploymentID,
                                      const std::function<core::Result<void>(Deployment&)>& change);
  // Removes the record file; a missing file counts as removed.
  core::Result<void> DeleteDeploymentRecord(std::string_view deploymentID);

  // packages/<id>/<version>/manifest.json, parsed but not validated.
  LoadedManifest LoadManifest(std::string_view packageID, std::string_view version) const;

  // Stages an upload in the staging directory and checks it against the
  // expected digest (extract::ReceiveAndVerify with the store's limits).
  // The caller runs the returned cleanup.
  core::Result<extract::StagedArchive> ReceivePackage(const extract::Reader& body, std::int64_t declaredSize,
                                                      std::string_view expectedDigest);

  // Checks digest, signature and manifest of a staged archive and moves
  // the package into place. The staged archive is removed whatever
  // happens; a failure leaves nothing under packages/<id> (only a failed
  // mode change of the moved directory leaves it installed).
  core::Result<InstalledPackage> VerifyAndInstallPackage(const std::string& stagedArchivePath,
                                                         std::string_view expectedDigest,
                                                         std::string_view expectedPackageID, std::string_view signature,
                                                         const std::vector<Deployment>& deployments);

  // Writes the record of a new deployment of an installed package.
  // Re-checks the single-instance rule and asks allocate for a user id
  // against the current records, in the same locked step as the write.
  // Errors: "generate deployment id: %w", a failure to list the records
  // unchanged, ErrSingleInstance (message as in VerifyAndInstallPackage),
  // "allocate isolation UID: %w", "persist deployment record: %w".
  core::Result<Deployment> CreateDeployment(const Manifest& m, std::string_view digest, bool autostart,
                                            std::optional<core::json::Object> configuration,
                                            const UIDAllocator& allocate);

  // Removes packages/<id>/<version> with everything in it; a missing
  // directory counts as removed. packages/<id> stays.
  core::Result<void> RemovePackageVersion(std::string_view packageID, std::string_view version);
  // Removes packages/<id>/<version> unless a record names it; kept also
  // when some record file cannot be read (it might name it).
  core::Result<void> RemoveUnusedVersion(std::string_view packageID, std::string_view version);

  // Upgrading a deployment in place. The staged archive is checked and
  // extracted exactly as VerifyAndInstallPackage does it, for the
  // package of `from`, outside the store lock. Then, in one locked step,
  // against the record as it is now: it must still name from's version
  // and digest (else ErrDeploymentChanged; ErrNoDeployment when it is
  // gone); the new version must differ from it (else ErrVersionInstalled);
  // the new version is moved into place, or, when it is installed already
  // and a record of another deployment names it with the same digest,
  // that installation is used (another digest: ErrVersionInstalled); a
  // singleInstance manifest refuses while another deployment of the
  // package exists (ErrSingleInstance); and the record is replaced, in one
  // atomic write, with the new version and digest (and configuration, when
  // one is given), everything else of it unchanged. The version is in
  // place before any record names it and the old one stays (the caller
  // removes it with RemoveUnusedVersion once it is no longer needed), so
  // whenever the process ends, the record names an installed version and
  // what no record names is cleared by the next start's EnsureLayout. The
  // staged archive is removed whatever happens; a failure changes nothing.
  core::Result<UpgradedDeployment> UpgradeDeployment(const std::string& stagedArchivePath,
                                                     std::string_view expectedDigest, std::string_view signature,
                                                     const Deployment& from,
                                                     std::optional<core::json::Object> configuration);
  // Undoes a switch UpgradeDeployment made: the record names u.before's
  // version, digest and configuration again (in one atomic write, the rest
  // of the record as it is now), and u.after's version is removed unless a
  // record names it. A record that no longer names u.after's version is
  // left alone (ErrDeploymentChanged); a missing one counts as undone.
  core::Result<void> RevertUpgrade(const UpgradedDeployment& u);

  // Removes a stopped deployment: its record, its data directory, and its
  // package version unless another deployment still uses it. The data
  // directory is made root's alone (root:root 0700) before anything is
  // removed, so that nothing a failed removal leaves behind is readable by
  // the next deployment given the same uid. Whether one
  // does is decided from the records as they are now (deployments, read
  // earlier by the caller, is consulted only when they cannot be listed),
  // so two uninstalls of the last two users of a version cannot both
  // keep it. Errors: "remove deployment record: %w",
  // "remove deployment data dir: %w", RemovePackageVersion's unchanged.
  core::Result<void> Uninstall(const std::vector<Deployment>& deployments, const Deployment& record);

  // Keeps d's uid from being given out again, for data it left on the
  // location. Error: "hold isolation UID: %w".
  core::Result<void> HoldUID(const Deployment& d, std::string_view locationID);
  // The held uids, oldest first (none when the file does not exist).
  core::Result<std::vector<HeldUID>> HeldUIDs();

 private:
  extract::Limits limits() const;
  // A verified package extracted into a private directory of the
  // staging area, and moving it into place.
  struct extractedPackage;
  core::Result<extractedPackage> verifyAndExtract(const std::string& stagedArchivePath, std::string_view expectedDigest,
                                                  std::string_view expectedPackageID, std::string_view signature);
  core::Result<void> placeLocked(extractedPackage& p) VK_REQUIRES(mu_);
  bool versionUsedLocked(std::string_view packageID, std::string_view version) const VK_REQUIRES(mu_);
  core::Result<void> saveLocked(const Deployment& d) VK_REQUIRES(mu_);
  core::Result<void> removePackageVersionLocked(std::string_view packageID, std::string_view version) VK_REQUIRES(mu_);
  void removeLeftoversLocked() VK_REQUIRES(mu_);
  std::string heldUIDsPath() const;
  core::Result<std::vector<HeldUID>> readHeldLocked() const VK_REQUIRES(mu_);

  core::Mutex mu_;
  bool leftoversCleared_ VK_GUARDED_BY(mu_) = false;
};

}  // namespace veskarine::minion
