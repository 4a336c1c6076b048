// The node's long-lived identity.
//
// Every node owns one Ed25519 key pair, kept in an identity directory
// together with a self-signed certificate. Everything a person or a
// controller uses to recognise the node is derived from the public key: the
// node id, the short fingerprint compared during pairing, and the fallback
// host name. Nothing is stored that could disagree with the key: the
// "node_id" file is written for other readers and never read back.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::identity {

class Identity {
 public:
  std::string NodeID;      // "ves-" + 32 lowercase hex digits
  std::string Hostname;    // kernel host name, or "kelvarion-" + NodeID
  std::string PublicKey;   // 32 bytes
  std::string PrivateKey;  // 64 bytes: the 32-byte seed, then PublicKey

  // First 4 bytes of SHA-256(PublicKey) in lowercase hex: 8 characters.
  // Safe to call from any thread.
  std::string Fingerprint() const;
};

// Loads the identity kept in dir, creating the directory (mode 0700) and a
// new key pair with its certificate when there is no usable key. A stored
// key that cannot be used is replaced without notice, which gives the node
// a new node id. Rewrites "node_id" every time.
core::Result<Identity> LoadOrCreate(const std::string& dir);

// "ves-" + the first 16 bytes of SHA-256(pub) in lowercase hex.
std::string DeriveNodeID(std::string_view pub);

// The fingerprint of any 32-byte public key, as Identity::Fingerprint
// gives it for the node's own.
std::string FingerprintOf(std::string_view pub);

// The certificate the node's TLS port presents, in PEM: "identity.crt"
// from dir when it holds the identity's public key, else one made now in
// memory for the key (stored = false) without touching the directory: a
// key that loads is never paired with a new file.
struct ServingCertificate {
  std::string pem;
  bool stored = true;
};
core::Result<ServingCertificate> LoadServingCertificate(const Identity& id, const std::string& dir);

}  // namespace veskarine::identity
