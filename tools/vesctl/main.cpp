// vesctl: drives a node's control API from a terminal or a script.
//
// The commands and their help are in commands.cpp; what they share is in
// commands.hpp. Exit status: 0 success, 1 failure (the node's refusal
// included), 2 usage error.
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/identity/identity.hpp"
#include "tools/vesctl/commands.hpp"
#include "tools/vesctl/lib/signing.hpp"
#include "tools/vesctl/lib/tls.hpp"
#include "tools/vesctl/lib/wsclient.hpp"

namespace veskarine::vesctl {

namespace {

namespace json = core::json;

// The buffer is zeroed and gethostname is told it is one byte shorter, so a name that gets cut
// still ends in a NUL. An error or an empty name gives "localhost", so the default id and label in
// cmdPair have a host part.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// What an open request to `node` trusts over TLS: the pairing's key when
// a node was paired at that endpoint, else any key.
NodeTrust openTrust(const Context& ctx, const Endpoint& node) {
  // A missing configuration directory, an unreadable store and a node that was not paired end
  // alike in the default NodeTrust, not in an error, because an open request can be made without a
  // pairing.
  auto dir = configDir(ctx);
  if (!dir) return {};
  auto store = loadNodeStore(*dir);
  if (!store) return {};
  // Endpoints are compared after parsing, not as URL text. A stored address that does not parse is
  // passed over so that it cannot end the search, and the first match wins.
  for (const auto& n : store->nodes) {
    auto paired = parseNodeURL(n.creds.nodeURL);
    if (paired && sameEndpoint(*paired, node)) return trustOf(n.creds);
  }
  return {};
}

// from_chars accepts no leading space or plus sign, and the check on end refuses leftovers: "30s"
// stops at the s and "1.5" at the dot, so both are usage errors. A number too large for long long
// is reported in ec.
std::chrono::milliseconds parseTimeout(std::string_view text) {
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > 86'400)
    throw cli::UsageError{fmt::format("--timeout wants whole seconds from 1 to 86400, not {}", core::quote(text)), ""};
  return std::chrono::seconds(seconds);
}

// Turns a field into display text: a missing key and null both give "", a string comes without its
// quotes, and other values come as JSON, so 3 gives "3" and true gives "true".
std::string text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return json::encode(*v);
}

}  // namespace

// Sends an unsigned request, so no session is needed; openTrust only narrows which TLS key is
// accepted. The status is checked before the output format, so a refusal goes through refused() in
// each format.
int cmdInfo(Context& ctx, const cli::Parsed&) {
  auto url = nodeURL(ctx);
  if (!url) return fail(url.error());
  auto node = parseNodeURL(*url);
  if (!node) return fail(node.error());
  auto r = request(*node, "GET", "/api/v2/system/info", {}, "", ctx.timeout, {}, openTrust(ctx, *node));
  if (!r) return unreachable(*url, r.error());
  if (!succeeded(*r)) return refused(ctx, *r);
  if (ctx.output != cli::Output::Human) return printBody(*r);
  auto v = answerJSON(*r, "system info");
  if (!v || !v->is_object()) return fail("system info: unexpected answer");
  const auto& o = v->as_object();
  // Both headings are empty, and substr(1) drops the table's first character. This fits a heading
  // row that prints as a bare newline, so it depends on how cli::table lays out empty headings.
  std::cout << cli::table({"", ""}, {{"Node:", *url},
                                     {"Node ID:", text(o, "node_id")},
                                     {"Host name:", text(o, "hostname")},
                                     {"Mode:", text(o, "mode")},
                                     {"Version:", text(o, "version")},
                                     {"Pairing:", text(o, "pairing_state")},
                                     {"Fingerprint:", text(o, "fingerprint")}})
                   .substr(1)
            << std::flush;
  return 0;
}

namespace {

// The other fields carry the node's answer only when known is true, so test known first.
struct OfferStatus {
  bool known = false;  // the node answered the status route
  bool inProgress = false;
  std::int64_t expiresIn = 0;
  bool console = true;
};

// What the node says about the offer on its screen; an older node that
// cannot say gives known = false.
OfferStatus offerStatus(const Context& ctx, const Endpoint& node, const NodeTrust& trust) {
  OfferStatus s;
  auto r = request(node, "GET", "/api/v2/pairing/status", {}, "", ctx.timeout, {}, trust);
  if (!r || r->status != 200) return s;
  auto v = json::parse(r->body);
  if (!v || !v->is_object()) return s;
  const auto& o = v->as_object();
  // The reads are chained with &&, so one missing field leaves known false even though fields
  // before it may already have been filled in.
  s.known = json::read(o, "offer_in_progress", s.inProgress) && json::read(o, "expires_in_seconds", s.expiresIn) &&
            json::read(o, "console", s.console);
  return s;
}

// The node's host name from its open system information, "" when it does
// not say: the name a pairing is kept under unless --name gives one.
std::string nodeHostName(const Context& ctx, const Endpoint& node, const NodeTrust& trust) {
  // A failure here is not reported: the name is a convenience, and the pairing goes on with "".
  auto r = request(node, "GET", "/api/v2/system/info", {}, "", ctx.timeout, {}, trust);
  if (!r || r->status != 200) return "";
  auto v = json::parse(r->body);
  std::string name;
  if (v && v->is_object()) (void)json::read(v->as_object(), "hostname", name);
  return name;
}

constexpr std::string_view kNoConsole =
    "The node has no console to show its pairing code on: ask whoever set it up for the code.";

}  // namespace

// Learns the node's key from the first answer, holds the later requests to that key, gets the
// code, confirms it and checks what comes back. Credentials are saved only after those checks, so
// an answer that does not add up leaves nothing stored by this function.
int cmdPair(Context& ctx, const cli::Parsed& p) {
  auto url = nodeURL(ctx);
  if (!url) return fail(url.error());
  auto node = parseNodeURL(*url);
  if (!node) return fail(node.error());
  // Runs before the first request, so a refusal here ends the command before the node is asked for
  // a pairing offer.
  if (auto r = checkPairingTarget(ctx, p); !r) return fail(r.error());
  const std::optional<std::string> givenCode = p.last("--code");

  // Over TLS the first answer tells which key the node holds; the rest of
  // the pairing must come from that same key. With --code the offer on
  // the screen is confirmed as it is: no new one is asked for.
  std::string fingerprint;
  // The key taken from the first answer. Over TLS both the pin and the expected node id are
  // derived from it; over plain HTTP it is not used.
  std::string key;
  std::string nodeHost;
  if (givenCode) {
    // Sent without a NodeTrust, since no key is known yet. System information carries the
    // fingerprint too, which spares a call to pairing/init that would ask for a new offer.
    auto info = request(*node, "GET", "/api/v2/system/info", {}, "", ctx.timeout);
    if (!info) return unreachable(*url, info.error());
    if (info->status != 200) return fail(fmt::format("system info: {}", errorOf(*info)));
    auto v = json::parse(info->body);
    if (!v || !v->is_object() || !json::read(v->as_object(), "fingerprint", fingerprint))
      return fail("system info: unexpected answer");
    (void)json::read(v->as_object(), "hostname", nodeHost);
    key = info->nodeKey;
  } else {
    auto init = request(*node, "POST", "/api/v2/pairing/init", {}, "", ctx.timeout);
    if (!init) return unreachable(*url, init.error());
    if (init->status != 200) return fail(fmt::format("pairing init: {}", errorOf(*init)));
    auto v = json::parse(init->body);
    if (!v || !v->is_object() || !json::read(v->as_object(), "fingerprint", fingerprint))
      return fail("pairing init: unexpected answer");
    key = init->nodeKey;
  }
  // Stays at its default over plain HTTP, where there is no key to hold the later requests to.
  NodeTrust sameNode;
  // The fingerprint in the body is only the node's word. It must equal the one computed from the
  // key of the TLS connection, and this is settled before the fingerprint is printed, so what the
  // user compares with the screen belongs to the key actually in use.
  if (node->tls) {
    sameNode.pinnedKey = keyPin(key);
    const std::string presented = pinFingerprint(sameNode.pinnedKey);
    if (fingerprint != presented)
      return fail(fmt::format("{} reports fingerprint {}, but its certificate's key has fingerprint {}",
                              node->hostPort(), core::quote(fingerprint), presented));
  }
  // With --code the name came with the system information above, and with --name it is not needed,
  // so the extra request is made only when neither was given.
  if (!givenCode && !p.has("--name")) nodeHost = nodeHostName(ctx, *node, sameNode);
  const OfferStatus offer = offerStatus(ctx, *node, sameNode);
  // Only a node that clearly says no offer is open stops the command here. When the status is
  // unknown, confirm is sent anyway and the node's own refusal is handled below.
  if (givenCode && offer.known && !offer.inProgress)
    return fail("no pairing code is showing on the node; run 'vesctl pair' without --code to ask for one");

  std::string code;
  if (givenCode) {
    code = *givenCode;
    std::cout << "Node fingerprint: " << fingerprint << "\n";
  } else {
    // No newline yet: one of the two branches below finishes this line, either with the request to
    // compare or with the notice that there is no console.
    std::cout << "Node fingerprint: " << fingerprint;
    if (offer.known && !offer.console) {
      std::cout << "\n" << kNoConsole << "\n";
    } else {
      std::cout << " \u2014 compare it with the node's screen.\n";
    }
    if (offer.known) std::cout << "The code expires in " << offer.expiresIn << " s.\n";
    std::cout << "Pairing code: " << std::flush;
    std::string line;
    // At end of input the line stays empty, which the check for an empty code below turns into a
    // failure, so a script without input does not send an empty code.
    std::getline(std::cin, line);
    // A typed code ends its own line; a piped one does not.
    if (::isatty(STDIN_FILENO) == 0) std::cout << "\n";
    code = std::string(core::trimSpace(line));
    if (code.empty()) return fail("no pairing code given");
  }
  const std::string host = hostName();
  // Two random bytes add four hex digits, as in "vesctl-lab-1f3a", so repeated pairings from one
  // host are unlikely to share an id. An --id is used exactly as given.
  const std::string id = p.last("--id").value_or("vesctl-" + host + "-" + core::hexEncode(core::randomBytes(2)));
  const std::string label = p.last("--label").value_or("vesctl on " + host);

  json::Object req;
  req["code"] = code;
  req["controller_id"] = id;
  req["label"] = label;
  // Sent under sameNode, so over TLS the code goes to the key whose fingerprint was checked above.
  auto confirm =
      request(*node, "POST", "/api/v2/pairing/confirm", jsonContent(), json::encode(req), ctx.timeout, {}, sameNode);
  if (!confirm) return unreachable(*url, confirm.error());
  if (confirm->status != 200) {
    // The node's message is matched word for word to give advice on what to run next; with other
    // wording the node's text is shown as it is.
    const std::string why = errorOf(*confirm);
    if (why == "no pairing request is in progress")
      return fail("pairing failed: no pairing code is showing on the node; run 'vesctl pair' to ask for one");
    return fail("pairing failed: " + why);
  }

  // nodeKeySHA256 is left out on purpose: it is filled in below, only over TLS and only once the
  // node id has been matched to the key.
  Credentials creds{.nodeURL = *url, .controllerID = id, .label = label, .sharedSecretHex = {}, .nodeID = {}};
  {
    auto v = json::parse(confirm->body);
    if (!v || !v->is_object() || !json::read(v->as_object(), "shared_secret", creds.sharedSecretHex) ||
        !json::read(v->as_object(), "node_id", creds.nodeID))
      return fail("pairing confirm: unexpected answer");
  }
  // The secret must decode from hex to at least one byte. An empty string or one that is not hex
  // is refused here, before it can be saved.
  if (auto k = core::hexDecode(creds.sharedSecretHex); !k || k->empty())
    return fail("pairing confirm: the node sent no usable shared secret");
  // A node id follows from the node's key, so the id in the answer must be the one derived from
  // the TLS key. Only then does the pin go into the credentials.
  if (node->tls) {
    if (creds.nodeID != identity::DeriveNodeID(key))
      return fail(fmt::format("{} says it is node {}, but its certificate's key is that of node {}", node->hostPort(),
                              core::quote(creds.nodeID), identity::DeriveNodeID(key)));
    creds.nodeKeySHA256 = sameNode.pinnedKey;
  }
  std::cout << "Paired with node " << creds.nodeID << " as " << id << ".\n";
  // savePairing returns an exit status: anything but 0 ends the command with that status, before
  // the lines about the transport are printed.
  if (const int saved = savePairing(ctx, p, creds, nodeHost); saved != 0) return saved;
  if (node->tls) {
    std::cout << "Pinned its TLS key (fingerprint " << pinFingerprint(creds.nodeKeySHA256) << ").\n";
  } else {
    std::cerr << "vesctl: paired over plain HTTP: the shared secret crossed the network unencrypted\n";
  }
  return 0;
}

// Path, headers and data are checked before the session is opened, so a malformed command line is
// reported whether or not a node is paired.
int cmdCall(Context& ctx, const cli::Parsed& p) {
  const std::string& method = p.positional[0];
  const std::string& target = p.positional[1];
  if (!target.starts_with("/"))
    throw cli::UsageError{fmt::format("PATH must start with \"/\", not {}", core::quote(target)), "call"};
  core::http::Headers headers;
  for (const std::string& value : p.all("--header")) {
    // The split is at the first colon, so a value may contain more of them: "X-Time: 10:30" gives
    // the name X-Time and the value 10:30. A colon at position 0 would leave no name.
    const auto colon = value.find(':');
    if (colon == std::string::npos || colon == 0)
      throw cli::UsageError{fmt::format("--header wants 'NAME: VALUE', not {}", core::quote(value)), "call"};
    headers.add(core::trimSpace(std::string_view(value).substr(0, colon)),
                core::trimSpace(std::string_view(value).substr(colon + 1)));
  }
  std::string body;
  if (auto d = p.last("--data")) {
    auto data = readData(*d);
    if (!data) return fail(data.error());
    body = std::move(*data);
    // JSON is only the default: a Content-Type given with --header is kept, and without --data
    // none is added.
    if (!headers.has("Content-Type")) headers.set("Content-Type", "application/json");
  }
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto r = signedCall(*s, ctx, method, target, body, headers);
  if (!r) return unreachable(s->url, r.error());
  // The body as it came, whatever the status: call is for scripts that
  // read the node's own answers.
  std::ostream& out = succeeded(*r) ? std::cout : std::cerr;
  // On failure the status line and the body both go to standard error, so whatever reads standard
  // output gets only the body of a successful answer.
  if (!succeeded(*r)) out << "HTTP " << r->status << "\n";
  out << r->body;
  // The closing newline is added for errors only; a successful body is written byte for byte, so
  // it can be piped on.
  if (!succeeded(*r) && !r->body.ends_with('\n')) out << "\n";
  out.flush();
  return succeeded(*r) ? 0 : 1;
}

namespace {

// Draws progress reports: one line redrawn in place on a terminal, else
// one line per report.
class ProvisionProgress {
 public:
  ProvisionProgress() : tty_(::isatty(STDOUT_FILENO) == 1) {}
  void draw(const std::string& line) {
    if (tty_) {
      // The carriage return goes back to the start of the line and the escape sequence clears to
      // its end, so a short report leaves no tail of a longer one.
      std::cout << "\r\x1b[K" << line << std::flush;
      open_ = true;
    } else {
      std::cout << line << "\n" << std::flush;
    }
  }
  // Ends a line redrawn in place, so that what follows has a line of its own.
  void end() {
    // open_ is set only by a redraw on a terminal, and clearing it makes a second call print
    // nothing.
    if (open_) std::cout << "\n" << std::flush;
    open_ = false;
  }

 private:
  bool tty_;
  bool open_ = false;
};

}  // namespace

// Sends one command over the WebSocket and then follows the node's reports until one announces
// completion or an error arrives.
int cmdProvision(Context& ctx, const cli::Parsed& p) {
  // An empty value counts as missing. The UsageError is thrown before the session is opened, so an
  // incomplete command line does not reach the node.
  auto required = [&p](std::string_view name) {
    auto v = p.last(name);
    if (!v || v->empty()) throw cli::UsageError{fmt::format("provision needs {}", name), "provision"};
    return *v;
  };
  // The keys in the node's order; an empty filesystem picks the default.
  json::Object req;
  req["target_disk"] = required("--disk");
  req["filesystem"] = "";
  req["image_url"] = required("--image");
  req["image_sha256"] = required("--sha256");
  req["hostname"] = p.last("--hostname").value_or("");

  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto ws = WSClient::connect(s->creds, s->url, ctx.timeout);
  if (!ws) return unreachable(s->url, ws.error());
  pinOnFirstUse(*s, (*ws)->nodeKey());
  // DeploymentID is empty because the operation concerns the node itself. RequestID is what
  // awaitAnswer is given to find the answers to this command.
  const protocol::Command cmd{.Type = "operation",
                              .RequestID = newRequestID(),
                              .DeploymentID = "",
                              .Operation = "system.provision_target_disk",
                              .Payload = json::encode(req)};
  if (auto r = (*ws)->sendCommand(cmd, ctx.timeout); !r) return fail(r.error());

  ProvisionProgress progress;
  for (;;) {
    // An installation takes as long as its download: no time limit here.
    auto answer = awaitAnswer(**ws, cmd.RequestID);
    if (!answer) {
      progress.end();
      return fail(answer.error());
    }
    if (answer->error) {
      progress.end();
      return fail(*answer->error);
    }
    // Other events are skipped, and the loop goes on to wait for the next answer.
    if (answer->event != "provision_progress") continue;
    // Declared inside the loop, so a field missing from a report shows as empty or 0 instead of
    // keeping the value of the report before.
    std::string stage, msg;
    std::int64_t pct = 0;
    if (answer->payload && answer->payload->is_object()) {
      const auto& o = answer->payload->as_object();
      (void)json::read(o, "stage", stage);
      (void)json::read(o, "pct", pct);
      (void)json::read(o, "msg", msg);
    }
    progress.draw(renderProgress(stage, pct, msg));
    // Both conditions must hold: a "complete" stage at 40 percent is drawn and the wait goes on.
    // This is the only way out with status 0.
    if (stage == "complete" && pct >= 100) {
      progress.end();
      (*ws)->close();
      std::cout << "Provisioning complete; the node is rebooting.\n" << std::flush;
      return 0;
    }
  }
}

// The scripts are built from commandSpecs(), the same table run() parses with, so a command added
// there reaches the completion too.
int cmdCompletion(Context&, const cli::Parsed& p) {
  const std::string& shell = p.positional[0];
  if (shell == "bash") {
    std::cout << cli::bashCompletion(commandSpecs());
  } else if (shell == "zsh") {
    std::cout << cli::zshCompletion(commandSpecs());
  } else {
    throw cli::UsageError{fmt::format("completion wants bash or zsh, not {}", core::quote(shell)), "completion"};
  }
  return 0;
}

// Prints candidates one to a line for the shell. A kind it does not know gives no candidates and
// status 0, and a failed deployment lookup returns 1 without a message from here, which would
// disturb the prompt.
int cmdComplete(Context& ctx, const cli::Parsed& p) {
  const std::string& kind = p.positional[0];
  if (kind == "controller") return completeControllers(ctx);
  if (kind == "share") return completeShares(ctx);
  if (kind == "node") return completeNodes(ctx);
  if (kind != "deployment") return 0;
  auto s = session(ctx);
  if (!s) return 1;
  auto r = signedCall(*s, ctx, "GET", "/api/v2/minions/deployments");
  if (!r || !succeeded(*r)) return 1;
  auto v = json::parse(r->body);
  const json::Value* list = v && v->is_object() ? v->as_object().if_contains("deployments") : nullptr;
  if (list == nullptr || !list->is_array()) return 1;
  std::vector<std::string> ids;
  for (const auto& d : list->as_array())
    if (d.is_object()) ids.push_back(text(d.as_object(), "deployment_id"));
  // Shortened by the same call and length as in cmdDeployments, so that completed ids look like
  // the listed ones.
  for (const auto& id : cli::uniquePrefixes(ids, kShortIDLength)) std::cout << id << "\n";
  return 0;
}

namespace {

// Help and version are answered before a Context is built, so they need no valid --node, --timeout
// or configuration. The command itself is looked up by name last.
int run(const std::vector<std::string>& args) {
  const cli::Parsed p = cli::parse(commandSpecs(), args);
  if (p.helpAll) {
    std::cout << cli::fullHelp(commandSpecs());
    return 0;
  }
  if (p.help) {
    std::cout << (p.command != nullptr ? cli::commandHelp(*p.command) : cli::overview(commandSpecs()));
    return 0;
  }
  if (p.version) {
    std::cout << buildinfo::VersionLine("vesctl") << "\n";
    return 0;
  }
  Context ctx;
  ctx.node = p.last("--node");
  ctx.configDir = p.last("--config-dir");
  if (auto t = p.last("--timeout")) ctx.timeout = parseTimeout(*t);
  if (auto o = p.last("--output")) ctx.output = cli::parseOutput(*o);
  // --node takes a URL or the name of a node. Either form is checked here, so a malformed one is a
  // usage error with status 2 instead of a failure inside a command.
  if (ctx.node && isNodeURL(*ctx.node)) {
    if (auto ep = parseNodeURL(*ctx.node); !ep) throw cli::UsageError{ep.error().message(), ""};
  } else if (ctx.node) {
    if (auto r = checkNodeName(*ctx.node); !r) throw cli::UsageError{r.error().message(), ""};
  }
  // parse must have set p.command by now, as it is dereferenced here. Status 2 below is reached
  // only when a parsed command has no entry in commands().
  for (const auto& c : commands())
    if (c.spec.name == p.command->name) return c.run(ctx, p);
  return 2;
}

}  // namespace

}  // namespace veskarine::vesctl

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  namespace vesctl = veskarine::vesctl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Only UsageError is caught; ordinary failures come back as a command's return value through
  // run().
  try {
    return vesctl::run(args);
  } catch (const vesctl::cli::UsageError& e) {
    // One line: the problem, and where the right syntax is.
    const std::string help = e.command.empty() ? "vesctl --help" : "vesctl " + e.command + " --help";
    std::cerr << "vesctl: " << e.message << "; see '" << help << "'\n";
    return 2;
  }
}
