// Deployment endpoints: list, read, start, stop, restart, uninstall, and
// the audit trail of one deployment and of the node.
#include "internal/api/app.hpp"

namespace veskarine::api {

namespace http = core::http;

void App::handleListDeployments(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleGetDeployment(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleStart(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleStop(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleRestart(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleUninstall(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleEvents(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }
void App::handleActivity(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }

App::FoundDeployment App::findDeployment(std::string_view id) const {
  FoundDeployment found;
  if (Store == nullptr) return found;
  auto all = Store->ListDeployments();
  if (!all) return found;
  found.all = std::move(*all);
  for (const auto& d : found.all) {
    if (d.DeploymentID == id) {
      found.dep = d;
      break;
    }
  }
  return found;
}

core::json::Value App::view(const minion::Deployment& d) const { return d.toJSON(); }

void App::refreshConsoleMinions() {}

}  // namespace veskarine::api
