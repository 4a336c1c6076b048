// What a controller keeps about the nodes it paired with.
//
// One JSON file, "credentials.json", in a directory of the controller's own
// (mode 0700); the file holds shared secrets and so has mode 0600 and is
// replaced atomically, never edited in place.
//
// It holds any number of nodes, each under a name of the user's, and names
// the current one (the node a command talks to unless told otherwise):
//
//   {
//     "current": "kitchen",
//     "nodes": {
//       "kitchen": {"node_url": ..., "controller_id": ..., ...},
//       "garage": {...}
//     }
//   }
//
// "current" is absent when no node is current; "nodes" lists the nodes in
// name order, each value a Credentials object. A file of the earlier form,
// one Credentials object at the top level, is read as one node named after
// its node URL's host (nodeNameFromURL) and current; it is rewritten in the
// form above only when something is next saved. Loading never writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"

namespace veskarine::vesctl {

// No node to talk to: the file is missing or holds no nodes.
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

inline constexpr std::size_t kMaxNodeNameLength = 64;

// A node name is 1 to 64 printable ASCII characters without blanks or "/",
// not starting with "-" (it would read as an option). Error, one line:
// "invalid node name \"<name>\": <why>".
core::Result<void> checkNodeName(std::string_view name);

// The name a node gets when none is given: the host of its URL
// ("https://kitchen.local:8443" gives "kitchen.local", "https://[::1]:8443"
// "::1"), made a valid name (blanks and "/" become "-", cut to 64
// characters); "node" when the URL has no usable host.
std::string nodeNameFromURL(std::string_view url);

struct NamedNode {
  std::string name;
  Credentials creds;
};

struct NodeStore {
  std::string current;           // the current node's name; "" when none is
  std::vector<NamedNode> nodes;  // in name order, names unique and valid

  // The node named `nameOrURL`, else the node whose node_url is the same
  // endpoint (same scheme, host without case, port; see sameEndpoint in
  // client.hpp), else nullptr.
  const NamedNode* find(std::string_view nameOrURL) const;
  NamedNode* find(std::string_view nameOrURL);
  // The current node, nullptr when none is.
  const NamedNode* currentNode() const;
  NamedNode* currentNode();

  // Makes the node named `name` current. Error when there is none:
  // "no node named \"<name>\" (nodes: a, b)", or "(no nodes paired)".
  core::Result<void> use(std::string_view name);

  // A name for a new pairing with `creds`, from `base` (say, the node's
  // host name; made valid as nodeNameFromURL does, "node" when empty):
  // `base` itself when no node has it or the node that has it is the same
  // node (same node id, or same endpoint), else `base`-2, `base`-3, ...
  std::string freeName(std::string_view base, const Credentials& creds) const;

  // A pairing: stores `creds` under `name` (which must be valid) and makes
  // it current. It replaces the node of that name and every node with the
  // same node id (the same node paired again, maybe at another URL) or the
  // same endpoint (another node now answering at that URL: the old
  // credentials no longer work there). Returns the names of the nodes
  // replaced under another name than `name`.
  std::vector<std::string> upsert(std::string_view name, Credentials creds);

  // Removes the node named `name`; false when there is none. When it was
  // current and exactly one node remains, that one becomes current; with
  // several left none is (a command must not go to another node than the
  // user thinks: they choose with `use`).
  bool remove(std::string_view name);

  // "a, b, c": the names, for messages.
  std::string names() const;

  core::json::Value toJSON() const;
  // Either form of the file (see the top of this header). Error names
  // what is wrong: "node \"x\": no shared_secret", "current node \"y\" is
  // not among the nodes".
  static core::Result<NodeStore> fromJSON(const core::json::Value& v);
};

inline constexpr const char* kCredentialsFile = "credentials.json";

// $VESCTL_CONFIG_DIR, else $XDG_CONFIG_HOME/vesctl, else $HOME/.config/vesctl
// (empty variables count as unset). Fails when none of them is set.
core::Result<std::string> defaultConfigDir();
// dir + "/credentials.json".
std::string credentialsPath(const std::string& dir);

// Reads dir's credentials file; a missing file (or directory) is an empty
// store. Errors:
// an unreadable file "read credentials: open <path>: <cause>", a malformed
// one "read credentials <path>: <cause>".
core::Result<NodeStore> loadNodeStore(const std::string& dir);
// Replaces dir's credentials file atomically with mode 0600, creating dir
// (and missing parents) with mode 0700. Error: "save credentials <path>: <cause>".
core::Result<void> saveNodeStore(const std::string& dir, const NodeStore& store);

// The current node's credentials. No node at all gives
// "not paired: run vesctl pair first" (ErrNotPaired); nodes but none
// current "not paired: no current node: choose one with vesctl use NAME
// (nodes: a, b)" (ErrNotPaired too); other errors as loadNodeStore's.
core::Result<Credentials> loadCredentials(const std::string& dir);
// Stores `c` in dir's file: over the node holding the same pairing (same
// controller id and node id), keeping its name and whether it is current
// (a key pinned at first use); else as a pairing (upsert) under
// freeName(nodeNameFromURL(c.nodeURL)), made current. A malformed file is
// an error and is left as it is. Errors as loadNodeStore's and saveNodeStore's.
core::Result<void> saveCredentials(const std::string& dir, const Credentials& c);

}  // namespace veskarine::vesctl
