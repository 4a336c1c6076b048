// Samba share endpoints: list, create or update, delete. They read and
// write the configured smb.conf and start smbcontrol, so they run on the
// worker pool.
#include <string>

#include "internal/api/app.hpp"
#include "internal/api/httputil.hpp"
#include "internal/legacynas/shares.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

void App::handleListShares(http::ResponseWriter& w, http::Request&) {
  auto shares = legacynas::ListShares(Cfg->SmbConfPath);
  if (!shares) {
    writeJSONError(w, 500, shares.error().message());
    return;
  }
  Object o;
  // No shares are sent as null, not as an empty array, so a client has to accept both forms.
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
  const std::string root = Cfg->SharesRoot();
  // Creating and updating share this one call, so both answer 201 on success, and every failure it
  // reports becomes a 400.
  if (auto res = legacynas::CreateOrUpdateShare(Cfg->SmbConfPath, root, share); !res) {
    writeJSONError(w, 400, res.error().message());
    return;
  }
  // The answer shows the path built from the shares root and the name, whatever path the body
  // carried: root "/srv" and name "media" give "/srv/media".
  share.Path = root + "/" + share.Name;
  writeJSON(w, 201, share.toJSON());
}

void App::handleDeleteShare(http::ResponseWriter& w, http::Request& r) {
  if (auto res = legacynas::DeleteShare(Cfg->SmbConfPath, r.pathValue("name")); !res) {
    writeJSONError(w, 400, res.error().message());
    return;
  }
  Object o;
  o["ok"] = true;
  writeJSON(w, 200, o);
}

}  // namespace veskarine::api
