// Panel access: short-lived tokens and the static files of a package's
// web panel.
//
// A browser cannot sign requests, so the controller asks (signed) for a
// panel token and opens the panel under
// /api/v2/minions/deployments/{id}/panel/{token}/; the panel's pages refer
// to their other files with relative URLs, which stay under the same token.
//
// The files come from an installed package, which is untrusted content: a
// package keeps its symbolic links, absolute ones included, the files are
// read as root, and the minion may change its package's directories while
// a request is served. So no file is ever named by a path: the package
// directory is opened beneath the store's packages directory with no link
// on the way, and the panel file is resolved beneath that descriptor in
// one openat2 call that refuses every step out of the package (an absolute
// link, a ".." above it, a magic link). Links that stay inside the package
// keep working, also those that lead out of panel/; anything else is
// answered like a missing file.
//
// The opened file is then served by package httpfiles with the usual
// static-file rules (media type, Last-Modified, conditional requests, byte
// ranges, HEAD), from fstat and pread of the descriptor. The panel has no
// ETags.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/app.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/httputil.hpp"
#include "internal/core/path.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/httpfiles/mediatypes.hpp"
#include "internal/httpfiles/serve.hpp"
#include "internal/minion/install.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::api {

namespace http = core::http;

namespace {

constexpr std::string_view kPanelCSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// The package directory packages/<id>/<version>, opened beneath the
// store's packages directory with no symbolic link on the way.
core::Result<core::Fd> openPackageDir(const minion::Store& store, const minion::Deployment& dep) {
  auto packages = fsutil::OpenRoot(store.PackagesDir());
  if (!packages) return packages.error();
  return fsutil::OpenDirBeneath(packages->get(), dep.PackageID + "/" + dep.Version, {.links = fsutil::Links::None});
}

// Opens rel (relative to the package directory) for serving when it
// resolves beneath packageDir to a regular file; nullopt otherwise
// (missing, a directory, not a plain file, or a link leading out of the
// package). O_NONBLOCK keeps a named pipe from holding the open.
std::optional<httpfiles::File> openPanelFile(int packageDir, const std::string& rel) {
  auto fd = fsutil::OpenBeneath(packageDir, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, {.links = fsutil::Links::Beneath});
  if (!fd) return std::nullopt;
  return httpfiles::RegularFile(std::move(*fd));
}

std::optional<std::string> absolutePath(const std::string& p) {
  if (p.starts_with("/")) return core::cleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return core::joinPath(cwd, p);
}

}  // namespace

void App::handlePanelToken(http::ResponseWriter& w, http::Request& r) {
  const std::string_view id = r.pathValue("id");
  if (!findDeployment(id).dep) {
    writeJSONError(w, 404, "unknown deployment");
    return;
  }
  auto token = pairing_.IssuePanelToken(controllerFromRequest(r), id);
  if (!token) {
    writeJSONError(w, 500, token.error().message());
    return;
  }
  core::json::Object o;
  o["token"] = *token;
  writeJSON(w, 200, o);
}

void App::handlePanel(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.pathValue("id"));
  const std::string_view token = r.pathValue("token");
  if (token.empty() || !pairing_.VerifyPanelToken(id, token)) {
    http::writeText(w, 401, "panel access token missing or invalid");
    return;
  }
  auto found = findDeployment(id);
  if (!found.dep) {
    http::writeText(w, 404, "unknown deployment");
    return;
  }
  auto loaded = minions().records.LoadManifest(found.dep->PackageID, found.dep->Version);
  if (!loaded.manifest) {
    http::writeText(w, 500, "package unavailable");
    return;
  }
  auto root = absolutePath(core::joinPath(loaded.dir, "panel"));
  if (!root) {
    http::writeText(w, 500, "internal error");
    return;
  }

  std::string requested(r.pathValue("path"));
  if (requested.empty()) requested = "index.html";
  if (requested.find("..") != std::string::npos) {
    http::writeText(w, 400, "invalid path");
    return;
  }
  const std::string joined = core::joinPath(*root, requested);
  const std::string rootPrefix = *root == "/" ? *root : *root + "/";
  if (joined != *root && !joined.starts_with(rootPrefix)) {
    http::writeText(w, 400, "path escapes panel root");
    return;
  }

  std::optional<httpfiles::File> file;
  if (auto pkg = openPackageDir(minions().store, *found.dep)) {
    const std::string below = joined == *root ? "" : joined.substr(rootPrefix.size());
    file = openPanelFile(pkg->get(), core::joinPath("panel", below));
  }
  if (!file) {
    http::writeText(w, 404, "not found");
    return;
  }

  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", kPanelCSP);
  w.header().set("Content-Type", httpfiles::MediaTypeOf(joined));
  httpfiles::ServeFile(w, r, *file);
}

}  // namespace veskarine::api
