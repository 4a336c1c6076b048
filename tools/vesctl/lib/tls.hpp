// How vesctl knows it speaks to its node over TLS.
//
// A node's certificate is self-signed with its Ed25519 identity key, so no
// authority vouches for it. vesctl pins the key instead: at pairing over
// TLS it shows the key's fingerprint, which the person compares with the
// node's screen as they do the code, and keeps the key's SHA-256 (whose
// first 8 hex digits are that fingerprint) in the credentials. From then
// on a node that presents any other key is refused before a byte of a
// request is sent. Credentials paired over plain HTTP hold no pin but the
// node id received at pairing, which is derived from the same key: on
// their first TLS use the node's key must derive that id, and is then
// pinned.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "internal/core/error.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::vesctl {

// The node presented a key other than the one pinned or paired with.
inline const core::Sentinel ErrNodeKeyChanged{"node certificate changed"};

// What a TLS connection accepts as the node.
struct NodeTrust {
  // The SHA-256 of the node's public key (64 hex digits), pinned at
  // pairing: the node must present exactly this key.
  std::string pinnedKey;
  // Without a pin, the node id it was paired with: the key must derive it.
  std::string nodeID;
  // Neither: any key (pairing, system info); the caller learns which one
  // from the connection.
  bool any() const { return pinnedKey.empty() && nodeID.empty(); }
};

// The pin of `creds`, else its node id.
NodeTrust trustOf(const Credentials& creds);

// The pin of a 32-byte public key: its SHA-256 in lowercase hex.
std::string keyPin(std::string_view publicKey);
// The fingerprint the node's console shows for the key a pin names: its
// first 8 hex digits.
std::string pinFingerprint(std::string_view pin);

// A client context: TLS 1.3 only; the node's key is judged by
// checkNodeKey after the handshake, not by a chain.
boost::asio::ssl::context clientContext();

// Names the server for a host that is a name, not an address.
void setServerName(SSL* ssl, std::string_view host, bool isAddress);

// The 32-byte Ed25519 public key of the certificate the peer presented.
// Errors: "<peer> presented no certificate", "<peer>'s certificate holds
// no ed25519 key".
core::Result<std::string> peerKey(SSL* ssl, std::string_view peer);

// Whether `publicKey` is the node `trust` wants. A pin that differs:
// "node certificate changed: <peer> presents fingerprint <new>, but
// fingerprint <old> was pinned at pairing; pair again if the node was
// reset on purpose" (ErrNodeKeyChanged); a node id the key does not
// derive: "node certificate changed: <peer> presents fingerprint <new>
// (node <id>), not that of node <paired id>; ..." (likewise).
core::Result<void> checkNodeKey(const NodeTrust& trust, std::string_view publicKey, std::string_view peer);

}  // namespace veskarine::vesctl
