// The open system and pairing endpoints and the signed hardware and disk
// endpoints.
#include <chrono>

#include "internal/api/app.hpp"
#include "internal/api/httputil.hpp"
#include "internal/audit/log.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/console/console.hpp"
#include "internal/core/log.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/system/hardware.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

namespace {

struct pairingConfirmRequest {
  std::string Code, ControllerID, Label;

  core::Result<void> fromJSON(const core::json::Value& v) {
    auto o = core::json::asObject(v);
    if (!o) return o.error();
    for (auto r : {core::json::read(**o, "code", Code), core::json::read(**o, "controller_id", ControllerID),
                   core::json::read(**o, "label", Label)}) {
      if (!r) return r;
    }
    return core::ok();
  }
};

// The console's offer from the manager's: the code in progress, or none
// once it was used or withdrawn. Read inside the console's update, so that
// of two updates racing (an offer and a confirmation) the later shows what
// the manager holds last.
void showOffer(const pairing::Manager& m, console::State& s) {
  auto offer = m.CurrentOffer();
  s.PairingCode = offer ? offer->Offer.Code : "";
  s.PairingExpires = offer ? offer->Offer.Expires : core::Time();
}

}  // namespace

std::string controllerFromRequest(const http::Request& r) {
  // The header is a view, so it is copied into a string that can outlive the request. A missing or
  // empty header gives "unknown".
  std::string_view id = r.header("X-Veskarine-Controller");
  return id.empty() ? "unknown" : std::string(id);
}

void App::handleSystemInfo(http::ResponseWriter& w, http::Request&) {
  Object o;
  o["node_id"] = identity_.NodeID;
  o["hostname"] = identity_.Hostname;
  o["mode"] = core::nameOf(config::kModeNames, cfg_.Mode);
  o["version"] = version_;
  o["pairing_state"] = pairing_.HasAnyController() ? "paired" : "unpaired";
  o["fingerprint"] = identity_.Fingerprint();
  writeJSON(w, 200, o);
}

void App::handlePairingInit(http::ResponseWriter& w, http::Request& r) {
  auto offer = pairing_.InitPairing(r.remoteAddr());
  if (!offer) {
    writeJSONError(w, 500, offer.error().message());
    return;
  }
  console_.Update([&](console::State& s) { showOffer(pairing_, s); });
  auto left = std::chrono::duration_cast<std::chrono::seconds>(offer->Expires - core::Time::now());
  Object o;
  o["expires_in_seconds"] = std::max<std::int64_t>(0, left.count());
  o["fingerprint"] = identity_.Fingerprint();
  writeJSON(w, 200, o);
}

void App::handlePairingConfirm(http::ResponseWriter& w, http::Request& r) {
  pairingConfirmRequest req;
  if (!decodeJSON(w, r, req, kOpenBodyLimit)) return;
  auto secret = pairing_.ConfirmPairing(req.Code, req.ControllerID, req.Label, r.remoteAddr());
  if (!secret) {
    audit_.Record({.Actor = req.ControllerID,
                   .Action = "pairing.confirm_failed",
                   .Detail = secret.error().message(),
                   .Successful = false});
    // The person at the node sees when wrong codes hold pairing back.
    pairing::PairingHold hold = pairing_.HeldBack();
    console_.Update([&](console::State& s) {
      s.PairingHeldUntil = hold.Until;
      s.PairingSourcesHeldUntil = std::move(hold.Sources);
      showOffer(pairing_, s);
    });
    writeJSONError(w, 401, secret.error().message());
    return;
  }
  audit_.Record({.Actor = req.ControllerID, .Action = "pairing.confirmed", .Detail = req.Label, .Successful = true});
  // A controller paired again under its id has a new secret: connections
  // signed with the old one end with it (the new secret is not out yet, so
  // none of them is the new pairing's).
  if (std::size_t closed = hub_.closeController(req.ControllerID); closed > 0) {
    core::logInfo("closed {} WebSocket connection(s) of controller {}, paired again", closed, req.ControllerID);
  }
  console_.Update([&](console::State& s) {
    s.Paired = true;
    s.ControllerLabel = req.Label;
    showOffer(pairing_, s);
  });
  Object o;
  o["shared_secret"] = *secret;
  o["node_id"] = identity_.NodeID;
  writeJSON(w, 200, o);
}

// What anyone may learn of pairing before trusting the node with a code:
// whether an offer is in progress and for how long, and whether the node
// has a screen to show it on. It tells nothing of the code (it is not
// looked at), checks none, and spends no one's wrong-code budget.
void App::handlePairingStatus(http::ResponseWriter& w, http::Request&) {
  const auto offer = pairing_.CurrentOffer();
  Object o;
  o["offer_in_progress"] = offer.has_value();
  o["expires_in_seconds"] =
      offer ? std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(offer->Left).count()) : 0;
  o["console"] = console_.HasTerminal();
  writeJSON(w, 200, o);
}

void App::handleHardware(http::ResponseWriter& w, http::Request&) {
  // Assembled from parts encoded once: only the uptime changes.
  std::call_once(hardwareOnce_,
                 [this] { hardwareJSON_ = core::json::encode(system::DetectHardware(paths_).toJSON()); });
  auto stored = storage_.load();
  static const std::string kNoSnapshot = core::json::encode(StorageSnapshot{}.toJSON());
  std::string body = fmt::format(R"({{"hardware":{},"uptime_seconds":{},"storage":{}}})", hardwareJSON_,
                                 uptime_.seconds(paths_), stored ? stored->json : kNoSnapshot);
  writeJSONText(w, 200, body);
}

namespace {

// {"<key>": [...]} of what discovery listed, or 500 with its error.
template <typename T>
void writeDiscovered(http::ResponseWriter& w, std::string_view key, const core::Result<std::vector<T>>& items) {
  if (!items) {
    writeJSONError(w, 500, items.error().message());
    return;
  }
  core::json::Array list;
  list.reserve(items->size());
  for (const auto& item : *items) list.push_back(item.toJSON());
  Object o;
  o[key] = std::move(list);
  writeJSON(w, 200, o);
}

}  // namespace

// Both run lsblk (and findmnt) afresh for every request: disks come and go.
void App::handleDisks(http::ResponseWriter& w, http::Request&) {
  writeDiscovered(w, "disks", discovery::ListDisks(runner_));
}

void App::handlePartitions(http::ResponseWriter& w, http::Request&) {
  writeDiscovered(w, "partitions", discovery::ListPartitions(runner_));
}

}  // namespace veskarine::api
