#include "tools/vesctl/lib/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "internal/core/text.hpp"
#include "internal/identity/identity.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {

NodeTrust trustOf(const Credentials& creds) {
  if (!creds.nodeKeySHA256.empty()) return NodeTrust{.pinnedKey = creds.nodeKeySHA256, .nodeID = {}};
  return NodeTrust{.pinnedKey = {}, .nodeID = creds.nodeID};
}

std::string keyPin(std::string_view publicKey) {
  return sha256Hex(publicKey);
}

std::string pinFingerprint(std::string_view pin) {
  return std::string(pin.substr(0, 8));
}

boost::asio::ssl::context clientContext() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  return ctx;
}

void setServerName(SSL* ssl, std::string_view host, bool isAddress) {
  if (isAddress || host.empty()) return;
  const std::string name(host);
  (void)SSL_set_tlsext_host_name(ssl, name.c_str());
}

core::Result<std::string> peerKey(SSL* ssl, std::string_view peer) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return core::errorf("{} presented no certificate", peer);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32) {
    ERR_clear_error();
    return core::errorf("{}'s certificate holds no ed25519 key", peer);
  }
  return raw;
}

core::Result<void> checkNodeKey(const NodeTrust& trust, std::string_view publicKey, std::string_view peer) {
  const std::string pin = keyPin(publicKey);
  const std::string presented = pinFingerprint(pin);
  constexpr std::string_view advice = "pair again if the node was reset on purpose";
  if (!trust.pinnedKey.empty()) {
    if (core::toLower(trust.pinnedKey) == pin) return core::ok();
    std::string pinned = pinFingerprint(core::toLower(trust.pinnedKey));
    // Fingerprints are short enough to be forged: when they agree, the
    // whole keys tell the two apart.
    if (pinned == presented) {
      return core::Error::sentinelf(
          ErrNodeKeyChanged,
          fmt::format("{} presents another key with the pinned fingerprint {} (SHA-256 {}, pinned {}); {}", peer,
                      presented, pin, core::toLower(trust.pinnedKey), advice));
    }
    return core::Error::sentinelf(
        ErrNodeKeyChanged, fmt::format("{} presents fingerprint {}, but fingerprint {} was pinned at pairing; {}", peer,
                                       presented, pinned, advice));
  }
  if (!trust.nodeID.empty()) {
    const std::string id = identity::DeriveNodeID(publicKey);
    if (id == trust.nodeID) return core::ok();
    return core::Error::sentinelf(
        ErrNodeKeyChanged, fmt::format("{} presents fingerprint {} (node {}), not that of node {}; {}", peer, presented,
                                       id, trust.nodeID, advice));
  }
  return core::ok();
}

}  // namespace veskarine::vesctl
