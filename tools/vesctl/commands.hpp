// What vesctl's commands share: the global options, the session with the
// current node, and how results and failures are printed.
//
// Standard output carries results (tables and lines for people, or the
// node's JSON with -o json); everything vesctl says itself goes to standard
// error, except the pairing dialogue. Exit status: 0 success, 1 failure
// (the node's refusal included), 2 usage error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/core/json.hpp"
#include "tools/vesctl/lib/cli.hpp"
#include "tools/vesctl/lib/client.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::vesctl {

struct Context {
  std::optional<std::string> node;  // --node, as given
  std::optional<std::string> configDir;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  cli::Output output = cli::Output::Human;
};

using Handler = int (*)(Context&, const cli::Parsed&);

struct Command {
  cli::CommandSpec spec;
  Handler run;
};

// The table of commands, in the order vesctl --help lists them.
const std::vector<Command>& commands();
const std::vector<cli::CommandSpec>& commandSpecs();

// ---- printing ----

// "vesctl: message" on standard error; returns 1.
int fail(std::string_view message);
int fail(const core::Error& err);
// A request that got no answer: names the node's URL and the cause.
int unreachable(std::string_view url, const core::Error& err);

// The "error" of a JSON error answer, else the body itself, trimmed.
std::string errorOf(const Response& r);
// Whether an answer is 2xx.
inline bool succeeded(const Response& r) {
  return r.status >= 200 && r.status < 300;
}
// A refusal: the node's message once on standard error (with -o json the
// answer's body also on standard output). Returns 1.
int refused(const Context& ctx, const Response& r);
// The body of a 2xx answer on standard output, unchanged.
int printBody(const Response& r);
// Parses a 2xx answer's JSON body; "unexpected answer" naming what.
core::Result<core::json::Value> answerJSON(const Response& r, std::string_view what);

// ---- the node and its credentials ----

core::Result<std::string> configDir(const Context& ctx);
// Whether a --node value is a URL ("https://..."); anything else is a
// node's name.
inline bool isNodeURL(std::string_view node) {
  return node.find("://") != std::string_view::npos;
}
// The URL of the node to talk to (see --node).
core::Result<std::string> nodeURL(const Context& ctx);

// The credentials and node of a signed command.
struct Session {
  std::string dir;
  Credentials creds;
  std::string url;
  std::string name;  // the node's name in the credentials file
};
core::Result<Session> session(const Context& ctx);

// The first TLS use of credentials paired over plain HTTP: the node's key
// has just proved to be the paired node id's, and is pinned from now on.
void pinOnFirstUse(Session& s, const std::string& key);

// A signed request; the first TLS use of credentials paired over plain
// HTTP pins the node's key.
core::Result<Response> signedCall(Session& s, const Context& ctx, std::string_view method, std::string_view target,
                                  std::string_view body = {}, const core::http::Headers& headers = {},
                                  const Progress& progress = {}, const BodySink& sink = {});
// One signed request: the answer, or the printed failure's exit status.
struct Reply {
  std::optional<Response> response;  // 2xx only
  int status = 0;                    // exit status when response is empty
};
Reply call(Session& s, const Context& ctx, std::string_view method, std::string_view target, std::string_view body = {},
           const core::http::Headers& headers = {});
// A JSON body with its content type.
core::http::Headers jsonContent();

// A deployment id as typed: the id itself, or a unique prefix of one of
// the node's deployments (with or without "dep-"). Looks the deployments
// up only when arg is not a whole id.
core::Result<std::string> deploymentID(Session& s, const Context& ctx, std::string_view arg);
// "/api/v2/minions/deployments/<id>", the id escaped.
std::string deploymentPath(const std::string& id);
// How ids are shown in tables: "dep-" and at least 8 hexadecimal digits,
// more where two ids share them.
inline constexpr std::size_t kShortIDLength = 12;

// Reads --data-style values: TEXT, @FILE, or @- for standard input.
core::Result<std::string> readData(const std::string& arg);

// ---- the nodes in the credentials file (nodes.cpp) ----

// What pair checks before it asks the node for anything: that --name is a
// valid name (a usage error, thrown) and that the credentials file can be
// read, so that a pairing is never made that cannot be kept.
core::Result<void> checkPairingTarget(const Context& ctx, const cli::Parsed& p);
// Keeps a confirmed pairing in the credentials file as the current node,
// under --name, else the name the node already has there, else its host
// name (made unique); says under which name, and which entries it
// replaced. Returns the exit status.
int savePairing(const Context& ctx, const cli::Parsed& p, const Credentials& creds, std::string_view hostName);
// The names of the nodes, a line each, for completion.
int completeNodes(const Context& ctx);

// ---- the commands ----

int cmdInfo(Context&, const cli::Parsed&);
int cmdPair(Context&, const cli::Parsed&);
int cmdControllers(Context&, const cli::Parsed&);
int cmdUnpair(Context&, const cli::Parsed&);
int cmdNodes(Context&, const cli::Parsed&);  // nodes [ls|rm NAME]
int cmdUse(Context&, const cli::Parsed&);
int cmdCall(Context&, const cli::Parsed&);
int cmdDeployments(Context&, const cli::Parsed&);
int cmdShow(Context&, const cli::Parsed&);
int cmdInstall(Context&, const cli::Parsed&);
int cmdUpgrade(Context&, const cli::Parsed&);
int cmdLifecycle(Context&, const cli::Parsed&);  // start, stop, restart
int cmdRestartPolicy(Context&, const cli::Parsed&);
int cmdUninstall(Context&, const cli::Parsed&);
int cmdLogs(Context&, const cli::Parsed&);
int cmdPanel(Context&, const cli::Parsed&);
int cmdOp(Context&, const cli::Parsed&);
int cmdWatch(Context&, const cli::Parsed&);
int cmdActivity(Context&, const cli::Parsed&);
int cmdProvision(Context&, const cli::Parsed&);
int cmdShares(Context&, const cli::Parsed&);  // ls, create, rm
int cmdDisks(Context&, const cli::Parsed&);
int cmdCompletion(Context&, const cli::Parsed&);
int cmdComplete(Context&, const cli::Parsed&);  // __complete KIND, for the completion scripts
// The current node's controller ids, one a line, for __complete.
int completeControllers(Context&);
// The share names of the current node, a line each, for __complete share.
int completeShares(Context&);

}  // namespace veskarine::vesctl
