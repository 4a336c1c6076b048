// The paired controllers of a node: listing them, and revoking one
// (`unpair`), this controller included.
#include <iostream>

#include "internal/core/text.hpp"
#include "internal/core/time.hpp"
#include "tools/vesctl/commands.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {

namespace {

namespace json = core::json;

// Target of the listing GET and, with "/" and the escaped id appended, of the DELETE that revokes
// one controller.
constexpr std::string_view kControllersPath = "/api/v2/pairing/controllers";

// Only id is required of the node; label and pairedAt stay empty when the answer lacks them, and
// the table then shows "-".
struct Controller {
  std::string id;
  std::string label;
  std::string pairedAt;  // RFC 3339, as the node wrote it
};

// The controllers of a list answer, in the node's order.
core::Result<std::vector<Controller>> controllersOf(const Response& r) {
  auto v = answerJSON(r, "controller list");
  if (!v) return v.error();
  const json::Value* list = v->is_object() ? v->as_object().if_contains("controllers") : nullptr;
  // A body that is valid JSON but has no "controllers" array is an error, so it can't be mistaken
  // for a node with no controllers.
  if (list == nullptr || !list->is_array()) return core::Error("controller list: unexpected answer");
  std::vector<Controller> out;
  for (const auto& c : list->as_array()) {
    // One malformed entry doesn't spoil the list: anything that isn't an object, or has no
    // readable id, is skipped.
    if (!c.is_object()) continue;
    Controller one;
    if (!json::read(c.as_object(), "id", one.id)) continue;
    (void)json::read(c.as_object(), "label", one.label);
    (void)json::read(c.as_object(), "paired_at", one.pairedAt);
    out.push_back(std::move(one));
  }
  return out;
}

// Returns failures instead of printing them as call() does, so that cmdUnpair can report them
// while completeControllers drops them.
core::Result<std::vector<Controller>> listControllers(Session& s, const Context& ctx) {
  auto r = signedCall(s, ctx, "GET", kControllersPath);
  if (!r) return core::errorf("{}: {}", s.url, r.error().message());
  if (!succeeded(*r)) return core::Error(errorOf(*r));
  return controllersOf(*r);
}

// "2027-01-03T02:41:07.5Z" (or with an offset) as "2027-01-03 02:41" in UTC.
std::string pairedTime(std::string_view rfc3339) {
  auto t = core::parseRFC3339(rfc3339);
  // A time that can't be parsed is shown just as the node wrote it.
  if (!t) return std::string(rfc3339);
  std::string utc = t->formatRFC3339();  // 2027-01-03T02:41:07Z
  // Guards the fixed positions used below: index 10 must hold the "T", and 16 characters must
  // exist to be kept.
  if (utc.size() < 16 || utc[10] != 'T') return utc;
  utc[10] = ' ';
  return utc.substr(0, 16);
}

// The entry of the credentials file that holds the session's pairing.
const NamedNode* pairingOf(const NodeStore& store, const Credentials& creds) {
  // Both ids must match. The pointer returned points into store.nodes, so it holds only while that
  // list is unchanged.
  for (const auto& n : store.nodes)
    if (n.creds.controllerID == creds.controllerID && n.creds.nodeID == creds.nodeID) return &n;
  return nullptr;
}

// What the user calls the node: its name in the credentials file, else its URL.
std::string nodeName(const Session& s) {
  return s.name.empty() ? s.url : s.name;
}

// For controllers other than this one: no entry is removed from the credentials file.
int revoke(Session& s, const Context& ctx, const std::string& id) {
  auto r = call(s, ctx, "DELETE", std::string(kControllersPath) + "/" + queryEscape(id));
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  std::cout << "unpaired controller " << id << " from node " << nodeName(s) << "\n" << std::flush;
  return 0;
}

// This controller revokes itself; its credentials for the node go with it.
int revokeSelf(Session& s, const Context& ctx) {
  const std::string id = s.creds.controllerID;
  auto r = call(s, ctx, "DELETE", std::string(kControllersPath) + "/" + queryEscape(id));
  // When the node refuses or can't be reached, the credentials stay in place, so the command can
  // be run again.
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) (void)printBody(*r.response);
  // With -o json, standard output already carries the node's answer, so the sentence goes to
  // standard error to keep that JSON parseable.
  auto say = [&ctx](const std::string& line) {
    (ctx.output == cli::Output::Human ? std::cout : std::cerr) << line << "\n" << std::flush;
  };

  // Loaded only after the DELETE, because a first-use pin made during that call may have rewritten
  // the credentials file.
  auto store = loadNodeStore(s.dir);
  // The node has already revoked the controller by now, so the message says so even though the
  // exit status is 1.
  if (!store) {
    (void)fail(fmt::format("unpaired controller {} from node {}, but could not remove its credentials: {}", id, s.url,
                           store.error().message()));
    return 1;
  }
  const NamedNode* entry = pairingOf(*store, s.creds);
  // No entry holds this pairing, so there is nothing to remove and the command still succeeds.
  if (entry == nullptr) {
    say(fmt::format("unpaired controller {} from node {}", id, s.url));
    return 0;
  }
  // Copied before the removal, since entry points into the list that remove() changes.
  const std::string name = entry->name;
  store->remove(name);
  if (auto saved = saveNodeStore(s.dir, *store); !saved) {
    (void)fail(fmt::format("unpaired controller {} from node {}, but could not remove its credentials: {}", id, name,
                           saved.error().message()));
    return 1;
  }
  say(fmt::format("unpaired controller {} from node {}; removed its credentials from this computer", id, name));
  // Later commands depend on a current node, so say when none is left or none is chosen.
  if (store->nodes.empty()) {
    std::cerr << "vesctl: no nodes are paired now; pair again with 'vesctl pair'\n";
  } else if (store->currentNode() == nullptr) {
    std::cerr << "vesctl: no node is current now; choose one with 'vesctl use NAME' (nodes: " << store->names()
              << ")\n";
  }
  return 0;
}

}  // namespace

int cmdControllers(Context& ctx, const cli::Parsed&) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto r = call(*s, ctx, "GET", kControllersPath);
  if (!r.response) return r.status;
  // JSON output is passed on before any parsing, so it also keeps entries that the table would
  // skip.
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  auto list = controllersOf(*r.response);
  if (!list) return fail(list.error());
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list->size());
  for (const auto& c : *list) {
    // "*" marks the controller whose credentials this session signs with.
    rows.push_back({c.id == s->creds.controllerID ? "*" : "", c.id, c.label.empty() ? "-" : c.label,
                    c.pairedAt.empty() ? "-" : pairedTime(c.pairedAt)});
  }
  std::cout << cli::table({"", "ID", "LABEL", "PAIRED (UTC)"}, rows) << std::flush;
  return 0;
}

int cmdUnpair(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  // No argument means this controller. Its own whole id takes the same path, without fetching the
  // list.
  if (p.positional.empty() || p.positional[0] == s->creds.controllerID) return revokeSelf(*s, ctx);
  // Every id begins with the empty string, so an empty argument can't select one and is refused
  // before the node is asked.
  if (p.positional[0].empty()) return fail("a controller ID may not be empty");
  auto list = listControllers(*s, ctx);
  if (!list) return fail(list.error());
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const auto& c : *list) ids.push_back(c.id);
  auto id = cli::resolvePrefix(p.positional[0], ids, "controller");
  if (!id) return fail(id.error());
  // A prefix can also resolve to this controller; it must then go through revokeSelf, or its dead
  // credentials would stay in the file.
  if (*id == s->creds.controllerID) return revokeSelf(*s, ctx);
  return revoke(*s, ctx, *id);
}

// Errors from the session or the listing give only status 1, without their message, as the output
// is meant for completion scripts.
int completeControllers(Context& ctx) {
  auto s = session(ctx);
  if (!s) return 1;
  auto list = listControllers(*s, ctx);
  if (!list) return 1;
  for (const auto& c : *list) std::cout << c.id << "\n";
  return 0;
}

}  // namespace veskarine::vesctl
