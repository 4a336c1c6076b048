// Run modes. In bootstrap the node runs from its USB stick and keeps its
// identity, controllers and audit log on the persistent partition; when the
// partition is not mounted it runs degraded, with a throw-away identity and
// pairings that last until it stops. In active mode it runs from its
// installed disk and keeps them in the state directory.
//
// Only bootstrap with the partition mounted has a package store and a
// dispatcher; everywhere else the minion routes refuse service.
#include "cmd/veskarine-agent/run_modes.hpp"

#include <cstdlib>
#include <thread>

#include "internal/api/console_minions.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/log.hpp"
#include "internal/core/path.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/discovery/mounts.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/minion/cgroup.hpp"
#include "internal/minion/trustedkeys.hpp"
#include "internal/protocol/envelope.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::agent {

namespace {

// _Exit ends the process without running destructors or exit handlers, so a half-built node is not
// torn down.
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
  std::optional<api::StorageSnapshot> Snapshot;  // what the API shows of it, when mounted
};

// mkdtemp writes the generated name over the X's in place, which is why tmpl is both its argument
// and the result. Each call makes a new directory, so the degraded identity and pairings do not
// share one.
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

// An error here is not fatal, unlike in the identity and pairing loaders: it is logged, and the
// log returned beside it is used.
std::unique_ptr<audit::Log> loadAudit(const std::string& path) {
  auto [log, err] = audit::LoadPersistent(500, path);
  if (err) core::logf("audit log: starting fresh ({})", err->message());
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(log);
}

// The boot disk's model and size, or "" and 0 when it cannot be told.
std::pair<std::string, std::uint64_t> bootDeviceInfo(cmdrunner::Runner& runner) {
  auto name = discovery::BootDiskDevice(runner);
  if (!name) return {"", 0};
  auto disks = discovery::ListDisks(runner);
  if (!disks) return {"", 0};
  for (const auto& d : *disks) {
    // The device name comes bare, such as sdb, while the list holds full paths, such as /dev/sdb.
    if (d.Device == "/dev/" + *name) return {d.Model, d.SizeBytes};
  }
  return {"", 0};
}

// Every dispatcher event goes to the audit log and to every WebSocket
// client; a state change also to the console's minion table, so that it
// shows crashes and restarts the API did not ask for. (n.control exists
// before the dispatcher first reports anything: boot reconciliation runs
// after assembly has made it.)
minion::EventFunc dispatcherEvents(Node& n) {
  return [&n](const std::string& id, const std::string& name, const std::string& detail) {
    n.audit->Record({.Actor = "system", .Action = name, .Detail = detail, .DeployID = id, .Successful = true});
    core::json::Object payload;
    payload["detail"] = detail;
    n.hub->Broadcast(protocol::NewEvent(id, "", name, payload));
    if (name == "state_changed" && n.control) api::RefreshConsoleMinionState(*n.console, *n.control, id);
  };
}

StorageOutcome bootstrapApp(Node& n, const config::Config& cfg, const core::HostPaths& paths,
                            cmdrunner::Runner& runner) {
  const std::string& root = paths.persistentMount;
  auto mounted = discovery::IsMountPoint(root, paths.proc);
  if (!mounted || !*mounted) {
    core::logLine("WARNING: VESSTATE is not mounted; starting in degraded/recovery mode with no installed Minions");
    n.identityDir = mustTempDir(paths);
    n.identity = loadIdentity(n.identityDir, "degraded-mode ephemeral identity");
    n.pairing = newManager(mustTempDir(paths), "degraded-mode pairing manager");
    n.audit = audit::NewLog(200);
    return {.Degraded = true, .DegradedReason = "VESSTATE did not mount; run vesstate-init or reflash the USB"};
  }

  n.identityDir = root + "/agent";
  n.identity = loadIdentity(n.identityDir, "identity");
  n.pairing = newManager(root + "/agent/controllers", "pairing manager");
  n.store = std::make_unique<minion::Store>(root + "/minions", minion::DefaultPolicy(), minion::ReleaseTrustedKeys());
  if (auto laid = n.store->EnsureLayout(); !laid) fatal("minion store", laid.error());
  n.audit = loadAudit(root + "/audit/audit.json");
  (void)cfg;

  n.hub = api::NewHub();
  minion::LaunchPaths launch{.runtimeRoot = core::joinPath(paths.runtimeRoot, "minions"),
                             .cgroupRoot = paths.cgroupRoot};
  n.dispatcher =
      minion::NewDispatcher(*n.store, launch, minion::CgroupsAvailable(paths.cgroupRoot), dispatcherEvents(n));
  n.broker = std::make_unique<minion::BrokerOps>(n.store.get(), runner, paths);
  n.dispatcher->SetBroker(n.broker->Hooks());
  if (cfg.TestRestartBackoffMS > 0) {
    const std::chrono::milliseconds first(cfg.TestRestartBackoffMS);
    n.dispatcher->SetRestartTiming({.firstDelay = first, .maxDelay = first * 300});
  }

  std::uint64_t freeBytes = 0, total = 0;
  if (auto usage = vesstate::DiskUsage(root)) {
    freeBytes = usage->FreeBytes;
    total = usage->CapacityBytes;
  } else {
    core::logf("read VESSTATE capacity: {}", usage.error().message());
  }
  auto [model, deviceSize] = bootDeviceInfo(runner);
  api::StorageSnapshot snap;
  snap.Mounted = true;
  snap.CapacityBytes = total;
  snap.FreeBytes = freeBytes;
  snap.DeviceCapacityBytes = deviceSize;
  snap.UnallocatedBytes = total < deviceSize ? deviceSize - total : 0;
  snap.DeviceModel = model;
  return {.Mounted = true, .CapacityBytes = total, .FreeBytes = freeBytes, .Snapshot = snap};
}

// What start-up learned about the data volume of active mode, for the
// console.
struct DataVolume {
  std::string Mount;
  std::uint64_t FreeBytes = 0;
  std::uint64_t CapacityBytes = 0;
};

DataVolume activeApp(Node& n, const config::Config& cfg) {
  auto mounted = discovery::IsMountPoint(cfg.StorageRoot);
  if (!mounted) fatal("verify storage mount", mounted.error());
  if (!*mounted) {
    core::logf("refusing active mode: {} is not a mounted data filesystem", cfg.StorageRoot);
    std::_Exit(1);
  }
  if (auto r = fsutil::MkdirAll(cfg.SharesRoot(), 0777); !r) fatal("prepare shares root", r.error());

  n.identityDir = cfg.StateDir;
  n.identity = loadIdentity(n.identityDir, "identity");
  n.pairing = newManager(cfg.StateDir + "/controllers", "pairing manager");
  n.audit = loadAudit(cfg.StateDir + "/audit.json");

  DataVolume volume{.Mount = cfg.StorageRoot};
  if (auto usage = vesstate::DiskUsage(cfg.StorageRoot)) {
    volume.FreeBytes = usage->FreeBytes;
    volume.CapacityBytes = usage->CapacityBytes;
  } else {
    core::logf("read data volume capacity: {}", usage.error().message());
  }
  return volume;
}

// The record of deployment id, read alone: a boot that starts every
// deployment reads each once, where ListDeployments would read all of them
// for each.
std::optional<minion::Deployment> deploymentRecord(const minion::Store& store, const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.starts_with('.')) return std::nullopt;
  auto text = core::readFile(core::joinPath(store.DeploymentsDir(), id + ".json"));
  if (!text) return std::nullopt;
  auto d = minion::parseDeployment(*text);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// The agent's own log lines come from the audit records (audit/loglines.hpp);
// with minion services, the package, version and failure of a deployment
// come from the store and the dispatcher.
void logAuditedActions(Node& n) {
  n.logLines = std::make_unique<audit::LogLines>();
  n.audit->SetObserver([&lines = *n.logLines](const audit::Record& rec) { lines.Observe(rec); });
  if (!n.store || !n.dispatcher) return;
  n.logLines->SetFacts([&store = *n.store, &dispatcher = *n.dispatcher](const std::string& id) {
    audit::DeploymentFacts facts;
    if (auto d = deploymentRecord(store, id)) {
      facts.PackageID = d->PackageID;
      facts.Version = d->Version;
    }
    if (auto live = dispatcher.Status(id)) {
      facts.Detail = live->Detail;
      facts.RestartCount = live->RestartCount;
    }
    return std::optional<audit::DeploymentFacts>(std::move(facts));
  });
}

}  // namespace

std::unique_ptr<Node> assemble(const config::Config& cfg, const core::HostPaths& paths, api::WorkerPool& tasks) {
  auto n = std::make_unique<Node>();
  n->console = console::New(paths);

  static cmdrunner::Exec exec;  // stateless: one for every caller
  std::optional<StorageOutcome> storage;
  std::optional<DataVolume> volume;
  if (cfg.Mode == config::Mode::Active) {
    volume = activeApp(*n, cfg);
  } else {
    storage = bootstrapApp(*n, cfg, paths, exec);
  }
  if (!n->hub) n->hub = api::NewHub();
  // Nothing has been recorded yet: the dispatcher's events begin with
  // boot reconciliation below.
  logAuditedActions(*n);
  std::optional<api::MinionServices> minions;
  if (n->store && n->dispatcher) {
    n->records = std::make_unique<api::StoreRecords>(*n->store);
    n->control = std::make_unique<api::DispatcherControl>(*n->dispatcher);
    minions.emplace(api::MinionServices{.store = *n->store, .records = *n->records, .control = *n->control});
  }
  n->app = std::make_unique<api::App>(api::AppParts{.cfg = cfg,
                                                    .identity = *n->identity,
                                                    .pairing = *n->pairing,
                                                    .audit = *n->audit,
                                                    .console = *n->console,
                                                    .hub = *n->hub,
                                                    .runner = exec,
                                                    .tasks = tasks,
                                                    .version = std::string(buildinfo::Version()),
                                                    .paths = paths,
                                                    .minions = minions,
                                                    .wsLimits = {}});
  if (storage && storage->Snapshot) n->app->SetStorageSnapshot(*storage->Snapshot);

  n->console->Update([&](console::State& s) {
    s.Mode = core::nameOf(config::kModeNames, cfg.Mode);
    s.Version = buildinfo::Version();
    s.Hostname = n->identity->Hostname;
    s.NodeID = n->identity->NodeID;
    s.Fingerprint = n->identity->Fingerprint();
    s.Port = cfg.Port;
    s.DeveloperMode = cfg.DeveloperMode;
    // Controllers paired before this start are paired now.
    if (auto label = n->pairing->LastPairedLabel()) {
      s.Paired = true;
      s.ControllerLabel = *label;
    }
    if (volume) {
      s.DataVolume = volume->Mount;
      s.DataVolumeFreeBytes = volume->FreeBytes;
      s.DataVolumeCapacityBytes = volume->CapacityBytes;
    }
    if (storage) {
      s.VesstateMounted = storage->Mounted;
      s.VesstateFreeBytes = storage->FreeBytes;
      s.VesstateCapacityBytes = storage->CapacityBytes;
      s.Degraded = storage->Degraded;
      s.DegradedReason = storage->DegradedReason;
    }
  });

  // The dispatcher watches its processes for crashes on a thread of its own.
  if (minion::Dispatcher* d = n->dispatcher.get()) {
    // Before the servers start: the API never sees a deployment that boot
    // has not settled yet.
    for (const core::Error& err : d->Reconcile()) core::logf("boot reconciliation: {}", err.message());
    // The deployments as reconciliation left them; state events keep the
    // rows current from here on.
    api::RefreshConsoleMinions(*n->console, *n->records, *n->control);
  }

  n->console->Start();
  return n;
}

}  // namespace veskarine::agent
