// vesctl: talks to a node's control API from a terminal or a test.
//
// Exit status: 0 on success, 1 when something failed (including an answer
// outside 2xx), 2 on a usage error. Answers go to standard output exactly
// as received; everything vesctl says itself goes to standard error, except
// the pairing dialogue and provisioning's progress, which a person reads on
// standard output. watch prints each event as one compact JSON line.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/fileio.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/identity/identity.hpp"
#include "tools/vesctl/lib/client.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"
#include "tools/vesctl/lib/tls.hpp"
#include "tools/vesctl/lib/wsclient.hpp"
#include "tools/vespack/lib/inspect.hpp"

namespace core = veskarine::core;
namespace vesctl = veskarine::vesctl;
namespace vespack = veskarine::vespack;
namespace protocol = veskarine::protocol;

namespace {

constexpr std::string_view kUsage = R"(usage: vesctl [--node URL] [--config-dir DIR] [--timeout SECONDS] COMMAND [ARGS]

Commands:
  info                 show the node's identity (no pairing needed)
  pair [--code CODE] [--id ID] [--label LABEL]
                       pair with the node, using the code shown on its screen
                       (asked for on standard input when --code is not given)
  call METHOD PATH [--data @FILE | --data @- | --data TEXT] [--header 'NAME: VALUE']...
                       send a signed request and print the answer's body;
                       PATH may carry a query string
  install PKG [--autostart] [--config JSON | --config @FILE] [--signature SIG]
                       install a minion package: PKG is the .vkpkg file, SIG its
                       signature file (default PKG.sig) or the signature in hex;
                       prints the new deployment
  upgrade ID PKG [--config JSON | --config @FILE] [--signature SIG]
                       upgrade a deployment in place to the package PKG (same
                       package, another version); it keeps its id, data and
                       (unless --config is given) configuration, and a running
                       one runs the new version, or the old one again if the
                       new one does not start
  deployments          list the installed deployments
  start ID | stop ID | restart ID
                       start, stop or restart a deployment
  restart-policy ID no|on-failure
                       whether the node starts the deployment again after it
                       exits unexpectedly (overrides the package's choice)
  uninstall ID [--force] [--delete-data]
                       remove a deployment (--force: even while it starts or
                       stops; --delete-data: also the data it was given)
  activity             show the node's recent audit trail
  panel ID             print a URL that opens the deployment's panel (valid
                       for 5 minutes)
  watch                print every event the node sends, one compact JSON
                       object a line, until the node closes the connection
  op ID OPERATION [--data JSON | --data @FILE | --data @-]
                       call an operation of a running deployment and print
                       its result as JSON
  logs ID [-f | --follow] [--tail N]
                       print what the deployment's minion printed, a line each
                       as "TIME LINE" (--tail: only the last N); -f goes on
                       printing new lines until the minion stops (or Ctrl-C)
  provision --disk DISK --image URL --sha256 HEX [--hostname NAME]
                       install the operating system onto an internal disk
                       (bootstrap mode only), showing its progress; the node
                       reboots when it is done

Options:
  --node URL           the node: https://host[:port] (TLS, port 443 unless given)
                       or http://host[:port] (plain HTTP); default: the paired
                       node, else $VESCTL_NODE, else https://127.0.0.1:8443
  --config-dir DIR     where the credentials are kept; default: $VESCTL_CONFIG_DIR,
                       else $XDG_CONFIG_HOME/vesctl, else $HOME/.config/vesctl
  --timeout SECONDS    give up on a request after this long (default 60); for
                       watch, provision and logs -f, on connecting only
  -h, --help           show this text

Over TLS vesctl trusts the node's certificate by its key: pairing shows the key's
fingerprint, to compare with the node's screen, and pins the key; a node that
later presents another key is refused. Credentials paired over plain HTTP are
pinned at their first TLS use, once the key proves to be the paired node id's.

Exit status: 0 success, 1 failure (an answer outside 2xx included), 2 usage error.
)";

constexpr std::string_view kDefaultNode = "https://127.0.0.1:8443";

struct UsageError {
  std::string message;
};

struct Globals {
  std::optional<std::string> node;
  std::optional<std::string> configDir;
  std::chrono::milliseconds timeout = vesctl::kDefaultTimeout;
};

// A command's arguments: positional ones, and options with a value
// ("--name VALUE" or "--name=VALUE"), in order.
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  std::optional<std::string> last(std::string_view name) const {
    std::optional<std::string> v;
    for (const auto& [n, value] : options)
      if (n == name) v = value;
    return v;
  }
};

bool isHelp(std::string_view a) {
  return a == "-h" || a == "--help";
}

// Reads the value of the option at args[i] if its name is one of `names`
// (advancing i past a separate value). Returns the option's name, or
// nothing when args[i] is not one of them.
std::optional<std::string> takeOption(const std::vector<std::string>& args, std::size_t& i,
                                      std::initializer_list<std::string_view> names, std::string& value) {
  const std::string& a = args[i];
  for (std::string_view n : names) {
    if (a == n) {
      if (i + 1 >= args.size()) throw UsageError{fmt::format("option {} needs a value", n)};
      value = args[++i];
      return std::string(n);
    }
    if (a.size() > n.size() && a.starts_with(n) && a[n.size()] == '=') {
      value = a.substr(n.size() + 1);
      return std::string(n);
    }
  }
  return std::nullopt;
}

// Parses a command's arguments after the command word. Options may come
// anywhere; "--" ends them. `flags` take no value and are recorded with
// the value "true".
Args parseArgs(const std::vector<std::string>& args, std::size_t from, std::initializer_list<std::string_view> names,
               std::initializer_list<std::string_view> flags = {}) {
  Args out;
  bool optionsDone = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    if (!optionsDone && a.size() > 1 && a[0] == '-') {
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        out.options.emplace_back(a, "true");
        continue;
      }
      std::string value;
      if (auto n = takeOption(args, i, names, value)) {
        out.options.emplace_back(*n, value);
        continue;
      }
      throw UsageError{fmt::format("unknown option {}", a)};
    }
    out.positional.push_back(a);
  }
  return out;
}

std::chrono::milliseconds parseTimeout(std::string_view text) {
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > 86'400)
    throw UsageError{fmt::format("--timeout wants whole seconds from 1 to 86400, not {}", core::quote(text))};
  return std::chrono::seconds(seconds);
}

int fail(std::string_view message) {
  std::cerr << "vesctl: " << message << "\n";
  return 1;
}
int fail(const core::Error& err) {
  return fail(err.message());
}

core::Result<std::string> configDir(const Globals& g) {
  if (g.configDir) return *g.configDir;
  return vesctl::defaultConfigDir();
}

// --node, else the paired node, else $VESCTL_NODE, else the default. A
// credentials file that exists but cannot be read is an error rather than
// a silent switch to another node.
core::Result<std::string> nodeURL(const Globals& g) {
  if (g.node) return *g.node;
  if (auto dir = configDir(g)) {
    auto creds = vesctl::loadCredentials(*dir);
    if (creds && !creds->nodeURL.empty()) return creds->nodeURL;
    if (!creds && !core::is(creds.error(), vesctl::ErrNotPaired)) return creds.error();
  }
  if (const char* env = std::getenv("VESCTL_NODE"); env && *env) return std::string(env);
  return std::string(kDefaultNode);
}

void writeBody(std::ostream& out, std::string_view body, bool endLine) {
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (endLine && !body.empty() && body.back() != '\n') out << '\n';
}

// The "error" of a JSON error answer, else the body itself.
std::string errorOf(const vesctl::Response& r) {
  if (auto v = core::json::parse(r.body); v && v->is_object()) {
    std::string e;
    if (core::json::read(v->as_object(), "error", e) && !e.empty()) return e;
  }
  return std::string(core::trimSpace(r.body));
}

// Prints a finished exchange: the body on standard output for 2xx, else
// the status and body on standard error.
int report(const vesctl::Response& r) {
  if (r.status >= 200 && r.status < 300) {
    writeBody(std::cout, r.body, false);
    std::cout.flush();
    return 0;
  }
  std::cerr << "HTTP " << r.status << "\n";
  writeBody(std::cerr, r.body, true);
  return 1;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// What an open request to `node` trusts over TLS: the pairing's key when
// `node` is where the credentials were paired, else any key.
vesctl::NodeTrust openTrust(const Globals& g, const vesctl::Endpoint& node) {
  auto dir = configDir(g);
  if (!dir) return {};
  auto creds = vesctl::loadCredentials(*dir);
  if (!creds) return {};
  auto paired = vesctl::parseNodeURL(creds->nodeURL);
  if (!paired || !vesctl::sameEndpoint(*paired, node)) return {};
  return vesctl::trustOf(*creds);
}

int cmdInfo(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"info takes no arguments"};
  auto url = nodeURL(g);
  if (!url) return fail(url.error());
  auto node = vesctl::parseNodeURL(*url);
  if (!node) return fail(node.error());
  auto r = vesctl::request(*node, "GET", "/api/v2/system/info", {}, "", g.timeout, {}, openTrust(g, *node));
  if (!r) return fail(r.error());
  return report(*r);
}

int cmdPair(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"pair takes no arguments besides its options"};
  auto dir = configDir(g);
  if (!dir) return fail(dir.error());
  auto url = nodeURL(g);
  if (!url) return fail(url.error());
  auto node = vesctl::parseNodeURL(*url);
  if (!node) return fail(node.error());

  // Over TLS the first answer tells which key the node holds; the rest of
  // the pairing must come from that same key.
  auto init = vesctl::request(*node, "POST", "/api/v2/pairing/init", {}, "", g.timeout);
  if (!init) return fail(init.error());
  if (init->status != 200) return fail(fmt::format("pairing init: HTTP {}: {}", init->status, errorOf(*init)));
  std::string fingerprint;
  std::int64_t expires = 0;
  {
    auto v = core::json::parse(init->body);
    if (!v) return fail(core::wrap("pairing init: unexpected answer", v.error()));
    auto o = core::json::asObject(*v, "pairing init answer");
    if (!o) return fail(core::wrap("pairing init: unexpected answer", o.error()));
    if (auto r = core::json::read(**o, "fingerprint", fingerprint); !r)
      return fail(core::wrap("pairing init: unexpected answer", r.error()));
    if (auto r = core::json::read(**o, "expires_in_seconds", expires); !r)
      return fail(core::wrap("pairing init: unexpected answer", r.error()));
  }
  const std::string key = init->nodeKey;
  vesctl::NodeTrust sameNode;
  if (node->tls) {
    sameNode.pinnedKey = vesctl::keyPin(key);
    const std::string presented = vesctl::pinFingerprint(sameNode.pinnedKey);
    if (fingerprint != presented)
      return fail(fmt::format("pairing init: {} reports fingerprint {}, but its certificate's key has fingerprint {}",
                              node->hostPort(), core::quote(fingerprint), presented));
  }
  std::cout << "Node fingerprint: " << fingerprint << " \u2014 compare it with the node's screen. Code expires in "
            << expires << " s.\n";

  std::string code;
  if (auto c = a.last("--code")) {
    code = *c;
  } else {
    std::cout << "Pairing code: " << std::flush;
    std::string line;
    std::getline(std::cin, line);
    // A typed code ends its own line; a piped one does not.
    if (!::isatty(STDIN_FILENO)) std::cout << "\n";
    code = std::string(core::trimSpace(line));
    if (code.empty()) return fail("no pairing code given");
  }
  const std::string host = hostName();
  const std::string id = a.last("--id").value_or("vesctl-" + host + "-" + core::hexEncode(core::randomBytes(2)));
  const std::string label = a.last("--label").value_or("vesctl on " + host);

  core::json::Object req;
  req["code"] = code;
  req["controller_id"] = id;
  req["label"] = label;
  core::http::Headers h;
  h.set("Content-Type", "application/json");
  auto confirm =
      vesctl::request(*node, "POST", "/api/v2/pairing/confirm", h, core::json::encode(req), g.timeout, {}, sameNode);
  if (!confirm) return fail(confirm.error());
  if (confirm->status == 401) {
    std::cerr << "pairing failed: " << errorOf(*confirm) << "\n";
    return 1;
  }
  if (confirm->status != 200) {
    std::cerr << "pairing failed: HTTP " << confirm->status << ": " << errorOf(*confirm) << "\n";
    return 1;
  }

  vesctl::Credentials creds{.nodeURL = *url, .controllerID = id, .label = label, .sharedSecretHex = {}, .nodeID = {}};
  {
    auto v = core::json::parse(confirm->body);
    if (!v) return fail(core::wrap("pairing confirm: unexpected answer", v.error()));
    auto o = core::json::asObject(*v, "pairing confirm answer");
    if (!o) return fail(core::wrap("pairing confirm: unexpected answer", o.error()));
    if (auto r = core::json::read(**o, "shared_secret", creds.sharedSecretHex); !r)
      return fail(core::wrap("pairing confirm: unexpected answer", r.error()));
    if (auto r = core::json::read(**o, "node_id", creds.nodeID); !r)
      return fail(core::wrap("pairing confirm: unexpected answer", r.error()));
  }
  if (auto k = core::hexDecode(creds.sharedSecretHex); !k || k->empty())
    return fail("pairing confirm: the node sent no usable shared secret");
  if (node->tls) {
    if (creds.nodeID != veskarine::identity::DeriveNodeID(key))
      return fail(fmt::format("pairing confirm: {} says it is node {}, but its certificate's key is that of node {}",
                              node->hostPort(), core::quote(creds.nodeID), veskarine::identity::DeriveNodeID(key)));
    creds.nodeKeySHA256 = sameNode.pinnedKey;
  }
  if (auto r = vesctl::saveCredentials(*dir, creds); !r) return fail(r.error());
  std::cout << "Paired with node " << creds.nodeID << " as " << id << ".\n";
  if (node->tls) {
    std::cout << "Pinned its TLS key (fingerprint " << vesctl::pinFingerprint(creds.nodeKeySHA256) << ").\n";
  } else {
    std::cerr << "vesctl: paired over plain HTTP: the shared secret crossed the network unencrypted\n";
  }
  return 0;
}

// The credentials and node of a signed command.
struct Session {
  std::string dir;
  vesctl::Credentials creds;
  std::string url;
};

core::Result<Session> session(const Globals& g) {
  auto dir = configDir(g);
  if (!dir) return dir.error();
  auto creds = vesctl::loadCredentials(*dir);
  if (!creds) return creds.error();
  auto url = nodeURL(g);
  if (!url) return url.error();
  return Session{std::move(*dir), std::move(*creds), std::move(*url)};
}

// The first TLS use of credentials paired over plain HTTP: the node's key
// has just proved to be the paired node id's, and is pinned from now on.
void pinOnFirstUse(Session& s, const std::string& key) {
  if (key.empty() || !s.creds.nodeKeySHA256.empty()) return;
  s.creds.nodeKeySHA256 = vesctl::keyPin(key);
  if (auto r = vesctl::saveCredentials(s.dir, s.creds); !r) {
    std::cerr << "vesctl: could not pin the node's TLS key: " << r.error().message() << "\n";
    return;
  }
  std::cerr << "vesctl: pinned the TLS key of node " << s.creds.nodeID << " (fingerprint "
            << vesctl::pinFingerprint(s.creds.nodeKeySHA256) << ")\n";
}

core::Result<vesctl::Response> signedCall(Session& s, std::string_view method, std::string_view target,
                                          std::string_view body, const core::http::Headers& headers,
                                          std::chrono::milliseconds timeout, const vesctl::Progress& progress = {},
                                          const vesctl::BodySink& sink = {}) {
  auto r = vesctl::signedRequest(s.creds, s.url, method, target, body, headers, timeout, progress, sink);
  if (r) pinOnFirstUse(s, r->nodeKey);
  return r;
}

core::Result<std::string> readData(const std::string& arg) {
  if (!arg.starts_with("@")) return arg;
  const std::string path = arg.substr(1);
  if (path == "-") return core::readAll(STDIN_FILENO, "standard input");
  return core::readFile(path);
}

int cmdCall(const Globals& g, const Args& a) {
  if (a.positional.size() != 2) throw UsageError{"call wants METHOD and PATH"};
  const std::string& method = a.positional[0];
  const std::string& target = a.positional[1];
  if (!target.starts_with("/"))
    throw UsageError{fmt::format("PATH must start with \"/\", not {}", core::quote(target))};

  core::http::Headers headers;
  for (const auto& [name, value] : a.options) {
    if (name != "--header" && name != "-H") continue;
    const auto colon = value.find(':');
    if (colon == std::string::npos || colon == 0)
      throw UsageError{fmt::format("--header wants 'NAME: VALUE', not {}", core::quote(value))};
    headers.add(core::trimSpace(std::string_view(value).substr(0, colon)),
                core::trimSpace(std::string_view(value).substr(colon + 1)));
  }
  std::string body;
  if (auto d = a.last("--data")) {
    auto data = readData(*d);
    if (!data) return fail(data.error());
    body = std::move(*data);
    if (!headers.has("Content-Type")) headers.set("Content-Type", "application/json");
  }

  auto s = session(g);
  if (!s) return fail(s.error());
  auto r = signedCall(*s, method, target, body, headers, g.timeout);
  if (!r) return fail(r.error());
  return report(*r);
}

// ---- minions ----

// One signed request whose answer is printed as it came.
int signedCommand(const Globals& g, std::string_view method, const std::string& target) {
  auto s = session(g);
  if (!s) return fail(s.error());
  auto r = signedCall(*s, method, target, "", {}, g.timeout);
  if (!r) return fail(r.error());
  return report(*r);
}

// A deployment id goes into a path segment: escaped, so that it can only
// ever name one deployment.
std::string deploymentPath(const std::string& id) {
  return "/api/v2/minions/deployments/" + vesctl::queryEscape(id);
}

std::string oneID(const Args& a, std::string_view command) {
  if (a.positional.size() != 1) throw UsageError{fmt::format("{} wants one deployment ID", command)};
  return a.positional[0];
}

int cmdDeployments(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"deployments takes no arguments"};
  return signedCommand(g, "GET", "/api/v2/minions/deployments");
}

int cmdActivity(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"activity takes no arguments"};
  return signedCommand(g, "GET", "/api/v2/activity");
}

// One output line of the logs route as "TIME LINE"; false for anything else.
bool printLogLine(const core::json::Value& v) {
  const core::json::Value* time = v.is_object() ? v.as_object().if_contains("time") : nullptr;
  const core::json::Value* line = v.is_object() ? v.as_object().if_contains("line") : nullptr;
  if (time == nullptr || line == nullptr || !time->is_string() || !line->is_string()) return false;
  std::cout << std::string_view(time->as_string()) << " " << std::string_view(line->as_string()) << "\n";
  return true;
}

int cmdLogs(const Globals& g, const Args& a) {
  std::string target = deploymentPath(oneID(a, "logs")) + "/logs";
  std::vector<std::string> query;
  if (auto t = a.last("--tail")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
    if (t->empty() || ec != std::errc() || end != t->data() + t->size())
      throw UsageError{fmt::format("--tail wants a number of lines, not {}", core::quote(*t))};
    query.push_back("tail=" + std::to_string(n));
  }
  const bool follow = a.last("-f") || a.last("--follow");
  if (follow) query.emplace_back("follow=true");
  for (std::size_t i = 0; i < query.size(); ++i) target += (i == 0 ? "?" : "&") + query[i];

  auto s = session(g);
  if (!s) return fail(s.error());
  if (!follow) {
    auto r = signedCall(*s, "GET", target, "", {}, g.timeout);
    if (!r) return fail(r.error());
    if (r->status != 200) return report(*r);
    auto v = core::json::parse(r->body);
    const core::json::Value* lines = v && v->is_object() ? v->as_object().if_contains("lines") : nullptr;
    if (lines == nullptr || !lines->is_array()) return fail("logs: unexpected answer");
    for (const auto& l : lines->as_array()) {
      if (!printLogLine(l)) return fail("logs: unexpected answer");
    }
    std::cout.flush();
    return 0;
  }
  // One JSON object a line, printed as each line is complete.
  std::string pending;
  bool bad = false;
  auto sink = [&](std::string_view piece) {
    pending.append(piece);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      auto v = core::json::parse(std::string_view(pending).substr(0, nl));
      if (!v || !printLogLine(*v)) {
        bad = true;
        return false;
      }
    }
    std::cout.flush();
    return true;
  };
  auto r = signedCall(*s, "GET", target, "", {}, g.timeout, {}, sink);
  if (!r) return fail(r.error());
  if (r->status != 200) return report(*r);
  if (bad) return fail("logs: unexpected answer");
  return 0;
}

int cmdLifecycle(const Globals& g, const Args& a, const std::string& action) {
  return signedCommand(g, "POST", deploymentPath(oneID(a, action)) + "/" + action);
}

int cmdRestartPolicy(const Globals& g, const Args& a) {
  if (a.positional.size() != 2) throw UsageError{"restart-policy wants a deployment ID and no or on-failure"};
  core::json::Object body;
  body["restart_policy"] = a.positional[1];
  core::http::Headers headers;
  headers.set("Content-Type", "application/json");
  auto s = session(g);
  if (!s) return fail(s.error());
  auto r = signedCall(*s, "POST", deploymentPath(a.positional[0]) + "/restart-policy", core::json::encode(body),
                      headers, g.timeout);
  if (!r) return fail(r.error());
  return report(*r);
}

int cmdUninstall(const Globals& g, const Args& a) {
  std::string target = deploymentPath(oneID(a, "uninstall"));
  std::vector<std::string> query;
  if (a.last("--force")) query.emplace_back("force=true");
  if (a.last("--delete-data")) query.emplace_back("delete_data=true");
  for (std::size_t i = 0; i < query.size(); ++i) target += (i == 0 ? "?" : "&") + query[i];
  return signedCommand(g, "DELETE", target);
}

int cmdPanel(const Globals& g, const Args& a) {
  const std::string id = oneID(a, "panel");
  auto s = session(g);
  if (!s) return fail(s.error());
  auto r = signedCall(*s, "POST", deploymentPath(id) + "/panel-token", "", {}, g.timeout);
  if (!r) return fail(r.error());
  if (r->status != 200) return report(*r);
  std::string token;
  auto v = core::json::parse(r->body);
  if (!v || !v->is_object() || !core::json::read(v->as_object(), "token", token) || token.empty())
    return fail("panel token: unexpected answer");
  std::string base = s->url;
  while (base.ends_with("/")) base.pop_back();
  std::cout << base << deploymentPath(id) << "/panel/" << vesctl::queryEscape(token) << "/\n";
  return 0;
}

// What a package's .sig file holds: "digest <hex>" and "signature <hex>"
// lines (as vespack sign prints them), or just the signature.
core::Result<std::string> signatureFrom(const std::string& text) {
  for (std::string_view line : core::split(text, "\n")) {
    line = core::trimSpace(line);
    if (line.starts_with("signature ")) return std::string(core::trimSpace(line.substr(10)));
  }
  std::string_view whole = core::trimSpace(text);
  if (!whole.empty() && whole.find_first_of(" \t\n") == std::string_view::npos) return std::string(whole);
  return core::Error("no signature line");
}

core::Result<std::string> packageSignature(const Args& a, const std::string& pkg) {
  const std::string source = a.last("--signature").value_or(pkg + ".sig");
  // A value that is itself 128 hex digits is the signature.
  if (source.size() == 128 && core::hexDecode(source)) return source;
  auto text = core::readFile(source);
  if (!text) return core::wrap("read signature", text.error());
  auto sig = signatureFrom(*text);
  if (!sig) return core::wrapf(sig.error(), "read signature {}", source);
  return sig;
}

// "[#########-----------]  45%  90.0 of 200.0 MiB", redrawn in place.
class ProgressBar {
 public:
  void operator()(std::uint64_t sent, std::uint64_t total) {
    const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
    if (percent == last_) return;
    last_ = percent;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::cerr << "\ruploading [" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
              << fmt::format("{:3}%  {:.1f} of {:.1f} MiB", percent, mib(sent), mib(total));
    if (sent >= total) std::cerr << "\n";
    std::cerr.flush();
  }
  // Ends a bar that stopped short, so what follows starts a line of its own.
  void interrupted() const {
    if (last_ >= 0 && last_ < 100) std::cerr << "\n";
  }

 private:
  static double mib(std::uint64_t n) { return static_cast<double>(n) / (1024.0 * 1024.0); }
  int last_ = -1;
};

// Sends a package the way install and upgrade take one: its identity and
// configuration through the metadata step, then the archive to target
// with the upload's progress bar; prints the answer.
int sendPackage(const Globals& g, const Args& a, const std::string& pkg, const std::string& target, bool autostart) {
  core::json::Value config = nullptr;
  if (auto c = a.last("--config")) {
    auto text = readData(*c);
    if (!text) return fail(text.error());
    auto v = core::json::parse(*text);
    if (!v || !v->is_object()) throw UsageError{"--config wants a JSON object"};
    config = std::move(*v);
  }

  auto inspected = vespack::Inspect(pkg);
  if (!inspected) return fail(inspected.error());
  if (!inspected->manifest) return fail(core::wrapf(inspected->manifest.error(), "read manifest of {}", pkg));
  const std::string packageID = inspected->manifest->ID;
  auto archive = core::readFile(pkg);
  if (!archive) return fail(archive.error());
  auto signature = packageSignature(a, pkg);
  if (!signature) return fail(signature.error());
  // The digest of exactly the bytes sent.
  const std::string digest = vesctl::sha256Hex(*archive);

  auto s = session(g);
  if (!s) return fail(s.error());
  core::json::Object meta;
  meta["package_id"] = packageID;
  meta["digest"] = digest;
  meta["signature"] = *signature;
  meta["autostart"] = autostart;
  meta["configuration"] = config;
  core::http::Headers jsonType;
  jsonType.set("Content-Type", "application/json");
  auto registered =
      signedCall(*s, "POST", "/api/v2/minions/install-metadata", core::json::encode(meta), jsonType, g.timeout);
  if (!registered) return fail(registered.error());
  if (registered->status != 201) return report(*registered);
  std::string uploadID;
  if (auto v = core::json::parse(registered->body);
      !v || !v->is_object() || !core::json::read(v->as_object(), "upload_id", uploadID) || uploadID.empty())
    return fail("install metadata: unexpected answer");

  core::http::Headers h;
  h.set("Content-Type", "application/vnd.kelvariondm.minion+gzip");
  h.set("X-Kelvarion-Package-ID", packageID);
  h.set("X-Kelvarion-Package-Digest", digest);
  h.set("X-Kelvarion-Package-Signature", *signature);
  h.set("X-Kelvarion-Package-Autostart", autostart ? "true" : "false");
  h.set("X-Kelvarion-Upload-ID", uploadID);
  ProgressBar bar;
  auto r = signedCall(*s, "POST", target, *archive, h, g.timeout, std::ref(bar));
  if (!r) {
    bar.interrupted();
    return fail(r.error());
  }
  return report(*r);
}

int cmdInstall(const Globals& g, const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"install wants one package file"};
  return sendPackage(g, a, a.positional[0], "/api/v2/minions/install-package", a.last("--autostart").has_value());
}

int cmdUpgrade(const Globals& g, const Args& a) {
  if (a.positional.size() != 2) throw UsageError{"upgrade wants a deployment ID and a package file"};
  return sendPackage(g, a, a.positional[1], deploymentPath(a.positional[0]) + "/upgrade", false);
}

// ---- the WebSocket channel ----

core::Result<std::unique_ptr<vesctl::WSClient>> openChannel(const Globals& g) {
  auto s = session(g);
  if (!s) return s.error();
  auto ws = vesctl::WSClient::connect(s->creds, s->url, g.timeout);
  if (ws) pinOnFirstUse(*s, (*ws)->nodeKey());
  return ws;
}

int cmdWatch(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"watch takes no arguments"};
  auto ws = openChannel(g);
  if (!ws) return fail(ws.error());
  for (;;) {
    auto ev = (*ws)->readEvent();
    if (!ev) {
      if (core::is(ev.error(), vesctl::ErrConnectionClosed)) {
        std::cerr << "vesctl: " << ev.error().message() << "\n";
        return 0;
      }
      return fail(ev.error());
    }
    std::cout << core::json::encode(*ev) << "\n" << std::flush;
  }
}

int cmdOp(const Globals& g, const Args& a) {
  if (a.positional.size() != 2) throw UsageError{"op wants a deployment ID and an OPERATION"};
  const std::string& id = a.positional[0];
  const std::string& operation = a.positional[1];
  if (id.empty()) throw UsageError{"op wants a deployment ID that is not empty"};
  if (operation.empty()) throw UsageError{"op wants an OPERATION that is not empty"};
  std::string payload;
  if (auto d = a.last("--data")) {
    auto text = readData(*d);
    if (!text) return fail(text.error());
    auto v = core::json::parse(*text);
    if (!v) throw UsageError{fmt::format("--data wants JSON: {}", v.error().message())};
    payload = core::json::encode(*v);
  }

  auto ws = openChannel(g);
  if (!ws) return fail(ws.error());
  const protocol::Command cmd{.Type = "operation",
                              .RequestID = vesctl::newRequestID(),
                              .DeploymentID = id,
                              .Operation = operation,
                              .Payload = payload};
  if (auto r = (*ws)->sendCommand(cmd, g.timeout); !r) return fail(r.error());
  auto answer = vesctl::awaitAnswer(**ws, cmd.RequestID, g.timeout);
  if (!answer) return fail(answer.error());
  (*ws)->close();
  if (answer->error) return fail(*answer->error);
  if (answer->event != "operation.result") return fail(fmt::format("unexpected answer {}", core::quote(answer->event)));
  // A result that was not JSON reaches us without a payload: nothing to print.
  if (answer->payload) std::cout << core::json::encode(*answer->payload) << "\n" << std::flush;
  return 0;
}

// Draws progress reports: one line redrawn in place on a terminal, else
// one line per report.
class ProvisionProgress {
 public:
  ProvisionProgress() : tty_(::isatty(STDOUT_FILENO) == 1) {}
  void draw(const std::string& line) {
    if (tty_) {
      std::cout << "\r\x1b[K" << line << std::flush;
      open_ = true;
    } else {
      std::cout << line << "\n" << std::flush;
    }
  }
  // Ends a line redrawn in place, so that what follows has a line of its own.
  void end() {
    if (open_) std::cout << "\n" << std::flush;
    open_ = false;
  }

 private:
  bool tty_;
  bool open_ = false;
};

int cmdProvision(const Globals& g, const Args& a) {
  if (!a.positional.empty()) throw UsageError{"provision takes only options"};
  auto required = [&a](std::string_view name) {
    auto v = a.last(name);
    if (!v || v->empty()) throw UsageError{fmt::format("provision needs {}", name)};
    return *v;
  };
  // The keys in the node's order; an empty filesystem picks the default.
  core::json::Object req;
  req["target_disk"] = required("--disk");
  req["filesystem"] = "";
  req["image_url"] = required("--image");
  req["image_sha256"] = required("--sha256");
  req["hostname"] = a.last("--hostname").value_or("");

  auto ws = openChannel(g);
  if (!ws) return fail(ws.error());
  const protocol::Command cmd{.Type = "operation",
                              .RequestID = vesctl::newRequestID(),
                              .DeploymentID = "",
                              .Operation = "system.provision_target_disk",
                              .Payload = core::json::encode(req)};
  if (auto r = (*ws)->sendCommand(cmd, g.timeout); !r) return fail(r.error());

  ProvisionProgress progress;
  for (;;) {
    // An installation takes as long as its download: no time limit here.
    auto answer = vesctl::awaitAnswer(**ws, cmd.RequestID);
    if (!answer) {
      progress.end();
      return fail(answer.error());
    }
    if (answer->error) {
      progress.end();
      return fail(*answer->error);
    }
    if (answer->event != "provision_progress") continue;
    std::string stage, msg;
    std::int64_t pct = 0;
    if (answer->payload && answer->payload->is_object()) {
      const auto& o = answer->payload->as_object();
      (void)core::json::read(o, "stage", stage);
      (void)core::json::read(o, "pct", pct);
      (void)core::json::read(o, "msg", msg);
    }
    progress.draw(vesctl::renderProgress(stage, pct, msg));
    if (stage == "complete" && pct >= 100) {
      progress.end();
      (*ws)->close();
      std::cout << "Provisioning complete; the node is rebooting.\n" << std::flush;
      return 0;
    }
  }
}

int run(const std::vector<std::string>& args) {
  Globals g;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) {
      std::cout << kUsage;
      return 0;
    }
    if (!a.starts_with("-")) break;
    std::string value;
    auto n = takeOption(args, i, {"--node", "--config-dir", "--timeout"}, value);
    if (!n) throw UsageError{fmt::format("unknown option {}", a)};
    if (*n == "--node") g.node = value;
    if (*n == "--config-dir") g.configDir = value;
    if (*n == "--timeout") g.timeout = parseTimeout(value);
  }
  if (i >= args.size()) throw UsageError{"no command given"};
  const std::string& command = args[i];
  if (command == "help") {
    std::cout << kUsage;
    return 0;
  }
  for (std::size_t j = i + 1; j < args.size() && args[j] != "--"; ++j) {
    if (isHelp(args[j])) {
      std::cout << kUsage;
      return 0;
    }
  }
  if (g.node) {
    if (auto ep = vesctl::parseNodeURL(*g.node); !ep) throw UsageError{ep.error().message()};
  }
  if (command == "info") return cmdInfo(g, parseArgs(args, i + 1, {}));
  if (command == "pair") return cmdPair(g, parseArgs(args, i + 1, {"--code", "--id", "--label"}));
  if (command == "call") return cmdCall(g, parseArgs(args, i + 1, {"--data", "--header", "-H"}));
  if (command == "install") return cmdInstall(g, parseArgs(args, i + 1, {"--config", "--signature"}, {"--autostart"}));
  if (command == "upgrade") return cmdUpgrade(g, parseArgs(args, i + 1, {"--config", "--signature"}));
  if (command == "deployments") return cmdDeployments(g, parseArgs(args, i + 1, {}));
  if (command == "start" || command == "stop" || command == "restart")
    return cmdLifecycle(g, parseArgs(args, i + 1, {}), command);
  if (command == "restart-policy") return cmdRestartPolicy(g, parseArgs(args, i + 1, {}));
  if (command == "uninstall") return cmdUninstall(g, parseArgs(args, i + 1, {}, {"--force", "--delete-data"}));
  if (command == "activity") return cmdActivity(g, parseArgs(args, i + 1, {}));
  if (command == "panel") return cmdPanel(g, parseArgs(args, i + 1, {}));
  if (command == "watch") return cmdWatch(g, parseArgs(args, i + 1, {}));
  if (command == "op") return cmdOp(g, parseArgs(args, i + 1, {"--data"}));
  if (command == "logs") return cmdLogs(g, parseArgs(args, i + 1, {"--tail"}, {"-f", "--follow"}));
  if (command == "provision")
    return cmdProvision(g, parseArgs(args, i + 1, {"--disk", "--image", "--sha256", "--hostname"}));
  throw UsageError{fmt::format("unknown command {}", core::quote(command))};
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "vesctl: " << e.message << "\n" << kUsage;
    return 2;
  }
}
