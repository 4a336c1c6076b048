// The control API's application object: every handler is an operation of
// App, and the constructor assembles the route tables (the control API's
// behind its two middlewares, and the gateway's).
//
// Start-up builds one App from its parts; from then on the App is
// read-only except for the storage snapshot (an atomic holder), the
// once-made caches and the parts' own locks. Whether the node has minion
// services is read once, in the constructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/hub.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/core/http.hpp"
#include "internal/core/json.hpp"
#include "internal/minion/install.hpp"
#include "internal/system/hardware.hpp"

// The parts are held by reference: a handler's file includes the headers
// of those it uses, and a change to one of them recompiles only those.
namespace veskarine {
namespace audit {
class Log;
}
namespace cmdrunner {
class Runner;
}
namespace config {
struct Config;
}
namespace identity {
class Identity;
}
namespace pairing {
class Manager;
}
namespace console {
class Console;
}
namespace api {
class DeploymentControl;
class DeploymentRecords;
class Router;
class WorkerPool;
}  // namespace api
}  // namespace veskarine

namespace veskarine::api {

inline constexpr std::size_t kSignedBodyLimit = 8 << 20;  // 8 MiB
// The body of an open route (pairing confirmation): anyone may send it, so
// it is read ahead whole (see ServerOptions::preReadBodyBytes) and no more
// of it is taken.
inline constexpr std::size_t kOpenBodyLimit = 64 << 10;     // 64 KiB
inline constexpr std::size_t kMaxPackageBytes = 256 << 20;  // 256 MiB

struct StorageSnapshot {
  bool Mounted = false;
  bool Degraded = false;
  std::string DegradedReason;
  std::uint64_t CapacityBytes = 0;
  std::uint64_t FreeBytes = 0;
  std::uint64_t DeviceCapacityBytes = 0;
  std::uint64_t UnallocatedBytes = 0;
  std::string DeviceModel;

  core::json::Value toJSON() const;
};

// What bootstrap with the persistent partition mounted adds to the node:
// the package store, read through records and changed directly
// (installation, uninstall, the package files), and the control of its
// running deployments (the dispatcher's). A node without them (degraded
// bootstrap, active mode) refuses the minion routes.
struct MinionServices {
  minion::Store& store;
  const DeploymentRecords& records;
  DeploymentControl& control;
};

// Everything an App works with, lent to it for its whole life.
struct AppParts {
  const config::Config& cfg;
  const identity::Identity& identity;
  pairing::Manager& pairing;
  audit::Log& audit;
  console::Console& console;
  Hub& hub;
  cmdrunner::Runner& runner;  // the programs the disk listing and the OS installation run
  // Where the WebSocket commands run, one task each (an installation takes
  // minutes, an operation up to 30 s).
  WorkerPool& tasks;
  std::string version;
  core::HostPaths paths;                  // where the kernel's files and the node's fixed paths live
  std::optional<MinionServices> minions;  // absent: the minion routes answer 503
  ConnLimits wsLimits;                    // each WebSocket's outgoing queue and write stall limit
};

class App {
 public:
  // Builds both route tables: Handler(), GatewayHandler() and the
  // ComputeOnly tests work from here on.
  explicit App(AppParts parts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void SetStorageSnapshot(const StorageSnapshot& s);
  StorageSnapshot StorageSnapshotValue() const;

  // The complete handler of the control API.
  core::http::Handler Handler() const { return handler_; }
  // The handler of the public service gateway.
  core::http::Handler GatewayHandler() const { return gatewayHandler_; }
  // Whether a request to Handler() / GatewayHandler() only computes, so the
  // server may answer it on its I/O thread.
  bool ComputeOnly(const core::http::Request& r) const;
  bool GatewayComputeOnly(const core::http::Request& r) const;

  // Handlers.
  void handleSystemInfo(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePairingInit(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePairingConfirm(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePairingStatus(core::http::ResponseWriter& w, core::http::Request& r);
  void handleHardware(core::http::ResponseWriter& w, core::http::Request& r);
  void handleDisks(core::http::ResponseWriter& w, core::http::Request& r);
  // {"partitions": [...]}, every partition discovery lists.
  void handlePartitions(core::http::ResponseWriter& w, core::http::Request& r);
  // The paired controllers: list, revoke (controllers.cpp).
  void handleListControllers(core::http::ResponseWriter& w, core::http::Request& r);
  void handleRevokeController(core::http::ResponseWriter& w, core::http::Request& r);

  // Deployment endpoints (deployments.cpp).
  void handleListDeployments(core::http::ResponseWriter& w, core::http::Request& r);
  void handleGetDeployment(core::http::ResponseWriter& w, core::http::Request& r);
  void handleStart(core::http::ResponseWriter& w, core::http::Request& r);
  void handleStop(core::http::ResponseWriter& w, core::http::Request& r);
  void handleRestart(core::http::ResponseWriter& w, core::http::Request& r);
  void handleSetRestartPolicy(core::http::ResponseWriter& w, core::http::Request& r);
  void handleUninstall(core::http::ResponseWriter& w, core::http::Request& r);
  void handleEvents(core::http::ResponseWriter& w, core::http::Request& r);
  void handleActivity(core::http::ResponseWriter& w, core::http::Request& r);
  // A deployment's output lines, and following them (logs.cpp).
  void handleLogs(core::http::ResponseWriter& w, core::http::Request& r);
  // Shared with the install, panel, gateway and WebSocket endpoints.
  struct FoundDeployment {
    std::vector<minion::Deployment> all;    // every record (empty when listing failed)
    std::optional<minion::Deployment> dep;  // the one with the id, if any
  };
  FoundDeployment findDeployment(std::string_view id) const;
  core::json::Value view(const minion::Deployment& d) const;
  void refreshConsoleMinions();

  // Package installation endpoints (install.cpp).
  void handleInstallMetadata(core::http::ResponseWriter& w, core::http::Request& r);
  void handleInstallPackage(core::http::ResponseWriter& w, core::http::Request& r);
  // Upgrading a deployment in place, with an archive as the install takes one.
  void handleUpgrade(core::http::ResponseWriter& w, core::http::Request& r);

  // Panel access (panel.cpp).
  void handlePanelToken(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePanel(core::http::ResponseWriter& w, core::http::Request& r);

  // The WebSocket command channel (ws.cpp).
  void handleWS(core::http::ResponseWriter& w, core::http::Request& r);
  void dispatchWSCommand(const std::shared_ptr<safeConn>& conn, const std::string& controllerID,
                         const protocol::Command& cmd);
  void dispatchProvisionCommand(const std::shared_ptr<safeConn>& conn, const std::string& controllerID,
                                const protocol::Command& cmd);

  // Samba shares (shares.cpp).
  void handleListShares(core::http::ResponseWriter& w, core::http::Request& r);
  void handleCreateShare(core::http::ResponseWriter& w, core::http::Request& r);
  void handleDeleteShare(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  core::http::Handler buildHandler();
  core::http::Handler buildGatewayHandler();
  // The minion services, for the handlers that only run when there are
  // some: the minion routes (behind the degraded guard) and the gateway's
  // forwarding.
  MinionServices& minions() { return minions_.value(); }
  const MinionServices& minions() const { return minions_.value(); }

  // The service gateway's forwarding of a request with an accepted method
  // (gateway.cpp, where its route table is built).
  void forwardGatewayRequest(core::http::ResponseWriter& w, core::http::Request& r);

  core::http::Handler auth(core::http::Handler h);
  core::http::Handler authWithLimit(std::size_t limit, core::http::Handler h);
  core::http::Handler withOrigin(core::http::Handler next);
  core::http::Handler withDegradedGuard(core::http::Handler next);

  // The snapshot and its JSON text, replaced together.
  struct StoredSnapshot {
    StorageSnapshot value;
    std::string json;
  };
  const config::Config& cfg_;
  const identity::Identity& identity_;
  pairing::Manager& pairing_;
  audit::Log& audit_;
  console::Console& console_;
  Hub& hub_;
  cmdrunner::Runner& runner_;
  WorkerPool& tasks_;
  const std::string version_;
  const core::HostPaths paths_;
  std::optional<MinionServices> minions_;
  const ConnLimits wsLimits_;
  // No minion services: the degraded answers are given (the guard's on
  // the minion routes, the gateway's, the WebSocket channel's to a
  // deployment's command). Set once, in the constructor.
  bool degraded_ = false;

  std::atomic<std::shared_ptr<const StoredSnapshot>> storage_;
  std::shared_ptr<Router> router_, gatewayRouter_;
  core::http::Handler handler_, gatewayHandler_;
  // The hardware facts do not change while the agent runs: read and
  // encoded once.
  std::once_flag hardwareOnce_;
  std::string hardwareJSON_;
  system::UptimeCache uptime_;
  // The install endpoints' pending uploads (install.cpp), made on first use.
  struct uploadRegistry;
  std::once_flag uploadsOnce_;
  std::shared_ptr<uploadRegistry> uploads_;
  uploadRegistry& uploads();
  // The deployments being upgraded (install.cpp), made on first use.
  struct upgradesInFlight;
  std::once_flag upgradesOnce_;
  std::shared_ptr<upgradesInFlight> upgrades_;
  upgradesInFlight& upgrades();
  // Whether an upgrade of the deployment is under way (install.cpp).
  bool upgrading(const std::string& deploymentID);
};

// 501 {"error": "not implemented"}: routes whose subsystem is not built yet.
void notImplemented(core::http::ResponseWriter& w, core::http::Request& r);

// The signed caller of a request: its "X-Veskarine-Controller" header
// (trusted because the authentication wrapper verified it), or "unknown".
std::string controllerFromRequest(const core::http::Request& r);

// Whether origin is non-empty and equals one of allowed byte for byte.
bool AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace veskarine::api
