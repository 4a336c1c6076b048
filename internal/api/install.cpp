// Package installation endpoints: the optional metadata step and the
// upload of the signed archive.
//
// The upload is checked from the cheapest test to the dearest: storage,
// then the request's headers, then the announced metadata, and only then
// is the body streamed into the store's staging directory, verified,
// extracted and moved into place, and a deployment record written. The
// store does the trusting (digest, signature, manifest); this file maps
// its failures onto statuses and stable codes. Either the upload ends with
// an installed version and its record, or with neither: a record that
// cannot be written takes the freshly installed version with it, and the
// staged archive is gone on every way out.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/httputil.hpp"
#include "internal/api/install.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/random.hpp"
#include "internal/core/scopeexit.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/uid_pool.hpp"
#include "internal/protocol/envelope.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

inline constexpr std::string_view kPackageMediaType = "application/vnd.kelvariondm.minion+gzip";

// ---- the upload registry ----

core::Result<std::string> newRandomID() {
  // core::randomBytes aborts rather than hand out weak bytes, so there is
  // no failure to report here.
  return "upl-" + core::hexEncode(core::randomBytes(16));
}

core::Result<std::string> UploadRegistry::create(pendingUpload u) {
  auto id = newRandomID();
  if (!id) return core::wrap("generate upload id", id.error());
  u.expires = now_() + kUploadLifetime;
  core::MutexLock lock(mu_);
  pending_.insert_or_assign(*id, std::move(u));
  return id;
}

std::optional<pendingUpload> UploadRegistry::consume(const std::string& id) {
  std::optional<pendingUpload> u;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    u = std::move(it->second);
    pending_.erase(it);
  }
  if (now_() > u->expires) return std::nullopt;
  return u;
}

struct App::uploadRegistry : UploadRegistry {};

// ---- checks and error mapping ----

namespace {

void fail(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSONErrorCode(w, status, message, code);
}

core::Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return core::wrapf(core::Error::fromErrno(errno), "resolve {}", path);
  }
  return std::string(buf);
}

}  // namespace

core::Result<void> verifyWithinMount(const std::string& path, const std::string& root) {
  auto p = resolve(path);
  if (!p) return p.error();
  auto base = resolve(root);
  if (!base) return base.error();
  const bool inside = *p == *base || *base == "/" || (p->starts_with(*base) && (*p)[base->size()] == '/');
  if (!inside) return core::errorf("minion package store resolves outside VESSTATE: {}", *p);
  return core::ok();
}

installFailure classifyInstallError(const core::Error& err) {
  if (core::is(err, extract::ErrArchiveTooLarge)) return {413, "MINION_PACKAGE_TOO_LARGE"};
  if (core::is(err, extract::ErrArchiveDigestMismatch) || core::is(err, minion::ErrDigestMismatch)) {
    return {400, "MINION_DIGEST_MISMATCH"};
  }
  if (core::is(err, minion::ErrSignatureMismatch)) return {400, "MINION_SIGNATURE_INVALID"};
  if (core::is(err, minion::ErrArchiveInvalid)) return {400, "MINION_ARCHIVE_INVALID"};
  if (core::is(err, minion::ErrManifestInvalid)) return {400, "MINION_MANIFEST_INVALID"};
  if (core::is(err, minion::ErrIDMismatch)) return {400, "MINION_PACKAGE_ID_MISMATCH"};
  if (core::is(err, minion::ErrVersionInstalled)) return {409, "MINION_DUPLICATE_PACKAGE"};
  if (core::is(err, minion::ErrSingleInstance)) return {409, "MINION_SINGLE_INSTANCE_CONFLICT"};
  // Only upgrades meet these.
  if (core::is(err, minion::ErrNoDeployment)) return {404, "MINION_DEPLOYMENT_NOT_FOUND"};
  if (core::is(err, minion::ErrDeploymentChanged)) return {409, "MINION_OPERATION_IN_PROGRESS"};
  return {500, "MINION_INTERNAL_ERROR"};
}

namespace {

// The store is laid out and its packages stay on the persistent partition:
// within the store's root and within the partition's mount point, each
// with every link resolved, so neither a link in the store nor one in
// front of it sends an upload elsewhere.
core::Result<void> checkStorageReady(minion::Store& store, const std::string& persistentMount) {
  if (auto laid = store.EnsureLayout(); !laid) {
    return core::Error("minion package store is not writable: " + laid.error().message());
  }
  if (auto within = verifyWithinMount(store.PackagesDir(), store.Root); !within) return within;
  return verifyWithinMount(store.PackagesDir(), persistentMount);
}

// Records a failed install (or upgrade, of deploymentID).
void recordFailure(audit::Log& log, const http::Request& r, const std::string& packageID, std::string action,
                   const core::Error& err, const std::string& deploymentID = "") {
  log.Record({.Time = {},
              .Actor = controllerFromRequest(r),
              .Action = std::move(action),
              .Detail = err.message(),
              .DeployID = deploymentID,
              .PackageID = packageID,
              .Successful = false});
}

// Records a failed install (or upgrade) and answers it.
void failInstall(audit::Log& log, http::ResponseWriter& w, const http::Request& r, const std::string& packageID,
                 std::string action, const core::Error& err, const std::string& deploymentID = "") {
  recordFailure(log, r, packageID, std::move(action), err, deploymentID);
  const installFailure f = classifyInstallError(err);
  fail(w, f.status, f.code, err.message());
}

struct installMetadataRequest {
  std::string PackageID, Digest, Signature;
  bool Autostart = false;
  std::optional<Object> Configuration;

  core::Result<void> fromJSON(const core::json::Value& v) {
    auto o = core::json::asObject(v);
    if (!o) return o.error();
    for (auto r : {core::json::read(**o, "package_id", PackageID), core::json::read(**o, "digest", Digest),
                   core::json::read(**o, "signature", Signature), core::json::read(**o, "autostart", Autostart)}) {
      if (!r) return r;
    }
    if (auto it = (*o)->find("configuration"); it != (*o)->end() && !it->value().is_null()) {
      if (!it->value().is_object()) {
        return core::errorf("json: cannot unmarshal {} into field \"configuration\" of type object",
                            core::json::kindName(it->value()));
      }
      Configuration = it->value().as_object();
    }
    return core::ok();
  }
};

// Checks 1-5, before anything is read: storage, then the request's form
// and size, then room on the partition. Answers a refusal itself and then
// returns nothing; otherwise the announced body length.
std::optional<std::uint64_t> admitUpload(http::ResponseWriter& w, const http::Request& r, minion::Store& store,
                                         const std::string& persistentMount) {
  if (auto ready = checkStorageReady(store, persistentMount); !ready) {
    fail(w, 503, "MINION_STORAGE_UNAVAILABLE", ready.error().message());
    return std::nullopt;
  }
  if (r.header("Content-Type") != kPackageMediaType) {
    fail(w, 415, "MINION_ARCHIVE_INVALID", fmt::format("Content-Type must be {}", kPackageMediaType));
    return std::nullopt;
  }
  const std::optional<std::uint64_t> length = r.contentLength();
  if (!length || *length < 1) {
    fail(w, 411, "MINION_PACKAGE_TOO_LARGE", "Content-Length is required and must be a positive integer");
    return std::nullopt;
  }
  const std::int64_t limit = store.Policy.MaxPackageBytes;
  if (*length > static_cast<std::uint64_t>(limit)) {
    fail(w, 413, "MINION_PACKAGE_TOO_LARGE", fmt::format("package exceeds the {} byte limit", limit));
    return std::nullopt;
  }
  // Room for the archive, its extraction and some slack; a partition
  // whose figures cannot be read is not held against the upload.
  if (auto usage = vesstate::DiskUsage(persistentMount); usage && usage->FreeBytes / 5 < *length) {
    fail(w, 507, "MINION_INSUFFICIENT_SPACE", "insufficient VESSTATE free space for this package");
    return std::nullopt;
  }
  return length;
}

// What the archive must be: the package, digest and signature it is
// announced with, and how its deployment starts.
struct packageIdentity {
  std::string packageID, digest, signature;
  bool autostart = false;
  std::optional<Object> configuration;
};

// Checks 6-8: the identity from the headers, and from the metadata step
// when the upload names one (consumeUpload hands out a pending upload at
// most once). Answers a refusal itself and then returns nothing.
std::optional<packageIdentity> readPackageIdentity(
    http::ResponseWriter& w, const http::Request& r,
    const std::function<std::optional<pendingUpload>(const std::string&)>& consumeUpload) {
  packageIdentity id{.packageID = std::string(r.header("X-Kelvarion-Package-ID")),
                     .digest = std::string(r.header("X-Kelvarion-Package-Digest")),
                     .signature = std::string(r.header("X-Kelvarion-Package-Signature")),
                     .autostart = r.header("X-Kelvarion-Package-Autostart") == "true",
                     .configuration = std::nullopt};
  if (r.headers().has("X-Kelvarion-Upload-ID")) {
    auto pending = consumeUpload(std::string(r.header("X-Kelvarion-Upload-ID")));
    if (!pending) {
      fail(w, 400, "MINION_UPLOAD_ID_INVALID", "unknown or expired upload id");
      return std::nullopt;
    }
    if (pending->packageID != id.packageID || pending->digest != id.digest || pending->signature != id.signature) {
      fail(w, 400, "MINION_UPLOAD_ID_INVALID", "upload headers do not match the referenced upload metadata");
      return std::nullopt;
    }
    id.autostart = pending->autostart;
    id.configuration = std::move(pending->configuration);
  }
  if (id.packageID.empty() || id.digest.empty() || id.signature.empty()) {
    fail(w, 400, "MINION_ARCHIVE_INVALID",
         "X-Kelvarion-Package-ID, X-Kelvarion-Package-Digest and X-Kelvarion-Package-Signature headers are required");
    return std::nullopt;
  }
  return id;
}

// Checks 1-8 together: the upload is admitted and its identity known.
struct admittedUpload {
  std::uint64_t length = 0;
  packageIdentity id;
};
std::optional<admittedUpload> admitPackage(http::ResponseWriter& w, const http::Request& r, minion::Store& store,
                                           const std::string& persistentMount, UploadRegistry& uploads) {
  const std::optional<std::uint64_t> length = admitUpload(w, r, store, persistentMount);
  if (!length) return std::nullopt;
  std::optional<packageIdentity> id =
      readPackageIdentity(w, r, [&uploads](const std::string& uploadID) { return uploads.consume(uploadID); });
  if (!id) return std::nullopt;
  return admittedUpload{*length, std::move(*id)};
}

// Starts a freshly installed deployment that asks for it; a start that
// fails is recorded, and the install stands.
void autostartInstalled(audit::Log& log, DeploymentControl& control, const minion::Deployment& d,
                        const std::string& actor) {
  if (!d.Enabled || !d.Autostart) return;
  if (auto started = control.Start(d); !started) {
    log.Record({.Time = {},
                .Actor = actor,
                .Action = "minion.start_failed",
                .Detail = started.error().message(),
                .DeployID = d.DeploymentID,
                .PackageID = "",
                .Successful = false});
  }
}

}  // namespace

// ---- the handlers ----

void App::handleInstallMetadata(http::ResponseWriter& w, http::Request& r) {
  installMetadataRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (req.PackageID.empty() || req.Digest.empty() || req.Signature.empty()) {
    fail(w, 400, "MINION_ARCHIVE_INVALID", "package_id, digest and signature are required");
    return;
  }
  auto id = uploads().create({.packageID = req.PackageID,
                              .digest = req.Digest,
                              .signature = req.Signature,
                              .autostart = req.Autostart,
                              .configuration = std::move(req.Configuration),
                              .expires = {}});
  if (!id) {
    fail(w, 500, "MINION_INTERNAL_ERROR", id.error().message());
    return;
  }
  Object o;
  o["upload_id"] = *id;
  writeJSON(w, 201, o);
}

App::uploadRegistry& App::uploads() {
  std::call_once(uploadsOnce_, [this] { uploads_ = std::make_shared<uploadRegistry>(); });
  return *uploads_;
}

void App::handleInstallPackage(http::ResponseWriter& w, http::Request& r) {
  MinionServices& services = minions();
  minion::Store& store = services.store;
  // 1-5. storage, the request's form and size, room on the partition;
  // 6-8. what the archive must be
  std::optional<admittedUpload> admitted = admitPackage(w, r, store, paths_.persistentMount, uploads());
  if (!admitted) return;
  const std::uint64_t length = admitted->length;
  packageIdentity& id = admitted->id;

  // 9. the deployments the install is judged against
  auto deployments = services.records.ListDeployments();
  if (!deployments) {
    fail(w, 500, "MINION_INTERNAL_ERROR", deployments.error().message());
    return;
  }

  // 10-12. receive, verify and install, record
  extract::Reader body = [&r](char* buf, std::size_t n) { return r.read(buf, n); };
  auto staged = store.ReceivePackage(body, static_cast<std::int64_t>(length), id.digest);
  if (!staged) {
    failInstall(audit_, w, r, id.packageID, "minion.upload_failed", staged.error());
    return;
  }
  // The staged archive is gone however the upload ends.
  core::ScopeExit removeStaged([&cleanup = staged->cleanup] {
    if (cleanup) cleanup();
  });
  auto installed = store.VerifyAndInstallPackage(staged->path, id.digest, id.packageID, id.signature, *deployments);
  if (!installed) {
    failInstall(audit_, w, r, id.packageID, "minion.install_failed", installed.error());
    return;
  }
  auto created = store.CreateDeployment(installed->manifest, installed->digest, id.autostart,
                                        std::move(id.configuration), minion::AllocateUID);
  if (!created) {
    (void)store.RemovePackageVersion(installed->manifest.ID, installed->manifest.Version);
    failInstall(audit_, w, r, id.packageID, "minion.install_failed", created.error());
    return;
  }
  const minion::Deployment& d = *created;

  // 13-17. tell, start, show
  const std::string actor = controllerFromRequest(r);
  audit_.Record({.Time = {},
                 .Actor = actor,
                 .Action = "minion.installed",
                 .Detail = "",
                 .DeployID = d.DeploymentID,
                 .PackageID = d.PackageID,
                 .Successful = true});
  hub_.Broadcast(protocol::NewEvent(d.DeploymentID, "", "install_complete", view(d)));
  autostartInstalled(audit_, services.control, d, actor);
  refreshConsoleMinions();
  writeJSON(w, 201, view(d));
}

// ---- upgrading a deployment in place ----

// The deployments with an upgrade under way: a second upgrade of one of
// them is refused rather than interleaved with the first.
struct App::upgradesInFlight {
  core::Mutex mu;
  std::set<std::string> ids VK_GUARDED_BY(mu);

  bool claim(const std::string& id) {
    core::MutexLock lock(mu);
    return ids.insert(id).second;
  }
  void release(const std::string& id) {
    core::MutexLock lock(mu);
    ids.erase(id);
  }
  bool contains(const std::string& id) {
    core::MutexLock lock(mu);
    return ids.contains(id);
  }
};

App::upgradesInFlight& App::upgrades() {
  std::call_once(upgradesOnce_, [this] { upgrades_ = std::make_shared<upgradesInFlight>(); });
  return *upgrades_;
}

bool App::upgrading(const std::string& deploymentID) {
  return upgrades().contains(deploymentID);
}

// The upgrade route. Checked like an install (storage, the request's form,
// the identity, then the archive), for the deployment named in the path
// and its package. The new version is verified, extracted and moved into
// place while the old one still runs; the record switches in one atomic
// write; then a deployment that was running is stopped (an agent stop,
// never a crash) and started on the new version. If that start fails, the
// record switches back, the old version is started again, and the answer
// is 422 "MINION_UPGRADE_FAILED" saying why (500 with the same code when
// the old version does not start again either). Once the new version runs
// (or the deployment was not running), the old version's files go unless
// another deployment uses them.
void App::handleUpgrade(http::ResponseWriter& w, http::Request& r) {
  MinionServices& services = minions();
  minion::Store& store = services.store;
  std::optional<admittedUpload> admitted = admitPackage(w, r, store, paths_.persistentMount, uploads());
  if (!admitted) return;
  const std::uint64_t length = admitted->length;
  packageIdentity& id = admitted->id;

  FoundDeployment found = findDeployment(r.pathValue("id"));
  if (!found.dep) {
    fail(w, 404, "MINION_DEPLOYMENT_NOT_FOUND", "unknown deployment");
    return;
  }
  const minion::Deployment from = *found.dep;
  if (id.packageID != from.PackageID) {
    fail(w, 400, "MINION_PACKAGE_ID_MISMATCH",
         fmt::format("package id {} does not match the deployment's {}", core::quote(id.packageID),
                     core::quote(from.PackageID)));
    return;
  }
  const auto live = services.control.Status(from.DeploymentID);
  const bool busy =
      live && (live->State == minion::RuntimeState::Starting || live->State == minion::RuntimeState::Stopping);
  if (busy || !upgrades().claim(from.DeploymentID)) {
    fail(w, 409, "MINION_OPERATION_IN_PROGRESS", "an operation is in progress on this deployment; retry later");
    return;
  }
  upgradesInFlight& inFlight = upgrades();
  const core::ScopeExit release([&inFlight, &from] { inFlight.release(from.DeploymentID); });
  const std::string actor = controllerFromRequest(r);
  const std::string action = "minion.upgrade_failed";
  auto tell = [&](const core::Error& err) {
    Object payload;
    payload["package_id"] = from.PackageID;
    payload["version"] = from.Version;
    payload["error"] = err.message();
    hub_.Broadcast(protocol::NewEvent(from.DeploymentID, "", "upgrade_failed", payload));
  };

  extract::Reader body = [&r](char* buf, std::size_t n) { return r.read(buf, n); };
  auto staged = store.ReceivePackage(body, static_cast<std::int64_t>(length), id.digest);
  if (!staged) {
    tell(staged.error());
    failInstall(audit_, w, r, id.packageID, action, staged.error(), from.DeploymentID);
    return;
  }
  core::ScopeExit removeStaged([&cleanup = staged->cleanup] {
    if (cleanup) cleanup();
  });
  auto switched = store.UpgradeDeployment(staged->path, id.digest, id.signature, from, std::move(id.configuration));
  if (!switched) {
    tell(switched.error());
    failInstall(audit_, w, r, id.packageID, action, switched.error(), from.DeploymentID);
    return;
  }
  const minion::UpgradedDeployment& u = *switched;
  // As it is now, after the upload: what runs is what restarts.
  const auto now = services.control.Status(from.DeploymentID);
  const bool wasRunning = now && now->State == minion::RuntimeState::Running;
  const std::string change = fmt::format("{} -> {}", u.before.Version, u.after.Version);

  if (wasRunning) {
    // The process is gone even when its clean-up fails; the start says
    // whether the new version runs.
    if (auto stopped = services.control.Stop(from.DeploymentID); !stopped) {
      core::logWarning("minion {}: stop for upgrade: {}", from.DeploymentID, stopped.error().message());
    }
    if (auto started = services.control.Start(u.after); !started) {
      std::string message = fmt::format("upgrade {}@{} failed: the new version did not start: {}", u.after.PackageID,
                                        u.after.Version, started.error().message());
      int status = 422;
      if (auto reverted = store.RevertUpgrade(u); !reverted) {
        message += "; switching back failed: " + reverted.error().message();
        status = 500;
      } else if (auto restored = services.control.Start(u.before); !restored) {
        message += fmt::format("; {} did not start again: {}", u.before.Version, restored.error().message());
        status = 500;
      } else {
        message += fmt::format("; {} runs again", u.before.Version);
      }
      const core::Error err(message);
      tell(err);
      recordFailure(audit_, r, id.packageID, action, err, from.DeploymentID);
      refreshConsoleMinions();
      fail(w, status, "MINION_UPGRADE_FAILED", message);
      return;
    }
  }
  if (auto removed = store.RemoveUnusedVersion(u.before.PackageID, u.before.Version); !removed) {
    core::logWarning("minion {}: remove {}@{} after upgrade: {}", from.DeploymentID, u.before.PackageID,
                     u.before.Version, removed.error().message());
  }
  audit_.Record({.Time = {},
                 .Actor = actor,
                 .Action = "minion.upgraded",
                 .Detail = change,
                 .DeployID = u.after.DeploymentID,
                 .PackageID = u.after.PackageID,
                 .Successful = true});
  hub_.Broadcast(protocol::NewEvent(u.after.DeploymentID, "", "upgrade_complete", view(u.after)));
  refreshConsoleMinions();
  writeJSON(w, 200, view(u.after));
}

}  // namespace veskarine::api
