// The package store. See install.hpp for the design; this file follows
// an install from the staged archive to the record and back out again.
#include "internal/minion/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>   // renameat2
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/path.hpp"
#include "internal/core/random.hpp"
#include "internal/core/scopeexit.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/extract.hpp"
#include "internal/fsutil/atomic.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/fsutil/handover.hpp"
#include "internal/fsutil/removeall.hpp"

namespace veskarine::minion {

using core::Error;
using core::Result;
namespace json = core::json;

namespace {

constexpr std::string_view kStagedArchivePrefix = ".veskarine-archive-";
constexpr std::string_view kStagedArchiveSuffix = ".tar.gz";
constexpr std::string_view kExtractPrefix = "extract-";
constexpr std::int64_t kMaxEntries = 100000;
constexpr std::string_view kHeldUIDsFile = "held-uids.json";

// What package trees may not keep of a mode: group and other write,
// set-id and sticky bits.
constexpr mode_t kPackageClearedBits = 07022;
// What kept data of a removed deployment may not keep: set-id bits.
constexpr mode_t kKeptClearedBits = 06000;

constexpr fsutil::BeneathOptions kNoLinks{.links = fsutil::Links::None, .noMounts = true};

// ---- generic JSON values ----

// A value as a generic JSON reader would hand it back: objects with
// sorted keys, numbers as doubles.
json::Value genericValue(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return json::Value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return json::Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      json::Array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(genericValue(e));
      return out;
    }
    case boost::json::kind::object: return genericConfiguration(v.get_object());
    default: return v;
  }
}

Error decodeError(std::string_view what) {
  return core::errorf("decode deployment record: {}", what);
}

constexpr json::Field<ProvisionedDirectory> kProvisionedDirectoryFields[] = {
    json::field<&ProvisionedDirectory::LocationID>("location_id"),
    json::field<&ProvisionedDirectory::Purpose>("purpose"),
    json::field<&ProvisionedDirectory::Path>("path"),
    json::field<&ProvisionedDirectory::CreatedAt>("created_at"),
};

// "configuration": null when absent, else in its generic form.
void putConfiguration(json::Object& o, const json::Field<Deployment>& f, const Deployment& d) {
  if (d.Configuration) {
    o[f.key] = genericConfiguration(*d.Configuration);
  } else {
    o[f.key] = nullptr;
  }
}

Result<void> getConfiguration(const json::Object& o, const json::Field<Deployment>& f, Deployment& d) {
  const json::Value* c = o.if_contains(f.key);
  if (c == nullptr || c->is_null()) return core::ok();
  if (!c->is_object()) return decodeError("configuration is not an object");
  d.Configuration = genericConfiguration(c->get_object());
  return core::ok();
}

// "provisioned_directories": left out when there are none.
void putDirectories(json::Object& o, const json::Field<Deployment>& f, const Deployment& d) {
  if (d.ProvisionedDirectories.empty()) return;
  json::Array dirs;
  for (const auto& p : d.ProvisionedDirectories) dirs.push_back(p.toJSON());
  o[f.key] = std::move(dirs);
}

Result<void> getDirectories(const json::Object& o, const json::Field<Deployment>& f, Deployment& d) {
  const json::Value* p = o.if_contains(f.key);
  if (p == nullptr || p->is_null()) return core::ok();
  if (!p->is_array()) return decodeError("provisioned_directories is not a list");
  for (const auto& e : p->get_array()) {
    auto dir = json::decodeRecord(e, "provisioned directory", kProvisionedDirectoryFields);
    if (!dir) return dir.error();
    d.ProvisionedDirectories.push_back(std::move(*dir));
  }
  return core::ok();
}

constexpr json::Field<Deployment> kDeploymentFields[] = {
    json::field<&Deployment::DeploymentID>("deployment_id"),
    json::field<&Deployment::PackageID>("package_id"),
    json::field<&Deployment::Version>("version"),
    json::field<&Deployment::Digest>("digest"),
    json::field<&Deployment::Enabled>("enabled"),
    json::field<&Deployment::Autostart>("autostart"),
    json::field<&Deployment::InstalledAt>("installed_at"),
    json::custom<Deployment>("configuration", putConfiguration, getConfiguration),
    json::field<&Deployment::UID>("uid"),
    json::custom<Deployment>("provisioned_directories", putDirectories, getDirectories),
    json::field<&Deployment::RestartPolicy, json::Omit::Empty>("restart_policy"),
};

constexpr json::Field<HeldUID> kHeldUIDFields[] = {
    json::field<&HeldUID::UID>("uid"),
    json::field<&HeldUID::DeploymentID>("deployment_id"),
    json::field<&HeldUID::LocationID>("location_id"),
    json::field<&HeldUID::HeldAt>("held_at"),
};

json::Value heldUIDsValue(const std::vector<HeldUID>& held) {
  json::Array list;
  for (const HeldUID& h : held) list.push_back(json::encodeFields(h, kHeldUIDFields));
  json::Object top;
  top["held_uids"] = std::move(list);
  return top;
}

Result<std::vector<HeldUID>> parseHeldUIDs(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  auto top = json::asObject(*v, "held uids");
  if (!top) return top.error();
  std::vector<HeldUID> out;
  const json::Value* list = (*top)->if_contains("held_uids");
  if (list == nullptr || !list->is_array()) return core::Error("held uids: held_uids is not a list");
  for (const json::Value& e : list->get_array()) {
    auto h = json::decodeRecord(e, "held uid", kHeldUIDFields);
    if (!h) return h.error();
    out.push_back(std::move(*h));
  }
  return out;
}

// ---- file system helpers ----
//
// Package versions and data directories are trees that minion code could
// write (a data directory is its own, a package tree installed by an
// older agent kept the archive's modes), so the store never follows a
// path into them: it opens the store's own directories, which only root
// can change, and everything below them beneath those descriptors
// without following a link, then acts on the descriptor it got.

// rm -r without following links or entering mounts; a path that does not
// exist counts as removed.
Result<void> removeTree(const std::string& path) {
  return fsutil::RemoveAllNoFollow(path);
}

// dir/name opened as a directory without following a link, or nullopt
// when there is nothing (or no directory) there.
Result<std::optional<core::Fd>> openChildDir(const std::string& dir, std::string_view name) {
  auto parent = fsutil::OpenRoot(dir);
  if (!parent) {
    if (core::errnoOf(parent.error()) == ENOENT) return std::optional<core::Fd>();
    return parent.error();
  }
  auto child = fsutil::OpenDirBeneath(parent->get(), name, kNoLinks);
  if (!child) {
    const int err = core::errnoOf(child.error());
    if (err == ENOENT || err == ENOTDIR) return std::optional<core::Fd>();
    return core::pathError("open", core::joinPath(dir, name), err);
  }
  return std::optional<core::Fd>(std::move(*child));
}

// Makes the directory root's alone (root:root 0700): from then on no
// uid but root can reach anything below it, whoever owns that.
Result<void> closeToRoot(int fd, const std::string& path) {
  if (::fchown(fd, 0, 0) != 0) return core::pathError("chown", path, errno);
  if (::fchmod(fd, 0700) != 0) return core::pathError("chmod", path, errno);
  return core::ok();
}

Result<void> removeFile(const std::string& path) {
  // Accepting ENOENT makes removal repeatable: an Uninstall that failed after deleting the record
  // can be run again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::pathError("remove", path, errno);
  return core::ok();
}

// The names in dir, sorted. Entries that are directories are marked.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return core::pathError("open", dir, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
    errno = 0;
  }
  if (errno != 0) return core::pathError("readdirent", dir, errno);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The records of dir; *allReadable tells whether every record file could
// be read and decoded.
Result<std::vector<Deployment>> readRecords(const std::string& dir, bool* allReadable) {
  *allReadable = true;
  auto entries = readDir(dir);
  if (!entries) {
    // A store without a deployments directory has no records, so this is an empty success with
    // *allReadable still true. Any other failure to open or list it is returned.
    if (core::errnoOf(entries.error()) == ENOENT) return std::vector<Deployment>{};
    return entries.error();
  }
  std::vector<Deployment> records;
  for (const DirEntry& e : *entries) {
    // Only "*.json": the atomic writer's temporary files end otherwise.
    const std::size_t dot = e.name.rfind('.');
    // Compares from the last dot: "dep-1.json" is taken, while "dep-1.json.tmp" yields ".tmp" and
    // is passed over, as is a name without a dot.
    if (e.isDir || dot == std::string::npos || e.name.substr(dot) != ".json") continue;
    auto text = core::readFile(dir + "/" + e.name);
    if (!text) {
      *allReadable = false;
      // One bad record does not hide the others: the call still succeeds with a shorter list, and
      // a caller for whom a gap matters must look at *allReadable.
      continue;
    }
    auto record = parseDeployment(*text);
    if (!record) {
      *allReadable = false;
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

bool hasDeploymentOf(const std::vector<Deployment>& deployments, std::string_view packageID) {
  return std::any_of(deployments.begin(), deployments.end(),
                     [&](const Deployment& d) { return d.PackageID == packageID; });
}

Error singleInstanceError(std::string_view packageID) {
  return Error::sentinelf(ErrSingleInstance, fmt::format("package {} is singleInstance and already has a deployment",
                                                         core::quote(packageID)));
}

// The manifest file at the top of a package tree. Whatever the archive
// put at that name is untrusted: a symbolic link would have the agent
// read a file outside the package (or a device that never ends), so it is
// opened beneath the tree without following a link, and only a regular
// file is read.
Result<std::string> readManifestFile(const std::string& packageDir) {
  const std::string path = packageDir + "/manifest.json";
  auto dir = fsutil::OpenRoot(packageDir);
  if (!dir) return core::pathError("open", path, core::errnoOf(dir.error()));
  auto opened = fsutil::OpenBeneath(dir->get(), "manifest.json", O_RDONLY | O_NONBLOCK, kNoLinks);
  if (!opened) return core::pathError("open", path, core::errnoOf(opened.error()));
  const core::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return core::errorf("open {}: not a regular file", path);
  return core::readAll(fd.get(), path);
}

// A package tree as a package tree now is: root's, with nothing that
// group or others may write and no set-id or sticky bit. Trees installed
// by an agent that kept the archive's owners and modes are brought to
// that form at start-up.
Result<void> settlePackageTree(const std::string& packagesDir, const std::string& id, const std::string& version) {
  auto idDir = openChildDir(packagesDir, id);
  if (!idDir) return idDir.error();
  if (!*idDir) return core::ok();
  auto tree = fsutil::OpenDirBeneath((*idDir)->get(), version, kNoLinks);
  if (!tree)
    return core::pathError("open", core::joinPath(core::joinPath(packagesDir, id), version),
                           core::errnoOf(tree.error()));
  return fsutil::HandOverTree(tree->get(), 0, 0, kPackageClearedBits);
}

// A directory that held a deployment's data, made root's alone (its top)
// and, below it, owned by root throughout: the uid that wrote it is given
// to the next deployment, which must find nothing of it.
Result<void> retireDataDir(int fd, const std::string& path) {
  if (auto r = closeToRoot(fd, path); !r) return r;
  return fsutil::HandOverTree(fd, 0, 0, kKeptClearedBits);
}

}  // namespace

// ---- records ----

json::Object genericConfiguration(const json::Object& config) {
  // The keys are put in order first, then each value is replaced in place, which leaves that order
  // intact; nested objects get their own sorting through genericValue.
  json::Object sorted = json::sortedKeys(config);
  for (auto& kv : sorted) kv.value() = genericValue(kv.value());
  return sorted;
}

json::Value ProvisionedDirectory::toJSON() const {
  return json::encodeFields(*this, kProvisionedDirectoryFields);
}

json::Value Deployment::toJSON() const {
  return json::encodeFields(*this, kDeploymentFields);
}

RestartPolicy effectiveRestartPolicy(const Deployment& d, const Manifest& m) {
  if (auto set = core::valueOf(kRestartPolicyNames, d.RestartPolicy)) return *set;
  return manifestRestartPolicy(m);
}

std::string encodeDeployment(const Deployment& d) {
  return json::encodeIndent(d.toJSON(), "  ");
}

Result<Deployment> parseDeployment(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  return json::decodeRecord(*v, "deployment record", kDeploymentFields);
}

// 16 random bytes become 32 hex digits, so an id is 36 characters with its prefix. Uniqueness
// rests on those 128 bits; no existing record is looked up.
Result<std::string> newDeploymentID() {
  // The kernel source cannot fail once seeded (core::randomBytes aborts
  // rather than return weak bytes), so there is no error to wrap here.
  return "dep-" + core::hexEncode(core::randomBytes(16));
}

// ---- the store ----

Store::Store(std::string root, minion::Policy policy, std::vector<PublicKey> trustedKeys)
    : Root(std::move(root)), Policy(std::move(policy)), TrustedKeys(std::move(trustedKeys)) {}

std::string Store::PackagesDir() const {
  return core::joinPath(Root, "packages");
}
std::string Store::DeploymentsDir() const {
  return core::joinPath(Root, "deployments");
}
std::string Store::DataDir() const {
  return core::joinPath(Root, "data");
}
std::string Store::stagingDir() const {
  return core::joinPath(PackagesDir(), ".staging");
}

std::string Store::DeploymentDataDir(std::string_view deploymentID) const {
  return core::joinPath(DataDir(), deploymentID);
}

std::string Store::PackageDir(std::string_view packageID, std::string_view version) const {
  return core::joinPath(core::joinPath(PackagesDir(), packageID), version);
}

// Used both for receiving an upload and for unpacking it. With MaxPackageBytes at 50 MiB, an
// archive may unpack to 200 MiB in at most 100000 entries.
extract::Limits Store::limits() const {
  extract::Limits l;
  l.MaxArchiveBytes = Policy.MaxPackageBytes;
  l.MaxExtractedBytes = Policy.MaxPackageBytes * 4;
  l.MaxEntries = kMaxEntries;
  return l;
}

Result<void> Store::EnsureLayout() {
  core::MutexLock lock(mu_);
  for (const std::string& dir : {PackagesDir(), DeploymentsDir(), stagingDir()}) {
    if (auto r = fsutil::MkdirAll(dir, 0700); !r) return core::wrapf(r.error(), "create {}", dir);
  }
  const std::string data = DataDir();
  if (auto r = fsutil::MkdirAll(data, 0755); !r) return core::wrapf(r.error(), "create {}", data);
  auto dataFd = fsutil::OpenRoot(data);
  if (!dataFd) return core::wrapf(dataFd.error(), "chmod {}", data);
  if (::fchmod(dataFd->get(), 0755) != 0) {
    return core::wrapf(core::pathError("chmod", data, errno), "chmod {}", data);
  }
  if (!leftoversCleared_) {
    leftoversCleared_ = true;
    removeLeftoversLocked();
  }
  return core::ok();
}

// Only at start-up: every staged archive and extraction directory then
// belongs to an install that was cut short, as does every temporary file
// of a record write, and a package version that no record names was
// moved into place by an install that died before writing its record (or
// one whose removal after a failed record write did not happen). A data
// directory that no record names outlived its deployment (an uninstall
// cut short between removing the record and the data): it is made root's
// before anyone is given that deployment's uid again. And every installed
// package tree is brought to the form an install gives it now.
void Store::removeLeftoversLocked() {
  fsutil::RemoveTemporaries(DeploymentsDir());
  const std::string staging = stagingDir();
  if (auto entries = readDir(staging)) {
    for (const DirEntry& e : *entries) {
      const bool stagedArchive =
          !e.isDir && e.name.starts_with(kStagedArchivePrefix) && e.name.ends_with(kStagedArchiveSuffix);
      const bool extraction = e.isDir && e.name.starts_with(kExtractPrefix);
      if (!stagedArchive && !extraction) continue;
      const std::string path = staging + "/" + e.name;
      if (auto r = removeTree(path); !r) core::logf("minion store: remove install leftover: {}", r.error());
    }
  }

  bool allReadable = false;
  auto records = readRecords(DeploymentsDir(), &allReadable);
  const bool recordsKnown = records && allReadable;
  auto packages = readDir(PackagesDir());
  for (const DirEntry& pkg : packages ? *packages : std::vector<DirEntry>{}) {
    // Only what an install could have put here.
    if (!pkg.isDir || !validatePackageID(pkg.name).ok()) continue;
    auto versions = readDir(core::joinPath(PackagesDir(), pkg.name));
    if (!versions) continue;
    for (const DirEntry& ver : *versions) {
      if (!ver.isDir || !validVersion(ver.name)) continue;
      const bool named = !recordsKnown || std::any_of(records->begin(), records->end(), [&](const Deployment& d) {
        return d.PackageID == pkg.name && d.Version == ver.name;
      });
      if (!named) {
        if (auto r = removePackageVersionLocked(pkg.name, ver.name); !r) {
          core::logf("minion store: remove unrecorded package {}@{}: {}", pkg.name, ver.name, r.error());
        } else {
          core::logf("minion store: removed package {}@{}, which no deployment records", pkg.name, ver.name);
          continue;
        }
      }
      if (auto r = settlePackageTree(PackagesDir(), pkg.name, ver.name); !r) {
        core::logf("minion store: make package {}@{} root's: {}", pkg.name, ver.name, r.error());
      }
    }
  }

  if (!recordsKnown) return;
  auto data = readDir(DataDir());
  for (const DirEntry& e : data ? *data : std::vector<DirEntry>{}) {
    const bool named =
        std::any_of(records->begin(), records->end(), [&](const Deployment& d) { return d.DeploymentID == e.name; });
    if (named || !e.isDir) continue;
    auto dir = openChildDir(DataDir(), e.name);
    struct stat st {};
    if (!dir || !*dir || ::fstat((*dir)->get(), &st) != 0) continue;
    if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0700) continue;
    const std::string path = core::joinPath(DataDir(), e.name);
    if (auto r = retireDataDir((*dir)->get(), path); !r) {
      core::logf("minion store: make data of removed deployment {} root's: {}", e.name, r.error());
    } else {
      core::logf("minion store: data of removed deployment {} kept at {}, now root's", e.name, path);
    }
  }
}

// Takes no lock, which lets UpdateDeployment reach it through LoadDeployment while already holding
// mu_.
Result<std::vector<Deployment>> Store::ListDeployments() const {
  bool allReadable = false;
  return readRecords(DeploymentsDir(), &allReadable);
}

Result<std::optional<Deployment>> Store::LoadDeployment(std::string_view deploymentID) const {
  auto all = ListDeployments();
  if (!all) return all.error();
  for (auto& d : *all) {
    // Matches the id inside the record, not the file name. "Not found" is a successful result
    // holding nullopt, apart from a failure to list the directory.
    if (d.DeploymentID == deploymentID) return std::optional<Deployment>(std::move(d));
  }
  return std::optional<Deployment>();
}

Result<void> Store::saveLocked(const Deployment& d) {
  return fsutil::WriteAtomic(core::joinPath(DeploymentsDir(), d.DeploymentID + ".json"), encodeDeployment(d), 0600);
}

Result<void> Store::SaveDeployment(const Deployment& d) {
  core::MutexLock lock(mu_);
  return saveLocked(d);
}

Result<bool> Store::UpdateDeployment(std::string_view deploymentID,
                                     const std::function<Result<void>(Deployment&)>& change) {
  core::MutexLock lock(mu_);
  auto current = LoadDeployment(deploymentID);
  if (!current) return core::wrap("load deployment record", current.error());
  if (!*current) return false;
  Deployment d = std::move(**current);
  if (auto r = change(d); !r) return r.error();
  if (auto r = saveLocked(d); !r) return r.error();
  return true;
}

Result<void> Store::DeleteDeploymentRecord(std::string_view deploymentID) {
  core::MutexLock lock(mu_);
  return removeFile(core::joinPath(DeploymentsDir(), std::string(deploymentID) + ".json"));
}

LoadedManifest Store::LoadManifest(std::string_view packageID, std::string_view version) const {
  LoadedManifest out{Error(""), PackageDir(packageID, version)};
  auto text = readManifestFile(out.dir);
  if (!text) {
    out.manifest = text.error();
  } else {
    out.manifest = ParseManifest(*text);
  }
  return out;
}

Result<extract::StagedArchive> Store::ReceivePackage(const extract::Reader& body, std::int64_t declaredSize,
                                                     std::string_view expectedDigest) {
  // Besides creating the staging directory, this puts a first-time sweep before the new archive
  // exists. The lock is released on return, so a slow upload does not block other store
  // operations.
  if (auto r = EnsureLayout(); !r) return r.error();
  return extract::ReceiveAndVerify(body, declaredSize, expectedDigest, stagingDir(), limits());
}

// A package that passed every check but the store's own state
// (duplicates, single instance): its tree extracted into dir, a fresh
// directory of the staging area that its owner removes (moved is set once
// placeLocked has moved it into place).
struct Store::extractedPackage {
  Manifest manifest;
  std::string digest;  // normalized
  std::string dir;
  bool moved = false;
};

Result<Store::extractedPackage> Store::verifyAndExtract(const std::string& stagedArchivePath,
                                                        std::string_view expectedDigest,
                                                        std::string_view expectedPackageID,
                                                        std::string_view signature) {
  const core::ScopeExit removeStaged([&] { ::unlink(stagedArchivePath.c_str()); });

  auto expected = extract::NormalizeSHA256(expectedDigest);
  if (!expected) return Error::sentinelf(ErrDigestMismatch, expected.error().message());
  auto got = extract::FileSHA256(stagedArchivePath);
  if (!got) return core::wrap("read staged package", got.error());
  if (*got != *expected) {
    return Error::sentinelf(ErrDigestMismatch, fmt::format("got {}, want {}", *got, *expected));
  }
  if (auto r = VerifySignature(*expected, signature, TrustedKeys); !r) {
    return Error::sentinelf(ErrSignatureMismatch, r.error().message());
  }

  std::string extractDir = stagingDir() + "/" + std::string(kExtractPrefix) + "XXXXXX";
  if (::mkdtemp(extractDir.data()) == nullptr) {
    const std::string pattern = stagingDir() + "/" + std::string(kExtractPrefix) + "*";
    return core::wrap("create extraction staging dir", core::pathError("mkdirtemp", pattern, errno));
  }
  core::ScopeExit removeExtracted([&] { (void)removeTree(extractDir); });

  // Root's and writable by no one else: code of other uids runs from the
  // tree, and what the agent later reads from it (the manifest, the panel)
  // must stay what was signed.
  if (auto r = extract::ExtractTarGzFile(stagedArchivePath, extractDir, limits(), extract::Ownership::Root); !r) {
    return Error::sentinelf(ErrArchiveInvalid, r.error().message());
  }
  auto text = readManifestFile(extractDir);
  if (!text) {
    return Error::sentinelf(ErrManifestInvalid,
                            fmt::format("package is missing manifest.json: {}", text.error().message()));
  }
  auto manifest = ParseManifest(*text);
  if (!manifest) return Error::sentinelf(ErrManifestInvalid, manifest.error().message());
  const Manifest& m = *manifest;
  if (m.ID != expectedPackageID) {
    return Error::sentinelf(ErrIDMismatch, fmt::format("package id {} does not match requested {}", core::quote(m.ID),
                                                       core::quote(expectedPackageID)));
  }
  if (auto r = Validate(m, Policy, extractDir); !r) {
    return Error::sentinelf(ErrManifestInvalid, r.error().message());
  }
  removeExtracted.dismiss();
  return extractedPackage{std::move(*manifest), std::move(*expected), std::move(extractDir)};
}

// packages/<id> and what is in it are reached beneath the descriptor of
// packages, never through a link.
Result<void> Store::placeLocked(extractedPackage& p) {
  const Manifest& m = p.manifest;
  const std::string dest = PackageDir(m.ID, m.Version);
  auto packagesFd = fsutil::OpenRoot(PackagesDir());
  if (!packagesFd) return core::wrap("prepare package directory", packagesFd.error());
  struct stat st {};
  if (::fstatat(packagesFd->get(), (m.ID + "/" + m.Version).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Error::sentinelf(ErrVersionInstalled, fmt::format("package {}@{} is already installed", m.ID, m.Version));
  }
  auto idFd = fsutil::MkdirAllBeneath(packagesFd->get(), m.ID, 0755, true);
  if (!idFd) return core::wrap("prepare package directory", idFd.error());
  auto stagingFd = fsutil::OpenRoot(stagingDir());
  if (!stagingFd) return core::wrap("install package", stagingFd.error());
  const std::string extractName = p.dir.substr(p.dir.rfind('/') + 1);
  // Never onto something that exists, not even an empty directory (which
  // a plain rename would silently replace).
  if (::renameat2(stagingFd->get(), extractName.c_str(), idFd->get(), m.Version.c_str(), RENAME_NOREPLACE) != 0) {
    const Error sys = Error::fromErrno(errno);
    return core::wrap("install package",
                      Error::withCause(fmt::format("rename {} {}: {}", p.dir, dest, sys.message()), sys));
  }
  p.moved = true;
  // Best effort: the new name survives a crash.
  (void)::fsync(idFd->get());
  auto installed = fsutil::OpenDirBeneath(idFd->get(), m.Version, kNoLinks);
  if (!installed || ::fchmod(installed->get(), 0755) != 0) {
    const int err = installed ? errno : core::errnoOf(installed.error());
    return core::wrap("set package directory permissions", core::pathError("chmod", dest, err));
  }
  return core::ok();
}

Result<InstalledPackage> Store::VerifyAndInstallPackage(const std::string& stagedArchivePath,
                                                        std::string_view expectedDigest,
                                                        std::string_view expectedPackageID, std::string_view signature,
                                                        const std::vector<Deployment>& deployments) {
  auto extracted = verifyAndExtract(stagedArchivePath, expectedDigest, expectedPackageID, signature);
  if (!extracted) return extracted.error();
  extractedPackage& pkg = *extracted;
  const core::ScopeExit removeExtracted([&pkg] {
    if (!pkg.moved) (void)removeTree(pkg.dir);
  });
  const Manifest& m = pkg.manifest;

  core::MutexLock lock(mu_);
  if (m.SingleInstance) {
    // The caller's list may be older than a deployment made meanwhile;
    // the records on disk are asked as well.
    bool allReadable = false;
    auto current = readRecords(DeploymentsDir(), &allReadable);
    if (hasDeploymentOf(deployments, m.ID) || (current && hasDeploymentOf(*current, m.ID))) {
      return singleInstanceError(m.ID);
    }
  }
  if (auto r = placeLocked(*extracted); !r) return r.error();
  return InstalledPackage{m, extracted->digest};
}

Result<Deployment> Store::CreateDeployment(const Manifest& m, std::string_view digest, bool autostart,
                                           std::optional<json::Object> configuration, const UIDAllocator& allocate) {
  auto id = newDeploymentID();
  if (!id) return id.error();

  core::MutexLock lock(mu_);
  bool allReadable = false;
  auto current = readRecords(DeploymentsDir(), &allReadable);
  if (!current) return current.error();
  if (m.SingleInstance && hasDeploymentOf(*current, m.ID)) return singleInstanceError(m.ID);
  // A uid held back for data an uninstalled deployment left behind counts
  // as used by that deployment.
  auto held = readHeldLocked();
  if (!held) return core::wrap("allocate isolation UID", held.error());
  std::vector<Deployment> users = *current;
  for (const HeldUID& h : *held) {
    Deployment placeholder;
    placeholder.DeploymentID = h.DeploymentID;
    placeholder.UID = h.UID;
    users.push_back(std::move(placeholder));
  }
  auto uid = allocate(users);
  if (!uid) return core::wrap("allocate isolation UID", uid.error());

  Deployment d;
  d.DeploymentID = std::move(*id);
  d.PackageID = m.ID;
  d.Version = m.Version;
  d.Digest = std::string(digest);
  d.Enabled = true;
  d.Autostart = autostart || m.Runtime.AutostartDefault;
  d.InstalledAt = core::Time::now();
  if (configuration) d.Configuration = genericConfiguration(*configuration);
  d.UID = *uid;
  if (auto r = saveLocked(d); !r) return core::wrap("persist deployment record", r.error());
  return d;
}

std::string Store::heldUIDsPath() const {
  return core::joinPath(Root, kHeldUIDsFile);
}

Result<std::vector<HeldUID>> Store::readHeldLocked() const {
  auto text = core::readFile(heldUIDsPath());
  if (!text) {
    if (core::errnoOf(text.error()) == ENOENT) return std::vector<HeldUID>{};
    return text.error();
  }
  auto held = parseHeldUIDs(*text);
  if (!held) return core::wrapf(held.error(), "read {}", heldUIDsPath());
  return held;
}

Result<std::vector<HeldUID>> Store::HeldUIDs() {
  core::MutexLock lock(mu_);
  return readHeldLocked();
}

Result<void> Store::HoldUID(const Deployment& d, std::string_view locationID) {
  core::MutexLock lock(mu_);
  auto held = readHeldLocked();
  if (!held) return core::wrap("hold isolation UID", held.error());
  const bool already = std::any_of(held->begin(), held->end(), [&](const HeldUID& h) {
    return h.UID == d.UID && h.DeploymentID == d.DeploymentID && h.LocationID == locationID;
  });
  if (already) return core::ok();
  held->push_back(HeldUID{d.UID, d.DeploymentID, std::string(locationID), core::Time::now()});
  if (auto r = fsutil::WriteAtomic(heldUIDsPath(), json::encodeIndent(heldUIDsValue(*held), "  "), 0600); !r) {
    return core::wrap("hold isolation UID", r.error());
  }
  return core::ok();
}

Result<void> Store::removePackageVersionLocked(std::string_view packageID, std::string_view version) {
  return removeTree(PackageDir(packageID, version));
}

Result<void> Store::RemovePackageVersion(std::string_view packageID, std::string_view version) {
  core::MutexLock lock(mu_);
  return removePackageVersionLocked(packageID, version);
}

bool Store::versionUsedLocked(std::string_view packageID, std::string_view version) const {
  bool allReadable = false;
  auto records = readRecords(DeploymentsDir(), &allReadable);
  // A record that cannot be read might name it.
  if (!records || !allReadable) return true;
  return std::any_of(records->begin(), records->end(),
                     [&](const Deployment& d) { return d.PackageID == packageID && d.Version == version; });
}

Result<void> Store::RemoveUnusedVersion(std::string_view packageID, std::string_view version) {
  core::MutexLock lock(mu_);
  if (versionUsedLocked(packageID, version)) return core::ok();
  return removePackageVersionLocked(packageID, version);
}

Result<UpgradedDeployment> Store::UpgradeDeployment(const std::string& stagedArchivePath,
                                                    std::string_view expectedDigest, std::string_view signature,
                                                    const Deployment& from, std::optional<json::Object> configuration) {
  auto extracted = verifyAndExtract(stagedArchivePath, expectedDigest, from.PackageID, signature);
  if (!extracted) return extracted.error();
  extractedPackage& pkg = *extracted;
  const core::ScopeExit removeExtracted([&pkg] {
    if (!pkg.moved) (void)removeTree(pkg.dir);
  });
  const Manifest& m = pkg.manifest;

  core::MutexLock lock(mu_);
  bool allReadable = false;
  auto current = readRecords(DeploymentsDir(), &allReadable);
  if (!current) return core::wrap("load deployment record", current.error());
  auto it = std::find_if(current->begin(), current->end(),
                         [&](const Deployment& d) { return d.DeploymentID == from.DeploymentID; });
  if (it == current->end()) return Error::sentinelf(ErrNoDeployment, from.DeploymentID);
  if (it->PackageID != from.PackageID || it->Version != from.Version || it->Digest != from.Digest) {
    return Error::sentinelf(ErrDeploymentChanged,
                            fmt::format("{} now records {}@{}", from.DeploymentID, it->PackageID, it->Version));
  }
  if (m.Version == it->Version) {
    return Error::sentinelf(ErrVersionInstalled,
                            fmt::format("deployment {} already runs {}@{}", from.DeploymentID, m.ID, m.Version));
  }
  const bool others = std::any_of(current->begin(), current->end(), [&](const Deployment& d) {
    return d.DeploymentID != from.DeploymentID && d.PackageID == m.ID;
  });
  if (m.SingleInstance && others) return singleInstanceError(m.ID);

  UpgradedDeployment u{.before = *it, .after = *it, .manifest = m, .reused = false};
  u.after.Version = m.Version;
  u.after.Digest = extracted->digest;
  if (configuration) u.after.Configuration = genericConfiguration(*configuration);

  // The version may be in use already: by a deployment whose record names
  // the same archive it is shared; anything else there (another archive
  // under the same version, or an install whose record is not written
  // yet) is not this upload's to take.
  const bool sameArchive = std::any_of(current->begin(), current->end(), [&](const Deployment& d) {
    return d.PackageID == m.ID && d.Version == m.Version && d.Digest == extracted->digest;
  });
  if (sameArchive && ::access(PackageDir(m.ID, m.Version).c_str(), F_OK) == 0) {
    u.reused = true;
  } else if (auto r = placeLocked(*extracted); !r) {
    // A failed mode change leaves the moved tree behind: it is nobody's.
    if (extracted->moved) (void)removePackageVersionLocked(m.ID, m.Version);
    return r.error();
  }
  // The one step that switches: before it the old version is recorded,
  // after it the new one, both installed throughout.
  if (auto r = saveLocked(u.after); !r) {
    if (!u.reused) (void)removePackageVersionLocked(m.ID, m.Version);
    return core::wrap("persist deployment record", r.error());
  }
  return u;
}

Result<void> Store::RevertUpgrade(const UpgradedDeployment& u) {
  core::MutexLock lock(mu_);
  auto current = LoadDeployment(u.after.DeploymentID);
  if (!current) return core::wrap("load deployment record", current.error());
  if (*current) {
    Deployment d = std::move(**current);
    if (d.PackageID != u.after.PackageID || d.Version != u.after.Version || d.Digest != u.after.Digest) {
      return Error::sentinelf(ErrDeploymentChanged,
                              fmt::format("{} now records {}@{}", d.DeploymentID, d.PackageID, d.Version));
    }
    d.Version = u.before.Version;
    d.Digest = u.before.Digest;
    d.Configuration = u.before.Configuration;
    if (auto r = saveLocked(d); !r) return core::wrap("persist deployment record", r.error());
  }
  if (versionUsedLocked(u.after.PackageID, u.after.Version)) return core::ok();
  return removePackageVersionLocked(u.after.PackageID, u.after.Version);
}

Result<void> Store::Uninstall(const std::vector<Deployment>& deployments, const Deployment& record) {
  core::MutexLock lock(mu_);
  // The data directory is root's alone before the uid is given up, so
  // that whatever of it a failure below leaves behind is out of reach of
  // the next deployment with that uid.
  const std::string dataDir = DeploymentDataDir(record.DeploymentID);
  auto data = openChildDir(DataDir(), record.DeploymentID);
  if (!data) return core::wrap("remove deployment data dir", data.error());
  if (*data) {
    if (auto r = closeToRoot((*data)->get(), dataDir); !r) return core::wrap("remove deployment data dir", r.error());
  }
  if (auto r = removeFile(core::joinPath(DeploymentsDir(), record.DeploymentID + ".json")); !r) {
    return core::wrap("remove deployment record", r.error());
  }
  if (auto r = removeTree(dataDir); !r) {
    // What is left is made root's throughout, down to what only the old
    // uid could reach before.
    if (*data) (void)fsutil::HandOverTree((*data)->get(), 0, 0, kKeptClearedBits);
    return core::wrap("remove deployment data dir", r.error());
  }
  bool allReadable = false;
  auto current = readRecords(DeploymentsDir(), &allReadable);
  const std::vector<Deployment>& others = current ? *current : deployments;
  const bool stillUsed = std::any_of(others.begin(), others.end(), [&](const Deployment& d) {
    return d.DeploymentID != record.DeploymentID && d.PackageID == record.PackageID && d.Version == record.Version;
  });
  if (stillUsed) return core::ok();
  return removePackageVersionLocked(record.PackageID, record.Version);
}

}  // namespace veskarine::minion
