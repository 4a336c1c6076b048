// Requests signed as a paired controller signs them, for tests that hand
// requests to the handlers or to a server directly: the four signed headers
// on an in-memory request, or the query of a WebSocket upgrade (a browser
// cannot give an upgrade headers). Each signature is timestamped now and
// gets a nonce no other signature of the test program used.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/http.hpp"
#include "internal/core/time.hpp"
#include "internal/pairing/auth_middleware.hpp"

namespace veskarine::testutil {

// A nonce not given out before in this process.
inline std::string freshNonce() {
  static std::atomic<unsigned> last{0};
  return fmt::format("n{}", ++last);
}

// Signs req's method, path and body (the body it was made with) for the
// controller holding secret.
inline void signRequest(core::http::MemoryRequest& req, const std::string& controller, const std::string& secret,
                        std::string_view body = "") {
  const std::string ts = core::Time::now().formatRFC3339Nano(), nonce = freshNonce();
  auto& h = req.mutableHeaders();
  h.set("X-Veskarine-Controller", controller);
  h.set("X-Veskarine-Timestamp", ts);
  h.set("X-Veskarine-Nonce", nonce);
  h.set("X-Veskarine-Signature", pairing::SignRequest(secret, req.method(), req.path(), ts, nonce, body));
}

// The target of a WebSocket upgrade to path (a GET) signed for the
// controller holding secret.
inline std::string signedUpgradeTarget(const std::string& path, const std::string& controller,
                                       const std::string& secret) {
  const std::string ts = core::Time::now().formatRFC3339Nano(), nonce = freshNonce();
  return fmt::format("{}?controller={}&timestamp={}&nonce={}&signature={}", path, controller, ts, nonce,
                     pairing::SignRequest(secret, "GET", path, ts, nonce, ""));
}

}  // namespace veskarine::testutil
