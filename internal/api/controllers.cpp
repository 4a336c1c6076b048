// The paired controllers: listing them and revoking one (a lost laptop must
// stop being trusted). Both routes are signed. A revoke takes effect at
// once: the controller's next signature and its panel tokens are refused,
// and its open WebSocket connections are closed; requests of it that were
// verified before finish. A controller may revoke itself: the answer to
// that request still goes out.
#include <optional>
#include <string>

#include "internal/api/app.hpp"
#include "internal/api/httputil.hpp"
#include "internal/audit/log.hpp"
#include "internal/console/console.hpp"
#include "internal/core/log.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

void App::handleListControllers(http::ResponseWriter& w, http::Request&) {
  core::json::Array list;
  for (const auto& c : pairing_.Controllers()) {
    Object o;
    o["id"] = c.ID;
    o["label"] = c.Label;
    o["paired_at"] = core::json::timeValue(c.PairedAt);
    list.push_back(std::move(o));
  }
  Object o;
  o["controllers"] = std::move(list);
  writeJSON(w, 200, o);
}

void App::handleRevokeController(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.pathValue("id"));
  const std::string actor = controllerFromRequest(r);
  auto revoked = pairing_.Revoke(id);
  if (!revoked && (core::is(revoked.error(), pairing::ErrUnknownController) || pairing_.IsPaired(id))) {
    audit_.Record({.Actor = actor,
                   .Action = "pairing.revoked",
                   .Detail = id + ": " + revoked.error().message(),
                   .Successful = false});
    if (core::is(revoked.error(), pairing::ErrUnknownController)) {
      writeJSONErrorCode(w, 404, "unknown controller", "PAIRING_CONTROLLER_NOT_FOUND");
    } else {
      writeJSONError(w, 500, revoked.error().message());
    }
    return;
  }
  // Its files are gone and it is unpaired; only the directory's last flush
  // failed.
  if (!revoked) core::logWarning("revoke controller {}: {}", id, revoked.error().message());
  if (std::size_t closed = hub_.closeController(id); closed > 0) {
    core::logInfo("closed {} WebSocket connection(s) of revoked controller {}", closed, id);
  }
  // The console names the controller paired last of those that remain.
  std::optional<std::string> label = pairing_.LastPairedLabel();
  console_.Update([&](console::State& s) {
    s.Paired = label.has_value();
    s.ControllerLabel = label.value_or("");
  });
  audit_.Record({.Actor = actor, .Action = "pairing.revoked", .Detail = id, .Successful = true});
  Object o;
  o["revoked"] = id;
  writeJSON(w, 200, o);
}

}  // namespace veskarine::api
