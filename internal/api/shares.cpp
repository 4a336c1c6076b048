// Samba share endpoints: list, create or update, delete. They read and
// write the configured smb.conf and start smbcontrol, so they run on the
// worker pool. A share opens part of the data volume to the network, so
// every creation and deletion, and every failed one, is audited with the
// controller as actor and the share's name in the detail.
#include <string>

#include <fmt/format.h>

#include "internal/api/app.hpp"
#include "internal/api/httputil.hpp"
#include "internal/audit/log.hpp"
#include "internal/config/config.hpp"
#include "internal/legacynas/shares.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

namespace {

void recordShare(audit::Log& log, const http::Request& r, std::string action, std::string detail, bool ok) {
  log.Record(
      {.Actor = controllerFromRequest(r), .Action = std::move(action), .Detail = std::move(detail), .Successful = ok});
}

}  // namespace

void App::handleListShares(http::ResponseWriter& w, http::Request&) {
  auto shares = legacynas::ListShares(cfg_.SmbConfPath);
  if (!shares) {
    writeJSONError(w, 500, shares.error().message());
    return;
  }
  Object o;
  if (shares->empty()) {
    o["shares"] = nullptr;
  } else {
    core::json::Array list;
    list.reserve(shares->size());
    for (const auto& s : *shares) list.push_back(s.toJSON());
    o["shares"] = std::move(list);
  }
  writeJSON(w, 200, o);
}

void App::handleCreateShare(http::ResponseWriter& w, http::Request& r) {
  legacynas::Share share;
  if (!decodeJSON(w, r, share)) return;
  const std::string root = cfg_.SharesRoot();
  if (auto res = legacynas::CreateOrUpdateShare(cfg_.SmbConfPath, root, share); !res) {
    recordShare(audit_, r, "share.create_failed", fmt::format("{}: {}", share.Name, res.error().message()), false);
    writeJSONError(w, 400, res.error().message());
    return;
  }
  recordShare(audit_, r, "share.created", share.Name, true);
  share.Path = root + "/" + share.Name;
  writeJSON(w, 201, share.toJSON());
}

void App::handleDeleteShare(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (auto res = legacynas::DeleteShare(cfg_.SmbConfPath, name); !res) {
    recordShare(audit_, r, "share.delete_failed", fmt::format("{}: {}", name, res.error().message()), false);
    writeJSONError(w, 400, res.error().message());
    return;
  }
  recordShare(audit_, r, "share.deleted", name, true);
  Object o;
  o["ok"] = true;
  writeJSON(w, 200, o);
}

}  // namespace veskarine::api
