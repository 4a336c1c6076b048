#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "tools/vesctl/commands.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {

namespace {
constexpr std::string_view kDefaultNode = "https://127.0.0.1:8443";
}

int fail(std::string_view message) {
  std::cerr << "vesctl: " << message << "\n";
  return 1;
}
int fail(const core::Error& err) {
  return fail(err.message());
}

int unreachable(std::string_view url, const core::Error& err) {
  // That message names the node and says what to do already.
  if (core::is(err, ErrNodeKeyChanged)) return fail(err);
  return fail(fmt::format("{}: {}", url, err.message()));
}

std::string errorOf(const Response& r) {
  if (auto v = core::json::parse(r.body); v && v->is_object()) {
    std::string e;
    if (core::json::read(v->as_object(), "error", e) && !e.empty()) return e;
  }
  std::string_view body = core::trimSpace(r.body);
  if (body.empty()) return fmt::format("HTTP {}", r.status);
  return std::string(body);
}

int refused(const Context& ctx, const Response& r) {
  if (ctx.output != cli::Output::Human && !r.body.empty()) {
    std::cout << r.body;
    if (!r.body.ends_with('\n')) std::cout << '\n';
    std::cout.flush();
  }
  return fail(errorOf(r));
}

int printBody(const Response& r) {
  std::cout << r.body;
  if (!r.body.empty() && !r.body.ends_with('\n')) std::cout << '\n';
  std::cout.flush();
  return 0;
}

core::Result<core::json::Value> answerJSON(const Response& r, std::string_view what) {
  auto v = core::json::parse(r.body);
  if (!v) return core::wrapf(v.error(), "{}: unexpected answer", what);
  return v;
}

core::Result<std::string> configDir(const Context& ctx) {
  if (ctx.configDir) return *ctx.configDir;
  return defaultConfigDir();
}

namespace {

// The default node when no node is chosen: $VESCTL_NODE, else the local one.
std::string fallbackURL() {
  if (const char* env = std::getenv("VESCTL_NODE"); env && *env) return std::string(env);
  return std::string(kDefaultNode);
}

// The node that --node NAME names. Error: "no node named ..." with the
// names there are.
core::Result<NamedNode> namedNode(const std::string& dir, const std::string& name) {
  auto store = loadNodeStore(dir);
  if (!store) return store.error();
  if (auto r = store->use(name); !r) return r.error();
  return *store->currentNode();
}

}  // namespace

// --node URL as given; --node NAME that node's URL; else the current node's,
// else $VESCTL_NODE, else the default. A credentials file that exists but
// cannot be read is an error rather than a silent switch to another node.
core::Result<std::string> nodeURL(const Context& ctx) {
  if (ctx.node && isNodeURL(*ctx.node)) return *ctx.node;
  auto dir = configDir(ctx);
  if (ctx.node) {
    if (!dir) return dir.error();
    auto n = namedNode(*dir, *ctx.node);
    if (!n) return n.error();
    return n->creds.nodeURL;
  }
  if (dir) {
    auto store = loadNodeStore(*dir);
    if (!store) return store.error();
    if (const auto* n = store->currentNode(); n != nullptr && !n->creds.nodeURL.empty()) return n->creds.nodeURL;
  }
  return fallbackURL();
}

// --node NAME: that node. --node URL: the node paired at that endpoint,
// else the current node's credentials used at that URL (the node paired
// over plain HTTP, reached at its TLS port). No --node: the current node.
core::Result<Session> session(const Context& ctx) {
  auto dir = configDir(ctx);
  if (!dir) return dir.error();
  if (ctx.node && !isNodeURL(*ctx.node)) {
    auto n = namedNode(*dir, *ctx.node);
    if (!n) return n.error();
    std::string url = n->creds.nodeURL.empty() ? fallbackURL() : n->creds.nodeURL;
    return Session{std::move(*dir), std::move(n->creds), std::move(url), std::move(n->name)};
  }
  auto store = loadNodeStore(*dir);
  if (!store) return store.error();
  if (ctx.node) {
    if (const auto* n = store->find(*ctx.node)) return Session{*dir, n->creds, *ctx.node, n->name};
  }
  auto creds = loadCredentials(*dir);
  if (!creds) return creds.error();
  std::string url = ctx.node ? *ctx.node : creds->nodeURL.empty() ? fallbackURL() : creds->nodeURL;
  return Session{std::move(*dir), std::move(*creds), std::move(url), store->current};
}

void pinOnFirstUse(Session& s, const std::string& key) {
  if (key.empty() || !s.creds.nodeKeySHA256.empty()) return;
  s.creds.nodeKeySHA256 = keyPin(key);
  if (auto r = saveCredentials(s.dir, s.creds); !r) {
    std::cerr << "vesctl: could not pin the node's TLS key: " << r.error().message() << "\n";
    return;
  }
  std::cerr << "vesctl: pinned the TLS key of node " << s.creds.nodeID << " (fingerprint "
            << pinFingerprint(s.creds.nodeKeySHA256) << ")\n";
}

core::Result<Response> signedCall(Session& s, const Context& ctx, std::string_view method, std::string_view target,
                                  std::string_view body, const core::http::Headers& headers, const Progress& progress,
                                  const BodySink& sink) {
  auto r = signedRequest(s.creds, s.url, method, target, body, headers, ctx.timeout, progress, sink);
  // Only an answer the node gave to this pairing's signature is worth
  // writing the credentials for: a refused one (a revoked controller)
  // leaves the file as it is.
  if (r && succeeded(*r)) pinOnFirstUse(s, r->nodeKey);
  return r;
}

Reply call(Session& s, const Context& ctx, std::string_view method, std::string_view target, std::string_view body,
           const core::http::Headers& headers) {
  auto r = signedCall(s, ctx, method, target, body, headers);
  if (!r) return {std::nullopt, unreachable(s.url, r.error())};
  if (!succeeded(*r)) return {std::nullopt, refused(ctx, *r)};
  return {std::move(*r), 0};
}

core::http::Headers jsonContent() {
  core::http::Headers h;
  h.set("Content-Type", "application/json");
  return h;
}

namespace {

bool isWholeDeploymentID(std::string_view id) {
  if (id.size() != 36 || !id.starts_with("dep-")) return false;
  return id.substr(4).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

core::Result<std::string> deploymentID(Session& s, const Context& ctx, std::string_view arg) {
  if (arg.empty()) return core::Error("a deployment ID may not be empty");
  if (isWholeDeploymentID(arg)) return std::string(arg);
  auto r = signedCall(s, ctx, "GET", "/api/v2/minions/deployments");
  if (!r) return core::errorf("{}: {}", s.url, r.error().message());
  if (!succeeded(*r)) return core::errorf("list deployments: {}", errorOf(*r));
  auto v = answerJSON(*r, "deployment list");
  if (!v) return v.error();
  std::vector<std::string> ids;
  const core::json::Value* list = v->is_object() ? v->as_object().if_contains("deployments") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& d : list->as_array()) {
      std::string id;
      if (d.is_object() && core::json::read(d.as_object(), "deployment_id", id)) ids.push_back(std::move(id));
    }
  }
  return cli::resolvePrefix(arg, ids, "deployment", "dep-");
}

std::string deploymentPath(const std::string& id) {
  return "/api/v2/minions/deployments/" + queryEscape(id);
}

core::Result<std::string> readData(const std::string& arg) {
  if (!arg.starts_with("@")) return arg;
  const std::string path = arg.substr(1);
  if (path == "-") return core::readAll(STDIN_FILENO, "standard input");
  return core::readFile(path);
}

}  // namespace veskarine::vesctl
