// The minion commands: install, upgrade, list, show, lifecycle, logs,
// panel, operations.
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "tools/vesctl/commands.hpp"
#include "tools/vesctl/lib/signing.hpp"
#include "tools/vesctl/lib/wsclient.hpp"
#include "tools/vespack/lib/inspect.hpp"

namespace veskarine::vesctl {

namespace {

namespace json = core::json;

// Missing and null both give "", which callers test to leave a field out. A value that is not a
// string comes as JSON, so a uid of 1005 gives "1005" and an object gives its encoded form.
std::string text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_null()) return "";
  return json::encode(*v);
}

// A missing field or one that is not a number counts as 0, and a fraction is cut off, so 2.9 gives
// 2. Callers therefore cannot tell an absent count from zero.
std::int64_t number(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return 0;
}

// Zero and below show as "-", since number() gives 0 for a missing field. 1572864 bytes show as
// "1.5 MiB".
std::string mib(std::int64_t bytes) {
  if (bytes <= 0) return "-";
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// "2027-01-03T02:34:45.123Z" as "2027-01-03 02:34:45".
std::string shortTime(std::string_view t) {
  // The length is tested first so that index 10 exists. Fraction and zone are cut without
  // converting the time, and text of any other shape is returned unchanged.
  if (t.size() >= 19 && t[10] == 'T') return std::string(t.substr(0, 10)) + " " + std::string(t.substr(11, 8));
  return std::string(t);
}

// The deployments of a list answer.
std::vector<const json::Object*> deploymentsOf(const json::Value& v) {
  // The pointers lead into v, so v must outlive the result. Entries that are not objects are
  // skipped, and an answer without a "deployments" array gives an empty list, not an error.
  std::vector<const json::Object*> out;
  const json::Value* list = v.is_object() ? v.as_object().if_contains("deployments") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& d : list->as_array())
    if (d.is_object()) out.push_back(&d.as_object());
  return out;
}

// One line about one deployment after an action: "dep-4f2a01bc  running".
int printDeploymentLine(const Context& ctx, const Response& r, std::string_view verb) {
  if (ctx.output != cli::Output::Human) return printBody(r);
  auto v = answerJSON(r, "deployment");
  if (!v || !v->is_object()) return fail("unexpected answer: not a deployment");
  const auto& o = v->as_object();
  // The line reads verb, id, name, then version and state where the node sent them, for example
  // "restarted dep-4f2a01bc web 1.2 (running)".
  std::string line = fmt::format("{} {} {}", verb, text(o, "deployment_id"), text(o, "name"));
  if (auto version = text(o, "version"); !version.empty()) line += " " + version;
  if (auto state = text(o, "state"); !state.empty()) line += " (" + state + ")";
  std::cout << line << "\n" << std::flush;
  return 0;
}

// The shared path of commands that act on one deployment: open a session, resolve what the user
// typed to an id, send the request to that deployment's path plus suffix, and print the outcome.
int withDeployment(Context& ctx, const std::string& arg, std::string_view method, const std::string& suffix,
                   std::string_view verb, std::string_view body = {}) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, arg);
  if (!id) return fail(id.error());
  // The JSON content type goes along only when there is a body; actions such as start send
  // neither.
  auto r =
      call(*s, ctx, method, deploymentPath(*id) + suffix, body, body.empty() ? core::http::Headers{} : jsonContent());
  // call() gives either a response or the exit status to end with, so a missing response is
  // handled by passing that status on.
  if (!r.response) return r.status;
  return printDeploymentLine(ctx, *r.response, verb);
}

}  // namespace

// In the other output formats the node's body is printed as it came; shortened ids, "not started"
// and the hint about an empty list belong to the table only.
int cmdDeployments(Context& ctx, const cli::Parsed&) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto r = call(*s, ctx, "GET", "/api/v2/minions/deployments");
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  auto v = answerJSON(*r.response, "deployment list");
  if (!v) return fail(v.error());
  // These are pointers into *v, so v has to stay alive and unchanged until the rows are built.
  const auto list = deploymentsOf(*v);
  std::vector<std::string> ids;
  ids.reserve(list.size());
  // One id is added for each entry, even an empty one, so that shortIDs[i] below belongs to
  // list[i].
  for (const auto* d : list) ids.push_back(text(*d, "deployment_id"));
  const auto shortIDs = cli::uniquePrefixes(ids, kShortIDLength);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = *list[i];
    std::string state = text(d, "state");
    if (state.empty()) state = "not started";
    rows.push_back({shortIDs[i], text(d, "name"), text(d, "version"), state, std::to_string(number(d, "restart_count")),
                    mib(number(d, "memory_used_bytes")), text(d, "package_id")});
  }
  if (rows.empty()) {
    // Goes to standard error, so a script reading the table gets empty output; having no
    // deployments is still success.
    std::cerr << "vesctl: no deployments; install one with 'vesctl install PKG'\n";
    return 0;
  }
  std::cout << cli::table({"ID", "NAME", "VERSION", "STATE", "RESTARTS", "MEMORY", "PACKAGE"}, rows) << std::flush;
  return 0;
}

int cmdShow(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  auto r = call(*s, ctx, "GET", deploymentPath(*id));
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  auto v = answerJSON(*r.response, "deployment");
  if (!v || !v->is_object()) return fail("unexpected answer: not a deployment");
  const auto& d = v->as_object();
  // These rows are shown whatever the node sent. The ones added below appear only when they have a
  // value.
  std::vector<std::vector<std::string>> rows = {
      {"ID:", text(d, "deployment_id")},
      {"Name:", text(d, "name")},
      {"Package:", text(d, "package_id") + " " + text(d, "version")},
      {"State:", text(d, "state").empty() ? "-" : text(d, "state")},
  };
  auto add = [&rows](std::string label, std::string value) {
    if (!value.empty()) rows.push_back({std::move(label), std::move(value)});
  };
  add("Detail:", text(d, "detail"));
  // A time in year 1 is treated as not set, and the empty string makes add() leave the row out.
  add("Since:", text(d, "last_transition").starts_with("0001-") ? "" : shortTime(text(d, "last_transition")));
  // number() gives 0 for a missing count, so this row is shown even then.
  add("Restarts:", std::to_string(number(d, "restart_count")));
  add("Last exit:", text(d, "last_exit_error"));
  add("Restart policy:", text(d, "restart_policy"));
  add("Autostart:", text(d, "autostart"));
  // Tested here because mib() gives "-" for 0, which add() would keep as a value.
  add("Memory:", number(d, "memory_used_bytes") > 0 ? mib(number(d, "memory_used_bytes")) : "");
  add("Installed:", shortTime(text(d, "installed_at")));
  add("User id:", text(d, "uid"));
  add("Persistence:", text(d, "persistence"));
  add("Host access:", text(d, "host_access"));
  add("Permissions:", text(d, "permissions"));
  add("Configuration:", text(d, "configuration"));
  add("Description:", text(d, "description"));
  std::cout << cli::table({"", ""}, rows).substr(1) << std::flush;
  return 0;
}

// One function serves several commands: the command's name is also the last part of the path, so
// "stop" posts to the deployment's /stop. Any name but start and stop is reported as "restarted",
// so a further action needs its own verb here.
int cmdLifecycle(Context& ctx, const cli::Parsed& p) {
  const std::string action(p.command->name);
  const std::string_view verb = action == "start" ? "started" : action == "stop" ? "stopped" : "restarted";
  return withDeployment(ctx, p.positional[0], "POST", "/" + action, verb);
}

// The policy is checked before anything is sent, so a misspelt one is a usage error with status 2,
// not a refusal from the node.
int cmdRestartPolicy(Context& ctx, const cli::Parsed& p) {
  const std::string& policy = p.positional[1];
  if (policy != "no" && policy != "on-failure")
    throw cli::UsageError{fmt::format("restart-policy wants no or on-failure, not {}", core::quote(policy)),
                          "restart-policy"};
  json::Object body;
  body["restart_policy"] = policy;
  // The verb carries the policy, so the printed line begins like "restart policy no for", followed
  // by the id and name.
  return withDeployment(ctx, p.positional[0], "POST", "/restart-policy", "restart policy " + policy + " for",
                        json::encode(body));
}

int cmdUninstall(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  std::string target = deploymentPath(*id);
  std::vector<std::string> query;
  if (p.has("--force")) query.emplace_back("force=true");
  if (p.has("--delete-data")) query.emplace_back("delete_data=true");
  // The first option is joined with "?" and the next with "&", so both together give
  // "?force=true&delete_data=true", and with neither the path stays bare.
  for (std::size_t i = 0; i < query.size(); ++i) target += (i == 0 ? "?" : "&") + query[i];
  auto r = call(*s, ctx, "DELETE", target);
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  // Prints the id that was resolved, not the text the user typed, so it is clear which deployment
  // is gone.
  std::cout << "uninstalled " << *id << (p.has("--delete-data") ? " and deleted its data" : "") << "\n" << std::flush;
  return 0;
}

int cmdActivity(Context& ctx, const cli::Parsed&) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto r = call(*s, ctx, "GET", "/api/v2/activity");
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  auto v = answerJSON(*r.response, "activity");
  if (!v) return fail(v.error());
  // An answer without an "events" array leaves this null or is caught by the type test, and the
  // table then shows its headings alone.
  const json::Value* events = v->is_object() ? v->as_object().if_contains("events") : nullptr;
  std::vector<std::vector<std::string>> rows;
  if (events != nullptr && events->is_array()) {
    for (const auto& e : events->as_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      std::string dep = text(o, "deployment_id");
      // Cut to a fixed length, unlike the ids in cmdDeployments, which go through uniquePrefixes.
      // An event without a deployment shows "-".
      if (dep.size() > kShortIDLength) dep.resize(kShortIDLength);
      const json::Value* ok = o.if_contains("successful");
      // Only a boolean true counts as ok; a missing field or another type shows as FAILED, so an
      // unclear result is not reported as a success.
      rows.push_back({shortTime(text(o, "time")), text(o, "actor"), text(o, "action"), dep.empty() ? "-" : dep,
                      ok != nullptr && ok->is_bool() && ok->as_bool() ? "ok" : "FAILED", text(o, "detail")});
    }
  }
  std::cout << cli::table({"TIME (UTC)", "ACTOR", "ACTION", "DEPLOYMENT", "RESULT", "DETAIL"}, rows) << std::flush;
  return 0;
}

namespace {

// One output line of the logs route as "TIME LINE"; false for anything else.
bool printLogLine(const json::Value& v) {
  // Both fields must be strings, or nothing is printed and the caller ends with an error. The time
  // is printed as it came, and flushing is left to the callers, which do it once for a batch of
  // lines.
  const json::Value* time = v.is_object() ? v.as_object().if_contains("time") : nullptr;
  const json::Value* line = v.is_object() ? v.as_object().if_contains("line") : nullptr;
  if (time == nullptr || line == nullptr || !time->is_string() || !line->is_string()) return false;
  std::cout << std::string_view(time->as_string()) << " " << std::string_view(line->as_string()) << "\n";
  return true;
}

}  // namespace

// Without --follow the node sends one JSON object with a "lines" array. With it, the answer is a
// stream of objects, one to a line, handled by the sink while the request is still running.
int cmdLogs(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  std::string target = deploymentPath(*id) + "/logs";
  std::vector<std::string> query;
  if (auto t = p.last("--tail")) {
    std::size_t n = 0;
    // An unsigned n refuses a minus sign, and the check on end refuses "10x". The query is written
    // from n, not from the typed text, so "010" is sent as 10.
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
    if (t->empty() || ec != std::errc() || end != t->data() + t->size())
      throw cli::UsageError{fmt::format("--tail wants a number of lines, not {}", core::quote(*t)), "logs"};
    query.push_back("tail=" + std::to_string(n));
  }
  const bool follow = p.has("--follow");
  if (follow) query.emplace_back("follow=true");
  for (std::size_t i = 0; i < query.size(); ++i) target += (i == 0 ? "?" : "&") + query[i];

  const bool raw = ctx.output != cli::Output::Human;
  if (!follow) {
    auto r = call(*s, ctx, "GET", target);
    if (!r.response) return r.status;
    if (raw) return printBody(*r.response);
    auto v = answerJSON(*r.response, "logs");
    const json::Value* lines = v && v->is_object() ? v->as_object().if_contains("lines") : nullptr;
    if (lines == nullptr || !lines->is_array()) return fail("logs: unexpected answer");
    // Lines are printed as they are checked, so those before a malformed one have already been
    // written when the command fails.
    for (const auto& l : lines->as_array())
      if (!printLogLine(l)) return fail("logs: unexpected answer");
    std::cout.flush();
    return 0;
  }
  // One JSON object a line, printed as each line is complete.
  std::string pending;
  // Set by the sink when it stops at a line it cannot read, and looked at after the call so that
  // the command ends with an error.
  bool bad = false;
  // A piece may end in the middle of a line. After one full line followed by half of another, the
  // first is printed and the half waits in pending until the rest arrives.
  auto sink = [&](std::string_view piece) {
    pending.append(piece);
    // The erase sits in the loop's last clause because line is a view into pending: it runs after
    // the body, also after continue, so the view stays valid while it is used.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string_view line = std::string_view(pending).substr(0, nl);
      // Raw output passes each line on without parsing it, so a line that is not a log entry is no
      // error there.
      if (raw) {
        std::cout << line << "\n";
        continue;
      }
      auto v = json::parse(line);
      if (!v || !printLogLine(*v)) {
        bad = true;
        return false;
      }
    }
    // Flushed after each piece, so that followed lines appear at once even when standard output is
    // a pipe.
    std::cout.flush();
    return true;
  };
  Context streaming = ctx;
  auto r = signedCall(*s, streaming, "GET", target, "", {}, {}, sink);
  if (!r) return unreachable(s->url, r.error());
  if (!succeeded(*r)) return refused(ctx, *r);
  if (bad) return fail("logs: unexpected answer");
  return 0;
}

// Asks the node for a panel token and prints the address that carries it. The request goes out
// before the output format is looked at, so a token is asked for in each format.
int cmdPanel(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  auto r = call(*s, ctx, "POST", deploymentPath(*id) + "/panel-token");
  if (!r.response) return r.status;
  if (ctx.output != cli::Output::Human) return printBody(*r.response);
  std::string token;
  auto v = json::parse(r.response->body);
  if (!v || !v->is_object() || !json::read(v->as_object(), "token", token) || token.empty())
    return fail("panel token: unexpected answer");
  std::string base = s->url;
  while (base.ends_with("/")) base.pop_back();
  // The token is escaped because it becomes one part of the path, where a character with a meaning
  // in URLs would change the address.
  std::cout << base << deploymentPath(*id) << "/panel/" << queryEscape(token) << "/\n";
  return 0;
}

// ---- packages ----

namespace {

// What a package's .sig file holds: "digest <hex>" and "signature <hex>"
// lines (as vespack sign prints them), or just the signature.
core::Result<std::string> signatureFrom(const std::string& text) {
  // The first "signature " line wins, and 10 is the length of that prefix: "digest ab" followed by
  // "signature cd" gives "cd". Whether it is hex is not checked here.
  for (std::string_view line : core::split(text, "\n")) {
    line = core::trimSpace(line);
    if (line.starts_with("signature ")) return std::string(core::trimSpace(line.substr(10)));
  }
  // Without such a line the whole text must be a single word. A file holding only "digest ab"
  // contains a space and is refused, so a digest is not mistaken for a signature.
  std::string_view whole = core::trimSpace(text);
  if (!whole.empty() && whole.find_first_of(" \t\n") == std::string_view::npos) return std::string(whole);
  return core::Error("no signature line");
}

core::Result<std::string> packageSignature(const cli::Parsed& p, const std::string& pkg) {
  // --signature takes either the signature itself or a file. Without it the file beside the
  // package is used: app.pkg looks for app.pkg.sig.
  const std::string source = p.last("--signature").value_or(pkg + ".sig");
  // A value that is itself 128 hex digits is the signature.
  if (source.size() == 128 && core::hexDecode(source)) return source;
  // Anything else is a path, even one of 128 characters when they are not all hex digits.
  auto text = core::readFile(source);
  if (!text) return core::wrap("read signature", text.error());
  auto sig = signatureFrom(*text);
  if (!sig) return core::wrapf(sig.error(), "read signature {}", source);
  return sig;
}

// Upload progress on standard error. On a terminal one bar redrawn in
// place: "uploading [#########-----]  45%  90.0 of 200.0 MiB". Elsewhere
// (a pipe, a file) a line per stage: the upload's start and its end.
class ProgressBar {
 public:
  ProgressBar() : tty_(::isatty(STDERR_FILENO) == 1) {}
  void operator()(std::uint64_t sent, std::uint64_t total) {
    // Whole percent, rounded down: 199 of 200 gives 99, so 100 appears only once everything is
    // sent. An empty upload counts as 100 to avoid dividing by zero. Returning when the percent is
    // unchanged keeps redraws to about a hundred, however many pieces are sent.
    const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
    if (percent == last_) return;
    if (!tty_) {
      // last_ is below 0 only at the first report, so the start is announced once. A first report
      // that is already complete prints both lines.
      if (last_ < 0) std::cerr << fmt::format("uploading {:.1f} MiB\n", mib(total));
      if (sent >= total) std::cerr << "uploaded; the node is checking and installing it\n";
      last_ = percent;
      return;
    }
    last_ = percent;
    constexpr int kWidth = 30;
    // Rounded down as well: 45 percent of 30 cells gives 13 filled and 17 empty.
    const int filled = percent * kWidth / 100;
    // The carriage return alone is enough here, with no clearing: the percent is padded to three
    // places and the amount sent grows, so a new line covers the one before.
    std::cerr << "\ruploading [" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
              << fmt::format("{:3}%  {:.1f} of {:.1f} MiB", percent, mib(sent), mib(total));
    if (sent >= total) std::cerr << "\n";
    std::cerr.flush();
  }
  // Ends a bar that stopped short, so what follows starts a line of its own.
  void interrupted() const {
    // At 100 the bar has already ended its line, and at -1 nothing was drawn; only a bar in
    // between needs the newline.
    if (tty_ && last_ >= 0 && last_ < 100) std::cerr << "\n";
  }

 private:
  static double mib(std::uint64_t n) { return static_cast<double>(n) / (1024.0 * 1024.0); }
  bool tty_;
  // The percent last reported, or -1 before the first report.
  int last_ = -1;
};

// Sends a package the way install and upgrade take one: its identity and
// configuration through the metadata step, then the archive to the
// target with the upload's progress bar.
int sendPackage(Context& ctx, const cli::Parsed& p, Session& s, const std::string& pkg, const std::string& target,
                bool autostart, std::string_view verb) {
  // Stays null without --config, and is then sent as a JSON null. Configuration, package and
  // signature are all read before the metadata is posted, so a local mistake registers nothing on
  // the node.
  json::Value config = nullptr;
  if (auto c = p.last("--config")) {
    auto text = readData(*c);
    if (!text) return fail(text.error());
    auto v = json::parse(*text);
    // The error carries the name of the running command, so the hint printed by main points to the
    // help of install or upgrade, whichever was typed.
    if (!v || !v->is_object()) throw cli::UsageError{"--config wants a JSON object", std::string(p.command->name)};
    config = std::move(*v);
  }

  auto inspected = vespack::Inspect(pkg);
  // There are two separate failures: the package could not be inspected at all, or it was but its
  // manifest could not be read.
  if (!inspected) return fail(inspected.error());
  if (!inspected->manifest) return fail(core::wrapf(inspected->manifest.error(), "read manifest of {}", pkg));
  const std::string packageID = inspected->manifest->ID;
  // Read into memory once. The digest and the upload both use this buffer, so a file that changes
  // on disk in the meantime cannot make them disagree.
  auto archive = core::readFile(pkg);
  if (!archive) return fail(archive.error());
  auto signature = packageSignature(p, pkg);
  if (!signature) return fail(signature.error());
  // The digest of exactly the bytes sent.
  const std::string digest = sha256Hex(*archive);

  json::Object meta;
  meta["package_id"] = packageID;
  meta["digest"] = digest;
  meta["signature"] = *signature;
  meta["autostart"] = autostart;
  meta["configuration"] = config;
  // This step comes first because its answer holds the upload id that the archive must carry;
  // without a usable one the upload is not started.
  auto registered = call(s, ctx, "POST", "/api/v2/minions/install-metadata", json::encode(meta), jsonContent());
  if (!registered.response) return registered.status;
  std::string uploadID;
  if (auto v = json::parse(registered.response->body);
      !v || !v->is_object() || !json::read(v->as_object(), "upload_id", uploadID) || uploadID.empty())
    return fail("install metadata: unexpected answer");

  core::http::Headers h;
  h.set("Content-Type", "application/vnd.kelvariondm.minion+gzip");
  // Repeats what the metadata step sent, from the same variables, so the two agree. Autostart is a
  // boolean there but has to be the text "true" or "false" in a header.
  h.set("X-Kelvarion-Package-ID", packageID);
  h.set("X-Kelvarion-Package-Digest", digest);
  h.set("X-Kelvarion-Package-Signature", *signature);
  h.set("X-Kelvarion-Package-Autostart", autostart ? "true" : "false");
  h.set("X-Kelvarion-Upload-ID", uploadID);
  ProgressBar bar;
  // std::ref makes the upload report to this very bar. A copy would keep its own last_, and
  // interrupted() would find -1 here and not end the line.
  auto r = signedCall(s, ctx, "POST", target, *archive, h, std::ref(bar));
  if (!r) {
    bar.interrupted();
    return unreachable(s.url, r.error());
  }
  if (!succeeded(*r)) return refused(ctx, *r);
  return printDeploymentLine(ctx, *r, verb);
}

}  // namespace

int cmdInstall(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  return sendPackage(ctx, p, *s, p.positional[0], "/api/v2/minions/install-package", p.has("--autostart"), "installed");
}

// The deployment is resolved before the package is read, so an unknown one fails before any upload
// work. Autostart is sent as false, as this command does not take it from the options.
int cmdUpgrade(Context& ctx, const cli::Parsed& p) {
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  return sendPackage(ctx, p, *s, p.positional[1], deploymentPath(*id) + "/upgrade", false, "upgraded");
}

// ---- the WebSocket channel ----

namespace {

// Shared by watch and op. The key is known only from a connection that succeeded, so pinning
// follows connect; a failed connect is passed on for the caller to report.
core::Result<std::unique_ptr<WSClient>> openChannel(const Context& ctx, Session& s) {
  auto ws = WSClient::connect(s.creds, s.url, ctx.timeout);
  if (ws) pinOnFirstUse(s, (*ws)->nodeKey());
  return ws;
}

}  // namespace

// Plain JSON output is refused before the session is opened, because a stream with no fixed end
// cannot be one JSON document.
int cmdWatch(Context& ctx, const cli::Parsed&) {
  if (ctx.output == cli::Output::JSON)
    throw cli::UsageError{"watch prints a stream of events: use -o jsonl for one JSON object a line", "watch"};
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto ws = openChannel(ctx, *s);
  if (!ws) return unreachable(s->url, ws.error());
  for (;;) {
    auto ev = (*ws)->readEvent();
    if (!ev) {
      // A closed connection is the normal end of watching: the reason goes to standard error and
      // the status is 0. Other read errors end in failure.
      if (core::is(ev.error(), ErrConnectionClosed)) {
        std::cerr << "vesctl: " << ev.error().message() << "\n";
        return 0;
      }
      return fail(ev.error());
    }
    // An event that is not an object has no fields to lay out, so it is printed as JSON in human
    // output too.
    if (ctx.output == cli::Output::JSONLines || !ev->is_object()) {
      std::cout << json::encode(*ev) << "\n" << std::flush;
      continue;
    }
    const auto& o = ev->as_object();
    std::string line = shortTime(text(o, "timestamp")) + "  " + text(o, "event");
    if (auto dep = text(o, "deployment_id"); !dep.empty()) line += "  " + dep.substr(0, kShortIDLength);
    if (auto err = text(o, "error"); !err.empty()) line += "  error: " + err;
    if (const json::Value* payload = o.if_contains("payload"); payload != nullptr && !payload->is_null()) {
      const json::Value* detail = payload->is_object() ? payload->as_object().if_contains("detail") : nullptr;
      // A payload holding nothing but a detail string is shown as plain text: {"detail":"started"}
      // gives "started". With a second field the whole payload is printed as JSON, so that nothing
      // is lost.
      if (detail != nullptr && detail->is_string() && payload->as_object().size() == 1) {
        line += "  " + std::string(detail->as_string());
      } else {
        line += "  " + json::encode(*payload);
      }
    }
    std::cout << line << "\n" << std::flush;
  }
}

// Sends one operation to a deployment and waits for its single answer. The operation and the data
// are checked first, so a bad command line opens no connection.
int cmdOp(Context& ctx, const cli::Parsed& p) {
  const std::string& operation = p.positional[1];
  if (operation.empty()) throw cli::UsageError{"op wants an OPERATION that is not empty", "op"};
  std::string payload;
  if (auto d = p.last("--data")) {
    auto text = readData(*d);
    if (!text) return fail(text.error());
    auto v = json::parse(*text);
    if (!v) throw cli::UsageError{fmt::format("--data wants JSON: {}", v.error().message()), "op"};
    // The data is sent as encoded again from the parsed value, so spacing in the user's text does
    // not matter. Without --data the payload stays an empty string, not a JSON null.
    payload = json::encode(*v);
  }
  auto s = session(ctx);
  if (!s) return fail(s.error());
  auto id = deploymentID(*s, ctx, p.positional[0]);
  if (!id) return fail(id.error());
  auto ws = openChannel(ctx, *s);
  if (!ws) return unreachable(s->url, ws.error());
  const protocol::Command cmd{.Type = "operation",
                              .RequestID = newRequestID(),
                              .DeploymentID = *id,
                              .Operation = operation,
                              .Payload = payload};
  if (auto r = (*ws)->sendCommand(cmd, ctx.timeout); !r) return fail(r.error());
  // Sending and waiting are each given the full timeout, so the two together can take longer than
  // --timeout. cmdProvision, by contrast, waits without a limit.
  auto answer = awaitAnswer(**ws, cmd.RequestID, ctx.timeout);
  if (!answer) return fail(answer.error());
  (*ws)->close();
  // The error is looked at before the event name, so the node's own message is shown instead of
  // "unexpected answer".
  if (answer->error) return fail(*answer->error);
  if (answer->event != "operation.result") return fail(fmt::format("unexpected answer {}", core::quote(answer->event)));
  // A result that was not JSON reaches us without a payload: nothing to print.
  if (answer->payload) {
    if (ctx.output == cli::Output::Human) {
      std::cout << json::encodeIndent(*answer->payload) << "\n" << std::flush;
    } else {
      std::cout << json::encode(*answer->payload) << "\n" << std::flush;
    }
  }
  return 0;
}

}  // namespace veskarine::vesctl
