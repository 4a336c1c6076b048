/*
 * Keeps the paired nodes and their secrets as a name-sorted list that is loaded from JSON, changed
 * in memory and written back whole. Loading parses the text and hands it to NodeStore::fromJSON,
 * which checks names, credentials and the current node; saving goes back through toJSON. The
 * methods that change a NodeStore touch memory only, so a change lasts only once the store is
 * saved. freeName and upsert both rely on sameNode, so a name from freeName can go to upsert
 * without displacing a different node.
 */
#include "tools/vesctl/lib/credentials.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"
#include "tools/vesctl/lib/client.hpp"

namespace veskarine::vesctl {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One table drives both toJSON and fromJSON, so a field added here is read and written alike. Only
// the key pin is marked to be left out when empty.
constexpr core::json::Field<Credentials> kCredentialsFields[] = {
    core::json::field<&Credentials::nodeURL>("node_url"),
    core::json::field<&Credentials::controllerID>("controller_id"),
    core::json::field<&Credentials::label>("label"),
    core::json::field<&Credentials::sharedSecretHex>("shared_secret"),
    core::json::field<&Credentials::nodeID>("node_id"),
    core::json::field<&Credentials::nodeKeySHA256, core::json::Omit::Empty>("node_key_sha256"),
};

// Two node URLs that name the same endpoint; an unparsable one matches nothing.
bool sameURL(std::string_view a, std::string_view b) {
  auto ea = parseNodeURL(a);
  if (!ea) return false;
  auto eb = parseNodeURL(b);
  return eb && sameEndpoint(*ea, *eb);
}

// The same node: the same node id, or the same endpoint.
bool sameNode(const Credentials& a, const Credentials& b) {
  // Empty ids must not match, or two records without a node id would count as one node and upsert
  // would drop one of them.
  return (!a.nodeID.empty() && a.nodeID == b.nodeID) || sameURL(a.nodeURL, b.nodeURL);
}

// `text` made a valid node name: what may not appear becomes "-", a
// leading "-" goes, and it is cut to `max` characters; "node" when nothing is left.
std::string validName(std::string_view text, std::size_t max = kMaxNodeNameLength) {
  std::string name;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    name += (c <= 0x20 || c >= 0x7f || c == '/') ? '-' : ch;
  }
  // Stripping comes after the replacement because a replaced character can itself become a leading
  // "-": " /kitchen" turns into "--kitchen", then "kitchen". The cut to `max` counts from the
  // first character kept.
  const auto start = name.find_first_not_of('-');
  name = start == std::string::npos ? std::string() : name.substr(start, max);
  return name.empty() ? std::string("node") : name;
}

// `nodes` must already be sorted for the binary search. An equal name would be inserted beside the
// old one, so callers rule out duplicates first.
void insertSorted(std::vector<NamedNode>& nodes, NamedNode n) {
  auto at = std::lower_bound(nodes.begin(), nodes.end(), n.name,
                             [](const NamedNode& x, const std::string& name) { return x.name < name; });
  nodes.insert(at, std::move(n));
}

}  // namespace

core::Result<void> checkNodeName(std::string_view name) {
  const auto bad = [&](std::string_view why) {
    return core::errorf("invalid node name {}: {}", core::quote(name), why);
  };
  if (name.empty()) return bad("it is empty");
  if (name.size() > kMaxNodeNameLength) return bad(fmt::format("longer than {} characters", kMaxNodeNameLength));
  if (name.front() == '-') return bad("it starts with \"-\"");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is also below 0x20; testing it here gives it the message about blanks instead of the
    // general one.
    if (c == ' ' || c == '\t') return bad("it holds a blank");
    if (c == '/') return bad("it holds \"/\"");
    if (c < 0x20 || c >= 0x7f) return bad("use printable ASCII characters only");
  }
  return core::ok();
}

std::string nodeNameFromURL(std::string_view url) {
  auto e = parseNodeURL(url);
  // An unparsable URL passes on an empty view, which validName turns into "node".
  return validName(e ? std::string_view(e->host) : std::string_view());
}

const NamedNode* NodeStore::find(std::string_view nameOrURL) const {
  // Names are tried over the whole list before any URL is compared, so an exact name wins.
  for (const auto& n : nodes)
    if (n.name == nameOrURL) return &n;
  if (!parseNodeURL(nameOrURL)) return nullptr;
  for (const auto& n : nodes)
    if (sameURL(n.creds.nodeURL, nameOrURL)) return &n;
  return nullptr;
}

NamedNode* NodeStore::find(std::string_view nameOrURL) {
  // as_const picks the const overload; without it this would call itself forever. Casting const
  // away is sound because this object is not const here.
  return const_cast<NamedNode*>(std::as_const(*this).find(nameOrURL));
}

// The pointer goes into `nodes`, so adding or removing nodes invalidates it. A `current` that
// names no node gives nullptr too.
const NamedNode* NodeStore::currentNode() const {
  if (current.empty()) return nullptr;
  for (const auto& n : nodes)
    if (n.name == current) return &n;
  return nullptr;
}

NamedNode* NodeStore::currentNode() {
  return const_cast<NamedNode*>(std::as_const(*this).currentNode());
}

std::string NodeStore::names() const {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.name;
  }
  return out;
}

core::Result<void> NodeStore::use(std::string_view name) {
  for (const auto& n : nodes) {
    if (n.name == name) {
      current = n.name;
      return core::ok();
    }
  }
  if (nodes.empty()) return core::errorf("no node named {} (no nodes paired)", core::quote(name));
  return core::errorf("no node named {} (nodes: {})", core::quote(name), names());
}

std::string NodeStore::freeName(std::string_view base, const Credentials& creds) const {
  std::string name = validName(base);
  const auto takenByOther = [&](const std::string& candidate) {
    // Names are unique, so the first match settles it.
    for (const auto& n : nodes)
      if (n.name == candidate) return !sameNode(n.creds, creds);
    return false;
  };
  if (!takenByOther(name)) return name;
  for (int i = 2;; ++i) {
    const std::string suffix = "-" + std::to_string(i);
    // The base is shortened to make room for the suffix: with "-2" it keeps at most 62 characters,
    // with "-10" 61, so the result never exceeds 64.
    std::string candidate = validName(base, kMaxNodeNameLength - suffix.size()) + suffix;
    // A candidate already held by this same node is accepted, so pairing "kitchen-2" again yields
    // "kitchen-2" while another node holds "kitchen".
    if (!takenByOther(candidate)) return candidate;
  }
}

std::vector<std::string> NodeStore::upsert(std::string_view name, Credentials creds) {
  std::vector<std::string> replaced;
  // The name is tested first, so a node replaced under its own name is not reported. Erasing
  // before the insert keeps names unique. `name` is read again afterwards and so must not view a
  // string inside `nodes`.
  std::erase_if(nodes, [&](const NamedNode& n) {
    if (n.name == name) return true;
    if (!sameNode(n.creds, creds)) return false;
    replaced.push_back(n.name);
    return true;
  });
  insertSorted(nodes, NamedNode{std::string(name), std::move(creds)});
  current = std::string(name);
  return replaced;
}

bool NodeStore::remove(std::string_view name) {
  const auto before = nodes.size();
  std::erase_if(nodes, [&](const NamedNode& n) { return n.name == name; });
  if (nodes.size() == before) return false;
  // The size is taken after the erase: removing the current one of two nodes leaves one, which
  // takes over; removing it from three leaves two, and `current` is cleared.
  if (current == name) current = nodes.size() == 1 ? nodes.front().name : std::string();
  return true;
}

core::json::Value NodeStore::toJSON() const {
  core::json::Object o;
  core::json::putOmitEmpty(o, "current", current);
  core::json::Object byName;
  for (const auto& n : nodes) byName[n.name] = n.creds.toJSON();  // in name order
  // Written even when empty: fromJSON tells the two forms apart by this key, and without it an
  // empty store would be read as the earlier form and fail for want of a controller_id.
  o["nodes"] = std::move(byName);
  return o;
}

core::Result<NodeStore> NodeStore::fromJSON(const core::json::Value& v) {
  auto o = core::json::asObject(v, "credentials");
  if (!o) return o.error();
  NodeStore store;
  const auto* list = (*o)->if_contains("nodes");
  if (list == nullptr) {
    // The earlier form: one node's credentials at the top level.
    auto c = Credentials::fromJSON(v);
    if (!c) return c.error();
    store.current = nodeNameFromURL(c->nodeURL);
    store.nodes.push_back(NamedNode{store.current, std::move(*c)});
    return store;
  }
  if (auto r = core::json::read(**o, "current", store.current); !r) return r.error();
  auto byName = core::json::asObject(*list, "nodes");
  if (!byName) return byName.error();
  for (const auto& [key, value] : **byName) {
    const std::string name(key);
    if (auto r = checkNodeName(name); !r) return r.error();
    auto c = Credentials::fromJSON(value);
    if (!c) return core::wrapf(c.error(), "node {}", core::quote(name));
    // The file may list nodes in any order; inserting each in its place restores the order that
    // insertSorted depends on.
    insertSorted(store.nodes, NamedNode{name, std::move(*c)});
  }
  // This has to wait until all nodes are in, since currentNode searches the list.
  if (!store.current.empty() && store.currentNode() == nullptr)
    return core::errorf("current node {} is not among the nodes", core::quote(store.current));
  return store;
}

core::json::Value Credentials::toJSON() const {
  return core::json::encodeFields(*this, kCredentialsFields);
}

core::Result<Credentials> Credentials::fromJSON(const core::json::Value& v) {
  auto decoded = core::json::decodeRecord(v, "credentials", kCredentialsFields);
  if (!decoded) return decoded.error();
  Credentials& c = *decoded;
  // Without these two nothing can be signed; say so now rather than with
  // a signature the node rejects.
  if (c.controllerID.empty()) return core::Error("no controller_id");
  if (c.sharedSecretHex.empty()) return core::Error("no shared_secret");
  // 64 digits are the 32 bytes of a SHA-256; hexDecode then refuses a string of the right length
  // with other characters in it. An empty value passes and means nothing is pinned.
  if (!c.nodeKeySHA256.empty() && (c.nodeKeySHA256.size() != 64 || !core::hexDecode(c.nodeKeySHA256)))
    return core::Error("node_key_sha256 is not 64 hexadecimal digits");
  return decoded;
}

core::Result<std::string> defaultConfigDir() {
  // This directory is used as given, while the two fallbacks append their own part:
  // HOME=/home/user gives /home/user/.config/vesctl.
  if (auto d = envOr("VESCTL_CONFIG_DIR"); !d.empty()) return d;
  if (auto d = envOr("XDG_CONFIG_HOME"); !d.empty()) return d + "/vesctl";
  if (auto d = envOr("HOME"); !d.empty()) return d + "/.config/vesctl";
  return core::Error("no configuration directory: set HOME or VESCTL_CONFIG_DIR");
}

std::string credentialsPath(const std::string& dir) {
  // The emptiness test must come first, as back() on an empty string is undefined. "/a" and "/a/"
  // both give "/a/credentials.json".
  if (!dir.empty() && dir.back() == '/') return dir + kCredentialsFile;
  return dir + "/" + kCredentialsFile;
}

core::Result<NodeStore> loadNodeStore(const std::string& dir) {
  const std::string path = credentialsPath(dir);
  auto text = core::readFile(path);
  if (!text) {
    // ENOTDIR: a file where a directory of the path should be; no
    // credentials file can be there either, and saving says why.
    if (const int e = core::errnoOf(text.error()); e == ENOENT || e == ENOTDIR) return NodeStore{};
    // No path is added here, as the read error already names it; the parse and decode errors below
    // do not, so they get it.
    return core::wrap("read credentials", text.error());
  }
  auto v = core::json::parse(*text);
  if (!v) return core::wrapf(v.error(), "read credentials {}", path);
  auto store = NodeStore::fromJSON(*v);
  if (!store) return core::wrapf(store.error(), "read credentials {}", path);
  return store;
}

// The store is written without checks, so callers must keep its rules: a bad node name or a
// dangling `current` would make the next load fail.
core::Result<void> saveNodeStore(const std::string& dir, const NodeStore& store) {
  const std::string path = credentialsPath(dir);
  if (auto r = fsutil::WriteAtomic(path, core::json::encodeIndent(store.toJSON()) + "\n", 0600); !r)
    return core::wrapf(r.error(), "save credentials {}", path);
  return core::ok();
}

core::Result<Credentials> loadCredentials(const std::string& dir) {
  auto store = loadNodeStore(dir);
  if (!store) return store.error();
  if (const auto* n = store->currentNode()) return n->creds;
  if (store->nodes.empty()) return core::Error::sentinelf(ErrNotPaired, "run vesctl pair first");
  return core::Error::sentinelf(
      ErrNotPaired, fmt::format("no current node: choose one with vesctl use NAME (nodes: {})", store->names()));
}

core::Result<void> saveCredentials(const std::string& dir, const Credentials& c) {
  auto store = loadNodeStore(dir);
  if (!store) return store.error();
  for (auto& n : store->nodes) {
    // Both ids must match. A node paired again under a new controller id falls through to upsert,
    // which replaces the old record and makes the new one current.
    if (n.creds.controllerID == c.controllerID && n.creds.nodeID == c.nodeID) {
      n.creds = c;
      return saveNodeStore(dir, *store);
    }
  }
  store->upsert(store->freeName(nodeNameFromURL(c.nodeURL), c), c);
  return saveNodeStore(dir, *store);
}

}  // namespace veskarine::vesctl
