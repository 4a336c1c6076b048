// Panel tokens: the credential a browser carries in the URL of a minion's
// panel, since it cannot sign requests the way a controller does.
//
// A token is base64url-without-padding("<deployment id>|<expiry>") + "." +
// the lowercase hexadecimal HMAC-SHA-256 of that payload, keyed with the
// issuing controller's shared secret; the expiry is in whole Unix seconds.
// Nothing is stored on the node: a token verifies with the secret of any
// controller paired now, so it stops working when it expires or when the
// controller pairs again and its secret is replaced.
//
// The controller table is read under the manager's lock only to copy the
// secrets; the HMAC work is done after releasing it.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.hpp"
#include "internal/core/text.hpp"
#include "internal/pairing/controllers.hpp"
#include "internal/pairing/hmac.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::pairing {
namespace {

constexpr std::size_t kSecretBytes = 32;

// The key of a stored secret. Only a 32-byte secret is one this node
// issued: an empty or short one (from a damaged or hand-edited file) would
// let anyone make tokens.
std::optional<std::string> secretKey(std::string_view secretHex) {
  auto key = core::hexDecode(secretHex);
  if (!key || key->size() != kSecretBytes) return std::nullopt;
  return std::move(*key);
}

// A signed 64-bit decimal: an optional sign, then digits and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with the sign in place so INT64_MIN fits.
  std::string text = negative ? "-" : "";
  text.append(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

core::Result<std::string> Manager::IssuePanelToken(std::string_view controllerID, std::string_view deploymentID) const {
  std::string secretHex;
  {
    core::MutexLock lock(mu_);
    auto it = controllers_.find(std::string(controllerID));
    if (it == controllers_.end()) return core::Error("unknown controller");
    secretHex = it->second.SharedSecretHex;
  }
  auto key = secretKey(secretHex);
  if (!key) return core::Error("corrupt controller secret");

  const std::int64_t expiry = (clock_() + kPanelTokenLifetime).unixSeconds();
  std::string payload;
  payload.append(deploymentID).append("|").append(std::to_string(expiry));
  const std::string mac = hmacSHA256Hex(*key, payload);
  if (mac.empty()) return core::Error("compute panel token: HMAC failed");
  return core::base64URLEncode(payload) + "." + mac;
}

bool Manager::VerifyPanelToken(std::string_view deploymentID, std::string_view token) const {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto payload = core::base64URLDecode(token.substr(0, dot));
  if (!payload) return false;
  const std::string_view mac = token.substr(dot + 1);

  const std::string_view p = *payload;
  const std::size_t bar = p.find('|');
  if (bar == std::string_view::npos) return false;
  if (p.substr(0, bar) != deploymentID) return false;
  auto expiry = parseInt64(p.substr(bar + 1));
  // Still valid during its last second.
  if (!expiry || *expiry < clock_().unixSeconds()) return false;

  std::vector<std::string> secrets;
  {
    core::MutexLock lock(mu_);
    secrets.reserve(controllers_.size());
    for (const auto& [id, c] : controllers_) secrets.push_back(c.SharedSecretHex);
  }
  for (const std::string& secretHex : secrets) {
    auto key = secretKey(secretHex);
    if (!key) continue;
    const std::string expected = hmacSHA256Hex(*key, p);
    if (!expected.empty() && constantTimeEqualHex(expected, mac)) return true;
  }
  return false;
}

}  // namespace veskarine::pairing
