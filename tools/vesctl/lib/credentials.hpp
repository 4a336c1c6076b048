// What a paired controller keeps about its node.
//
// One JSON file, "credentials.json", in a directory of the controller's own
// (mode 0700); the file holds the shared secret and so has mode 0600 and is
// replaced atomically, never edited in place.
#pragma once

#include <string>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"

namespace veskarine::vesctl {

// Loading from a directory that holds no credentials file.
inline const core::Sentinel ErrNotPaired{"not paired"};

struct Credentials {
  std::string nodeURL;          // "node_url": where the node was paired, http://host:port
  std::string controllerID;     // "controller_id"
  std::string label;            // "label"
  std::string sharedSecretHex;  // "shared_secret": 64 hexadecimal digits
  std::string nodeID;           // "node_id"
  // "node_key_sha256", absent when nothing is pinned: the SHA-256 (hex) of
  // the node's TLS key, pinned at pairing or at the first TLS use (tls.hpp).
  std::string nodeKeySHA256;

  core::json::Value toJSON() const;
  static core::Result<Credentials> fromJSON(const core::json::Value& v);
};

inline constexpr const char* kCredentialsFile = "credentials.json";

// $VESCTL_CONFIG_DIR, else $XDG_CONFIG_HOME/vesctl, else $HOME/.config/vesctl
// (empty variables count as unset). Fails when none of them is set.
core::Result<std::string> defaultConfigDir();
// dir + "/credentials.json".
std::string credentialsPath(const std::string& dir);

// Reads dir's credentials file. A missing file gives
// "not paired: run vesctl pair first" (ErrNotPaired); an unreadable one
// "read credentials: open <path>: <cause>", a malformed one
// "read credentials <path>: <cause>".
core::Result<Credentials> loadCredentials(const std::string& dir);
// Replaces dir's credentials file atomically with mode 0600, creating dir
// (and missing parents) with mode 0700. Error: "save credentials <path>: <cause>".
core::Result<void> saveCredentials(const std::string& dir, const Credentials& c);

}  // namespace veskarine::vesctl
