// The logs endpoint: a deployment's recent output lines, and following
// them as the minion prints them.
//
// GET /api/v2/minions/deployments/{id}/logs answers
// {"lines":[{"line":TEXT,"time":RFC3339},...]}, oldest first, from the
// deployment's OutputLog (what its processes printed after becoming ready,
// in this run of the agent; empty before its first start); ?tail=N gives
// the last N. With ?follow=true the answer is streamed instead, as
// NDJSON ("application/x-ndjson"): one {"line","time"} object per line,
// the same lines first, then each new one as it comes, until the client
// leaves, the process that ran when the follow began ends (at once when
// none runs) or the agent shuts down. A follower holds one worker thread
// and waits on the log in steps of kFollowCheck, checking between them
// whether its client is still there; at most kMaxFollowersPerLog follow
// one deployment and kMaxFollowers all of them (429 past either).
#include <charconv>
#include <optional>
#include <string>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/httputil.hpp"
#include "internal/minion/outputlog.hpp"
#include "internal/pairing/auth_middleware.hpp"

namespace veskarine::api {

namespace http = core::http;
using core::json::Object;

namespace {

constexpr std::chrono::milliseconds kFollowCheck{1000};

core::json::Value lineJSON(const minion::OutputLine& l) {
  Object o;  // a dictionary: keys in sorted order
  o["line"] = l.Line;
  o["time"] = core::json::timeValue(l.Time);
  return o;
}

// Each line as one JSON object and a line feed.
std::string ndjson(const std::vector<minion::OutputLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    core::json::encodeTo(out, lineJSON(l));
    out += '\n';
  }
  return out;
}

// ?tail=N: nothing when absent; false when it is not a number.
bool parseTail(std::string_view text, std::optional<std::size_t>& tail) {
  if (text.empty()) return true;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  tail = n;
  return true;
}

}  // namespace

void App::handleLogs(http::ResponseWriter& w, http::Request& r) {
  FoundDeployment found = findDeployment(r.pathValue("id"));
  if (!found.dep) {
    writeJSONError(w, 404, "unknown deployment");
    return;
  }
  std::optional<std::size_t> tail;
  if (!parseTail(pairing::queryValue(r.rawQuery(), "tail"), tail)) {
    writeJSONError(w, 400, "invalid tail: want a number of lines");
    return;
  }
  const bool follow = pairing::queryValue(r.rawQuery(), "follow") == "true";
  const std::shared_ptr<minion::OutputLog> log = minions().control.Output(found.dep->DeploymentID);
  const minion::OutputLog::Recent recent = log ? log->Last(tail) : minion::OutputLog::Recent{};

  if (!follow) {
    core::json::Array lines;
    lines.reserve(recent.lines.size());
    for (const auto& l : recent.lines) lines.push_back(lineJSON(l));
    Object o;
    o["lines"] = std::move(lines);
    writeJSON(w, 200, o);
    return;
  }

  std::shared_ptr<void> place = log ? log->TryFollow() : nullptr;
  if (log && !place) {
    writeJSONError(w, 429, "too many followers of deployment logs");
    return;
  }
  w.header().set("Content-Type", "application/x-ndjson");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  if (!w.write(ndjson(recent.lines)) || !w.flush() || !log || !recent.running) return;
  for (std::uint64_t from = recent.next;;) {
    minion::OutputLog::Followed got = log->WaitAfter(from, recent.run, kFollowCheck);
    if (!got.lines.empty() && !w.write(ndjson(got.lines))) return;
    from = got.next;
    if (got.ended || w.abandoned()) return;
  }
}

}  // namespace veskarine::api
