// Package installation endpoints: the optional metadata step and the
// upload of the signed archive.
#include "internal/api/app.hpp"

namespace veskarine::api {

namespace http = core::http;

struct App::uploadRegistry {};

void App::handleInstallMetadata(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleInstallPackage(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }

}  // namespace veskarine::api
