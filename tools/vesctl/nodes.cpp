// The nodes this controller paired with, each under a name in the
// credentials file, one of them current (the node commands go to unless
// --node says otherwise): listing them, switching the current one,
// forgetting one, and saving a new pairing among them.
//
// Only a pairing, a removal and a switch write the file; listing and
// choosing a node per call with --node never do.
#include <algorithm>
#include <iostream>

#include "internal/core/text.hpp"
#include "tools/vesctl/commands.hpp"

namespace veskarine::vesctl {

namespace {

namespace json = core::json;

// The name of the store's node that arg names: a whole name, or the start
// of exactly one. Errors: the names there are when none matches, the
// candidates when several do.
core::Result<std::string> nodeName(NodeStore& store, std::string_view arg) {
  std::vector<std::string> names;
  names.reserve(store.nodes.size());
  for (const auto& n : store.nodes) names.push_back(n.name);
  const bool someMatch =
      !arg.empty() && std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(arg); });
  if (!someMatch) {
    if (auto r = store.use(arg); !r) return r.error();  // it fails: names the nodes
  }
  return cli::resolvePrefix(arg, names, "node");
}

// The facts of the store, never a secret: for -o json.
int printNodesJSON(const NodeStore& store) {
  json::Object doc;
  if (store.current.empty()) {
    doc["current"] = nullptr;
  } else {
    doc["current"] = store.current;
  }
  json::Array list;
  for (const auto& n : store.nodes) {
    json::Object o;
    o["name"] = n.name;
    o["current"] = n.name == store.current;
    o["node_url"] = n.creds.nodeURL;
    o["node_id"] = n.creds.nodeID;
    o["controller_id"] = n.creds.controllerID;
    o["label"] = n.creds.label;
    json::putOmitEmpty(o, "node_key_sha256", n.creds.nodeKeySHA256);
    list.push_back(std::move(o));
  }
  doc["nodes"] = std::move(list);
  std::cout << json::encode(doc) << "\n" << std::flush;
  return 0;
}

int listNodes(const Context& ctx, const std::string& dir) {
  auto store = loadNodeStore(dir);
  if (!store) return fail(store.error());
  if (ctx.output != cli::Output::Human) return printNodesJSON(*store);
  if (store->nodes.empty()) {
    std::cerr << "vesctl: no nodes paired; pair with one: vesctl --node https://HOST:8443 pair\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(store->nodes.size());
  for (const auto& n : store->nodes)
    rows.push_back(
        {n.name == store->current ? "*" : "", n.name, n.creds.nodeURL, n.creds.nodeID, n.creds.controllerID});
  std::cout << cli::table({"CURRENT", "NAME", "URL", "NODE ID", "CONTROLLER"}, rows) << std::flush;
  if (store->current.empty()) std::cerr << "vesctl: no node is current; choose one with 'vesctl use NAME'\n";
  return 0;
}

int removeNode(const Context& ctx, const std::string& dir, std::string_view arg) {
  auto store = loadNodeStore(dir);
  if (!store) return fail(store.error());
  auto name = nodeName(*store, arg);
  if (!name) return fail(name.error());
  const NamedNode gone = *store->find(*name);
  const bool wasCurrent = store->current == gone.name;
  store->remove(gone.name);
  if (auto r = saveNodeStore(dir, *store); !r) return fail(r.error());
  if (ctx.output != cli::Output::Human) {
    printNodesJSON(*store);
  } else {
    std::cout << "Removed node " << gone.name << " (" << gone.creds.nodeURL << ") from this controller.\n"
              << std::flush;
  }
  std::cerr << "vesctl: the node still knows this controller as " << gone.creds.controllerID
            << "; 'vesctl unpair' also revokes a pairing on the node\n";
  if (wasCurrent && !store->current.empty()) {
    std::cerr << "vesctl: the current node is now " << store->current << "\n";
  } else if (wasCurrent && !store->nodes.empty()) {
    std::cerr << "vesctl: no node is current now; choose one with 'vesctl use NAME' (nodes: " << store->names()
              << ")\n";
  }
  return 0;
}

// The earlier entries a pairing replaces, as "NAME (node ID at URL)".
std::string describe(const NamedNode& n) {
  return fmt::format("{} (node {} at {})", n.name, n.creds.nodeID, n.creds.nodeURL);
}

}  // namespace

int cmdNodes(Context& ctx, const cli::Parsed& p) {
  const std::string action = p.positional.empty() ? "ls" : p.positional[0];
  if (action != "ls" && action != "rm")
    throw cli::UsageError{fmt::format("nodes wants ls or rm NAME, not {}", core::quote(action)), "nodes"};
  if (action == "ls" && p.positional.size() > 1) throw cli::UsageError{"nodes ls takes no arguments", "nodes"};
  if (action == "rm" && p.positional.size() != 2) throw cli::UsageError{"nodes rm wants one node NAME", "nodes"};
  auto dir = configDir(ctx);
  if (!dir) return fail(dir.error());
  return action == "ls" ? listNodes(ctx, *dir) : removeNode(ctx, *dir, p.positional[1]);
}

int cmdUse(Context& ctx, const cli::Parsed& p) {
  auto dir = configDir(ctx);
  if (!dir) return fail(dir.error());
  auto store = loadNodeStore(*dir);
  if (!store) return fail(store.error());
  auto name = nodeName(*store, p.positional[0]);
  if (!name) return fail(name.error());
  if (store->current != *name) {
    if (auto r = store->use(*name); !r) return fail(r.error());
    if (auto r = saveNodeStore(*dir, *store); !r) return fail(r.error());
  }
  if (ctx.output != cli::Output::Human) return printNodesJSON(*store);
  std::cout << "Switched to node " << *name << " (" << store->currentNode()->creds.nodeURL << ").\n" << std::flush;
  return 0;
}

int completeNodes(const Context& ctx) {
  auto dir = configDir(ctx);
  if (!dir) return 1;
  auto store = loadNodeStore(*dir);
  if (!store) return 1;
  for (const auto& n : store->nodes) std::cout << n.name << "\n";
  return 0;
}

core::Result<void> checkPairingTarget(const Context& ctx, const cli::Parsed& p) {
  if (auto name = p.last("--name")) {
    if (auto r = checkNodeName(*name); !r) throw cli::UsageError{r.error().message(), "pair"};
  }
  auto dir = configDir(ctx);
  if (!dir) return dir.error();
  auto store = loadNodeStore(*dir);
  if (!store) return store.error();
  return core::ok();
}

int savePairing(const Context& ctx, const cli::Parsed& p, const Credentials& creds, std::string_view hostName) {
  auto dir = configDir(ctx);
  if (!dir) return fail(dir.error());
  auto store = loadNodeStore(*dir);
  if (!store) return fail(store.error());
  // The name: the one given; else the name the node already has here (the
  // node named with --node, or the same node paired before); else the
  // node's host name, told apart from other nodes' by a number.
  std::string name;
  const auto sameNode = std::find_if(store->nodes.begin(), store->nodes.end(), [&](const NamedNode& n) {
    return !creds.nodeID.empty() && n.creds.nodeID == creds.nodeID;
  });
  if (auto given = p.last("--name")) {
    name = *given;
  } else if (ctx.node && !isNodeURL(*ctx.node) && store->find(*ctx.node) != nullptr) {
    name = *ctx.node;
  } else if (sameNode != store->nodes.end()) {
    name = sameNode->name;
  } else {
    name = store->freeName(hostName.empty() ? nodeNameFromURL(creds.nodeURL) : hostName, creds);
  }
  std::vector<std::string> replaced;
  if (const auto* old = store->find(name); old != nullptr && old->creds.nodeID != creds.nodeID)
    replaced.push_back(describe(*old));
  const NodeStore before = *store;
  for (const auto& other : store->upsert(name, creds)) replaced.push_back(describe(*before.find(other)));
  if (auto r = saveNodeStore(*dir, *store); !r) return fail(r.error());
  std::cout << "Saved as node " << name << ", now the current node.\n";
  for (const auto& r : replaced) std::cout << "It replaces " << r << ".\n";
  std::cout << std::flush;
  return 0;
}

}  // namespace veskarine::vesctl
