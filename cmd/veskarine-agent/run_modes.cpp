// Run modes. In bootstrap the node runs from its USB stick and keeps its
// identity, controllers and audit log on the persistent partition; when the
// partition is not mounted it runs degraded, with a throw-away identity and
// pairings that last until it stops. In active mode it runs from its
// installed disk and keeps them in the state directory.
//
// The package store, the dispatcher and the boot disk's facts join this
// assembly as their subsystems arrive; until then the minion routes refuse
// service in every mode, as in degraded mode.
#include "cmd/veskarine-agent/run_modes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <thread>

#include "internal/core/log.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/discovery/mounts.hpp"

namespace veskarine::agent {

namespace {

[[noreturn]] void fatal(std::string_view what, const core::Error& err) {
  core::logf("{}: {}", what, err.message());
  std::_Exit(1);
}

// What start-up learned about the persistent partition, for the console.
struct StorageOutcome {
  bool Mounted = false;
  bool Degraded = false;
  std::string DegradedReason;
  std::uint64_t CapacityBytes = 0;
  std::uint64_t FreeBytes = 0;
};

std::string mustTempDir(const core::HostPaths& paths) {
  std::string tmpl = paths.tmp + "/veskarine-degraded-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fatal("create degraded-mode scratch dir", core::pathError("mkdir", tmpl, errno));
  }
  return tmpl;
}

std::unique_ptr<identity::Identity> loadIdentity(const std::string& dir, std::string_view what) {
  auto id = identity::LoadOrCreate(dir);
  if (!id) fatal(what, id.error());
  return std::make_unique<identity::Identity>(std::move(*id));
}

std::unique_ptr<pairing::Manager> newManager(const std::string& dir, std::string_view what) {
  auto m = pairing::NewManager(dir);
  if (!m) fatal(what, m.error());
  return std::move(*m);
}

std::unique_ptr<audit::Log> loadAudit(const std::string& path) {
  auto [log, err] = audit::LoadPersistent(500, path);
  if (err) core::logf("audit log: starting fresh ({})", err->message());
  return std::move(log);
}

// Free space for unprivileged writers and total size of a mounted filesystem.
core::Result<std::pair<std::uint64_t, std::uint64_t>> diskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return core::pathError("statfs", path, errno);
  return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t(st.f_bavail) * st.f_frsize,
                                                 std::uint64_t(st.f_blocks) * st.f_frsize};
}

StorageOutcome bootstrapApp(Node& n, const config::Config& cfg, const core::HostPaths& paths) {
  const std::string& root = paths.persistentMount;
  auto mounted = discovery::IsMountPoint(root, paths.proc);
  if (!mounted || !*mounted) {
    core::logLine("WARNING: VESSTATE is not mounted; starting in degraded/recovery mode with no installed Minions");
    n.identity = loadIdentity(mustTempDir(paths), "degraded-mode ephemeral identity");
    n.pairing = newManager(mustTempDir(paths), "degraded-mode pairing manager");
    n.audit = audit::NewLog(200);
    return {.Degraded = true,
            .DegradedReason = "VESSTATE did not mount; run vesstate-init or reflash the USB"};
  }

  n.identity = loadIdentity(root + "/agent", "identity");
  n.pairing = newManager(root + "/agent/controllers", "pairing manager");
  n.audit = loadAudit(root + "/audit/audit.json");
  (void)cfg;

  std::uint64_t freeBytes = 0, total = 0;
  if (auto usage = diskUsage(root)) {
    std::tie(freeBytes, total) = *usage;
  } else {
    core::logf("read VESSTATE capacity: {}", usage.error().message());
  }
  api::StorageSnapshot snap;
  snap.Mounted = true;
  snap.CapacityBytes = total;
  snap.FreeBytes = freeBytes;
  n.app.SetStorageSnapshot(snap);
  return {.Mounted = true, .CapacityBytes = total, .FreeBytes = freeBytes};
}

void activeApp(Node& n, const config::Config& cfg) {
  auto mounted = discovery::IsMountPoint(cfg.StorageRoot);
  if (!mounted) fatal("verify storage mount", mounted.error());
  if (!*mounted) {
    core::logf("refusing active mode: {} is not a mounted data filesystem", cfg.StorageRoot);
    std::_Exit(1);
  }
  if (auto r = fsutil::MkdirAll(cfg.SharesRoot(), 0777); !r) fatal("prepare shares root", r.error());

  n.identity = loadIdentity(cfg.StateDir, "identity");
  n.pairing = newManager(cfg.StateDir + "/controllers", "pairing manager");
  n.audit = loadAudit(cfg.StateDir + "/audit.json");
}

}  // namespace

std::unique_ptr<Node> assemble(const config::Config& cfg, const core::HostPaths& paths) {
  auto n = std::make_unique<Node>();
  n->console = console::New(paths);

  std::optional<StorageOutcome> storage;
  if (cfg.Mode == "active") {
    activeApp(*n, cfg);
  } else {
    storage = bootstrapApp(*n, cfg, paths);
  }
  n->hub = api::NewHub();
  api::App& app = n->app;
  app.Cfg = &cfg;
  app.Identity = n->identity.get();
  app.Pairing = n->pairing.get();
  app.Audit = n->audit.get();
  app.Console = n->console.get();
  app.Hub = n->hub.get();
  static cmdrunner::Exec exec;  // stateless: one for every caller
  app.Runner = &exec;
  app.Version = kVersion;
  app.Paths = paths;

  n->console->Update([&](console::State& s) {
    s.Mode = cfg.Mode;
    s.Version = kVersion;
    s.Hostname = n->identity->Hostname;
    s.NodeID = n->identity->NodeID;
    s.Fingerprint = n->identity->Fingerprint();
    s.Port = cfg.Port;
    s.DeveloperMode = cfg.DeveloperMode;
    if (storage) {
      s.VesstateMounted = storage->Mounted;
      s.VesstateFreeBytes = storage->FreeBytes;
      s.VesstateCapacityBytes = storage->CapacityBytes;
      s.Degraded = storage->Degraded;
      s.DegradedReason = storage->DegradedReason;
    }
  });

  console::Console* c = n->console.get();
  std::thread([c] { c->Start(); }).detach();
  return n;
}

}  // namespace veskarine::agent
