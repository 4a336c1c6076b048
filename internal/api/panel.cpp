// Panel access: short-lived tokens and the static files of a package's
// web panel.
#include "internal/api/app.hpp"

namespace veskarine::api {

namespace http = core::http;

void App::handlePanelToken(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handlePanel(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }

}  // namespace veskarine::api
