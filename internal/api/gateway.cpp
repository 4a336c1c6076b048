// The public service gateway: HTTP requests forwarded to the minions that
// publish a service.
#include "internal/api/app.hpp"
#include "internal/api/router.hpp"

namespace veskarine::api {

namespace http = core::http;

http::Handler App::GatewayHandler() {
  // Until the gateway's route is wired, every path is unknown.
  auto router = std::make_shared<Router>();
  gatewayRouter_ = router;
  return [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
}

void App::handleGatewayRequest(http::ResponseWriter& w, http::Request& r) { notImplemented(w, r); }

}  // namespace veskarine::api
