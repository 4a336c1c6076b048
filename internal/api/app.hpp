// The control API's application object: every handler is an operation of
// App, and Handler() assembles the route table behind the two middlewares.
//
// Start-up builds one App, fills its references, and from then on the App
// is read-only except for the storage snapshot (an atomic holder) and the
// components' own locks.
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
#include "internal/api/router.hpp"
#include "internal/api/workers.hpp"
#include "internal/audit/log.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/core/http.hpp"
#include "internal/core/json.hpp"
#include "internal/minion/install.hpp"
#include "internal/system/hardware.hpp"

namespace veskarine {
namespace identity {
class Identity;
}
namespace pairing {
class Manager;
}
namespace minion {
class Store;
class Dispatcher;
}  // namespace minion
namespace console {
class Console;
}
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

class App {
 public:
  const config::Config* Cfg = nullptr;
  identity::Identity* Identity = nullptr;
  pairing::Manager* Pairing = nullptr;
  audit::Log* Audit = nullptr;
  minion::Store* Store = nullptr;            // absent in degraded bootstrap and active mode
  minion::Dispatcher* Dispatcher = nullptr;  // absent whenever Store is
  console::Console* Console = nullptr;
  api::Hub* Hub = nullptr;
  cmdrunner::Runner* Runner = nullptr;  // the programs the disk listing and the OS installation run
  // Where the WebSocket commands run, one task each (an installation takes
  // minutes, an operation up to 30 s).
  WorkerPool* Tasks = nullptr;
  ConnLimits WSLimits;  // each WebSocket's outgoing queue and write stall limit
  std::string Version;
  core::HostPaths Paths;  // where the kernel's files and the node's fixed paths live

  void SetStorageSnapshot(const StorageSnapshot& s);
  StorageSnapshot StorageSnapshotValue() const;

  // The complete handler of the control API.
  core::http::Handler Handler();
  // The handler of the public service gateway.
  core::http::Handler GatewayHandler();
  // Whether a request to Handler() / GatewayHandler() only computes, so the
  // server may answer it on its I/O thread (after Handler() was built).
  bool ComputeOnly(const core::http::Request& r) const;
  bool GatewayComputeOnly(const core::http::Request& r) const;

  // Handlers.
  void handleSystemInfo(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePairingInit(core::http::ResponseWriter& w, core::http::Request& r);
  void handlePairingConfirm(core::http::ResponseWriter& w, core::http::Request& r);
  void handleHardware(core::http::ResponseWriter& w, core::http::Request& r);
  void handleDisks(core::http::ResponseWriter& w, core::http::Request& r);

  // Deployment endpoints (deployments.cpp).
  void handleListDeployments(core::http::ResponseWriter& w, core::http::Request& r);
  void handleGetDeployment(core::http::ResponseWriter& w, core::http::Request& r);
  void handleStart(core::http::ResponseWriter& w, core::http::Request& r);
  void handleStop(core::http::ResponseWriter& w, core::http::Request& r);
  void handleRestart(core::http::ResponseWriter& w, core::http::Request& r);
  void handleUninstall(core::http::ResponseWriter& w, core::http::Request& r);
  void handleEvents(core::http::ResponseWriter& w, core::http::Request& r);
  void handleActivity(core::http::ResponseWriter& w, core::http::Request& r);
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

  // The service gateway's one route (gateway.cpp; GatewayHandler is there).
  void handleGatewayRequest(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  core::http::Handler auth(core::http::Handler h);
  core::http::Handler authWithLimit(std::size_t limit, core::http::Handler h);
  core::http::Handler withOrigin(core::http::Handler next);
  core::http::Handler withDegradedGuard(core::http::Handler next);

  // The snapshot and its JSON text, replaced together.
  struct StoredSnapshot {
    StorageSnapshot value;
    std::string json;
  };
  std::atomic<std::shared_ptr<const StoredSnapshot>> storage_;
  std::shared_ptr<Router> router_, gatewayRouter_;
  // The hardware facts do not change while the agent runs: read and
  // encoded once.
  std::once_flag hardwareOnce_;
  std::string hardwareJSON_;
  system::UptimeCache uptime_;
  // The install endpoints' pending uploads (install.cpp), made on first use.
  struct uploadRegistry;
  std::once_flag uploadsOnce_;
  std::shared_ptr<uploadRegistry> uploads_;
};

// 501 {"error": "not implemented"}: routes whose subsystem is not built yet.
void notImplemented(core::http::ResponseWriter& w, core::http::Request& r);

// The signed caller of a request: its "X-Veskarine-Controller" header
// (trusted because the authentication wrapper verified it), or "unknown".
std::string controllerFromRequest(const core::http::Request& r);

// Whether origin is non-empty and equals one of allowed byte for byte.
bool AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace veskarine::api
