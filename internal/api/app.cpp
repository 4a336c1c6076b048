/*
 * Builds the node's HTTP API: a route table whose handlers are App methods, wrapped in layers that
 * run before a route is chosen. A request first passes the origin layer, then, if the app was
 * built without minion services, a guard that refuses minion paths, then the router, and on most
 * routes a signature check ahead of the handler. The same route table also tells callers which
 * requests only compute, so that answer has to follow the order of the layers. Storage figures are
 * published separately, as one immutable snapshot that is replaced whole.
 */
#include "internal/api/app.hpp"

#include <memory>

#include "internal/api/httputil.hpp"
#include "internal/api/router.hpp"
#include "internal/config/config.hpp"
#include "internal/core/log.hpp"
#include "internal/pairing/auth_middleware.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

// The two text fields go through putOmitEmpty and so drop out when empty, while the flags and byte
// counts are written even when false or zero.
core::json::Value StorageSnapshot::toJSON() const {
  Object o;
  o["mounted"] = Mounted;
  o["degraded"] = Degraded;
  core::json::putOmitEmpty(o, "degraded_reason", DegradedReason);
  o["capacity_bytes"] = CapacityBytes;
  o["free_bytes"] = FreeBytes;
  o["device_capacity_bytes"] = DeviceCapacityBytes;
  o["unallocated_bytes"] = UnallocatedBytes;
  core::json::putOmitEmpty(o, "device_model", DeviceModel);
  return o;
}

// degraded_ is computed from the member minions_, so minions_ must be declared before it in the
// class. The handlers are built last because buildHandler reads degraded_ and pairing_; they
// capture this, so the App must stay at one address while they are in use.
App::App(AppParts parts)
    : cfg_(parts.cfg),
      identity_(parts.identity),
      pairing_(parts.pairing),
      audit_(parts.audit),
      console_(parts.console),
      hub_(parts.hub),
      runner_(parts.runner),
      tasks_(parts.tasks),
      version_(std::move(parts.version)),
      paths_(std::move(parts.paths)),
      minions_(parts.minions),
      wsLimits_(parts.wsLimits),
      degraded_(!minions_) {
  handler_ = buildHandler();
  gatewayHandler_ = buildGatewayHandler();
}

// The value and its encoded text are stored in one object behind one pointer, so a reader that
// loads the pointer gets a matching pair, even while a newer snapshot is being stored.
void App::SetStorageSnapshot(const StorageSnapshot& s) {
  storage_.store(std::make_shared<const StoredSnapshot>(StoredSnapshot{s, core::json::encode(s.toJSON())}));
}

StorageSnapshot App::StorageSnapshotValue() const {
  auto p = storage_.load();
  // Until the first SetStorageSnapshot the pointer is null, and callers get a default snapshot.
  return p ? p->value : StorageSnapshot{};
}

// The match is exact and case-sensitive: a "*" entry matches only the literal text "*". An empty
// origin is refused even if the list holds an empty entry.
bool AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin) {
  if (origin.empty()) return false;
  for (const auto& a : allowed) {
    if (a == origin) return true;
  }
  return false;
}

http::Handler App::withOrigin(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string_view origin = r.header("Origin");
    // A request from an unlisted origin is still served, only without these headers; it is the
    // browser that then withholds the answer from the page.
    if (!origin.empty() && AllowedOrigin(cfg_.AllowedOrigins, origin)) {
      auto& h = w.header();
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Vary", "Origin");
      h.set("Access-Control-Allow-Private-Network", "true");
      h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      h.set("Access-Control-Allow-Headers",
            "Content-Type, X-Veskarine-Controller, X-Veskarine-Timestamp, X-Veskarine-Nonce, "
            "X-Veskarine-Signature, X-Kelvarion-Package-ID, X-Kelvarion-Package-Digest, "
            "X-Kelvarion-Package-Signature, X-Kelvarion-Package-Autostart, X-Kelvarion-Upload-ID");
    }
    // Preflights end here, before routing and the signature check, because browsers send them
    // without the signature headers.
    if (r.method() == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

http::Handler App::withDegradedGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path().starts_with("/api/v2/minions")) {
      writeJSONError(w, 503, "node is in degraded/recovery mode; persistent storage is unavailable");
      return;
    }
    next(w, r);
  };
}

http::Handler App::auth(http::Handler h) {
  return authWithLimit(kSignedBodyLimit, std::move(h));
}

// The package upload routes pass kMaxPackageBytes here; the other signed routes take
// kSignedBodyLimit through auth().
http::Handler App::authWithLimit(std::size_t limit, http::Handler h) {
  return pairing::RequireAuthWithLimit(pairing_, limit, std::move(h));
}

void notImplemented(http::ResponseWriter& w, http::Request&) {
  writeJSONError(w, 501, "not implemented");
}

http::Handler App::buildHandler() {
  auto router = std::make_shared<Router>();
  auto add = [&](std::string_view pattern, http::Handler h, bool computeOnly = false) {
    auto r = router->handle(pattern, std::move(h), computeOnly);
    // A refused pattern is only logged, so the remaining routes still get registered.
    if (!r) core::logf("route {}: {}", pattern, r.error().message());
  };
  constexpr bool computeOnly = true;
  auto bind = [this](void (App::*m)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };

  // Handlers of later subsystems answer 501 until they are wired in.
  add("GET /api/v2/system/info", bind(&App::handleSystemInfo), computeOnly);
  add("POST /api/v2/pairing/init", bind(&App::handlePairingInit), computeOnly);
  // Pairing routes up to the status query skip auth() because a new controller has no secret to
  // sign with until confirmation returns one.
  add("POST /api/v2/pairing/confirm", bind(&App::handlePairingConfirm));
  add("GET /api/v2/pairing/status", bind(&App::handlePairingStatus), computeOnly);
  add("GET /api/v2/pairing/controllers", auth(bind(&App::handleListControllers)), computeOnly);
  add("DELETE /api/v2/pairing/controllers/{id}", auth(bind(&App::handleRevokeController)));
  add("GET /api/v2/system/hardware", auth(bind(&App::handleHardware)), computeOnly);
  add("GET /api/v2/system/disks", auth(bind(&App::handleDisks)));
  add("GET /api/v2/system/partitions", auth(bind(&App::handlePartitions)));
  add("GET /api/v2/minions/deployments", auth(bind(&App::handleListDeployments)));
  add("GET /api/v2/minions/deployments/{id}", auth(bind(&App::handleGetDeployment)));
  add("POST /api/v2/minions/install-metadata", auth(bind(&App::handleInstallMetadata)));
  add("POST /api/v2/minions/install-package", authWithLimit(kMaxPackageBytes, bind(&App::handleInstallPackage)));
  add("POST /api/v2/minions/deployments/{id}/start", auth(bind(&App::handleStart)));
  add("POST /api/v2/minions/deployments/{id}/stop", auth(bind(&App::handleStop)));
  add("POST /api/v2/minions/deployments/{id}/restart", auth(bind(&App::handleRestart)));
  add("POST /api/v2/minions/deployments/{id}/restart-policy", auth(bind(&App::handleSetRestartPolicy)));
  add("POST /api/v2/minions/deployments/{id}/upgrade", authWithLimit(kMaxPackageBytes, bind(&App::handleUpgrade)));
  add("DELETE /api/v2/minions/deployments/{id}", auth(bind(&App::handleUninstall)));
  add("GET /api/v2/minions/deployments/{id}/events", auth(bind(&App::handleEvents)));
  add("GET /api/v2/minions/deployments/{id}/logs", auth(bind(&App::handleLogs)));
  add("GET /api/v2/activity", auth(bind(&App::handleActivity)));
  add("POST /api/v2/minions/deployments/{id}/panel-token", auth(bind(&App::handlePanelToken)));
  add("GET /api/v2/minions/deployments/{id}/panel/{token}/{path...}", bind(&App::handlePanel));
  add("GET /api/v2/ws", bind(&App::handleWS));
  add("GET /api/v2/shares", auth(bind(&App::handleListShares)));
  add("POST /api/v2/shares", auth(bind(&App::handleCreateShare)));
  add("DELETE /api/v2/shares/{name}", auth(bind(&App::handleDeleteShare)));

  // router_ and the serving lambda share one table, so ComputeOnly judges by the same routes that
  // serve requests.
  router_ = router;
  http::Handler routed = [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
  // Without minion services the guard answers every minion route.
  if (degraded_) routed = withDegradedGuard(std::move(routed));
  // The origin layer goes outermost so that the guard's 503 also carries the cross-origin headers
  // and a page can read it.
  return withOrigin(std::move(routed));
}

bool App::ComputeOnly(const http::Request& r) const {
  // The middlewares' own answers only compute.
  if (r.method() == "OPTIONS") return true;
  // This must mirror the guard's condition. For example, GET /api/v2/minions/deployments is
  // registered without the flag, yet it counts as compute-only while degraded, since its handler
  // is never reached.
  if (degraded_ && r.path().starts_with("/api/v2/minions")) return true;
  return router_->computeOnly(r);
}

// Unlike ComputeOnly, this has no shortcut for OPTIONS or degraded mode; the gateway's own route
// table decides alone.
bool App::GatewayComputeOnly(const http::Request& r) const {
  return gatewayRouter_->computeOnly(r);
}

}  // namespace veskarine::api
