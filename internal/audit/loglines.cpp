/*
 * Turns audit records into readable log lines. Observe passes what LineFor returns to the logger.
 * LineFor takes level and wording from the kRows table, except for state changes, which stateLine
 * words by the state the same minion was in before. Some lines also need deployment facts, fetched
 * through a lookup that runs outside the lock. The lookup, the states seen and the throttle
 * counters are shared under mu_. Records have to come in the order things happened, because each
 * state change is judged against the previous one.
 */
#include "internal/audit/loglines.hpp"

#include <utility>

#include <fmt/format.h>

#include "internal/audit/sanitize.hpp"
#include "internal/core/text.hpp"

namespace veskarine::audit {

namespace {

using core::LogLevel;
using Facts = std::optional<DeploymentFacts>;

// The most of a text a stranger or a minion chooses that goes into a line.
constexpr std::size_t kMaxTextBytes = 256;

std::string clip(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  // Steps back from the limit to the start of a UTF-8 character. If a three-byte character starts
  // at byte 255, text[256] is a continuation byte, so n becomes 255 and the result is 255 bytes
  // plus the dots. Reading text[n] is in range because the text is longer than the limit here.
  std::size_t n = kMaxTextBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

// ": <detail>", or nothing for an empty one.
std::string because(std::string_view detail) {
  return detail.empty() ? "" : ": " + clip(detail);
}

// " (<package> <version>)" from the facts, " (<package>)" from the record,
// or nothing.
std::string package(const Record& rec, const Facts& facts) {
  // Facts are present only if LineFor asked for them and the lookup found some;
  // "minion.uninstalled" does not ask, so its line names the package from the record.
  if (facts && !facts->PackageID.empty()) {
    return fmt::format(" ({} {})", Sanitize(facts->PackageID), Sanitize(facts->Version));
  }
  return rec.PackageID.empty() ? "" : fmt::format(" ({})", Sanitize(rec.PackageID));
}

// Log::Record sanitises Actor, Action and Detail but not DeployID or PackageID, so the helpers
// here do that themselves.
std::string minion(const Record& rec) {
  return "minion " + Sanitize(rec.DeployID);
}

std::string packageNamed(const Record& rec) {
  return rec.PackageID.empty() ? "a package" : "package " + Sanitize(rec.PackageID);
}

// The text member is a plain function pointer, so the lambdas in the table must not capture
// anything; all they use comes in as arguments.
struct Row {
  std::string_view action;
  LogLevel level;
  bool needsFacts;  // asks the lookup for the deployment's package and version
  bool throttled;   // anyone on the network can cause it in any number
  std::string (*text)(const Record&, const Facts&);
};

// One row per audited action that has a line. The lines of "state_changed"
// depend on the state before and are made by LogLines::stateLine.
constexpr Row kRows[] = {
    {"minion.installed", LogLevel::Info, true, false,
     [](const Record& r, const Facts& f) { return minion(r) + " installed" + package(r, f); }},
    {"minion.install_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return "install of " + packageNamed(r) + " failed" + because(r.Detail); }},
    {"minion.upload_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return "upload of " + packageNamed(r) + " failed" + because(r.Detail); }},
    {"minion.upgraded", LogLevel::Info, true, false,
     [](const Record& r, const Facts& f) { return minion(r) + " upgraded" + package(r, f) + because(r.Detail); }},
    {"minion.upgrade_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return minion(r) + " upgrade failed" + because(r.Detail); }},
    {"minion.uninstalled", LogLevel::Info, false, false,
     [](const Record& r, const Facts& f) { return minion(r) + " uninstalled" + package(r, f); }},
    {"minion.uninstall_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return minion(r) + " uninstall failed" + because(r.Detail); }},
    {"minion.restart_policy_changed", LogLevel::Info, false, false,
     [](const Record& r, const Facts&) { return minion(r) + " restart policy changed" + because(r.Detail); }},
    {"pairing.confirmed", LogLevel::Info, false, false,
     [](const Record& r, const Facts&) {
       // Clipped before quoting: the other way round, the cut could split an escape or lose the
       // closing quote.
       return "controller " + core::quote(clip(r.Actor)) + " paired" +
              (r.Detail.empty() ? "" : " (" + clip(r.Detail) + ")");
     }},
    {"pairing.confirm_failed", LogLevel::Warning, false, true,
     [](const Record& r, const Facts&) {
       return "pairing of controller " + core::quote(clip(r.Actor)) + " refused" + because(r.Detail);
     }},
    {"share.created", LogLevel::Info, false, false,
     [](const Record& r, const Facts&) { return "share " + core::quote(clip(r.Detail)) + " created"; }},
    {"share.deleted", LogLevel::Info, false, false,
     [](const Record& r, const Facts&) { return "share " + core::quote(clip(r.Detail)) + " deleted"; }},
    {"share.create_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return "share creation failed" + because(r.Detail); }},
    {"share.delete_failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return "share deletion failed" + because(r.Detail); }},
    {"provision.started", LogLevel::Info, false, false,
     [](const Record& r, const Facts&) { return "provisioning of " + core::quote(clip(r.Detail)) + " started"; }},
    {"provision.completed", LogLevel::Info, false, false,
     [](const Record&, const Facts&) { return std::string("provisioning completed"); }},
    {"provision.failed", LogLevel::Error, false, false,
     [](const Record& r, const Facts&) { return "provisioning failed" + because(r.Detail); }},
};

constexpr std::string_view kStateChanged = "state_changed";

// The pointer refers to the static table and stays valid; null means that the action has no line.
const Row* rowOf(std::string_view action) {
  for (const Row& row : kRows) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

}  // namespace

LogLines::LogLines(Clock clock) : clock_(std::move(clock)) {}

// A LineFor call that has already copied the old lookup still finishes with it.
void LogLines::SetFacts(FactsLookup facts) {
  core::MutexLock lock(mu_);
  facts_ = std::move(facts);
}

// An empty result means an action without a row, a state change that needs no line, or a line held
// back by the throttle.
std::optional<LogLineText> LogLines::LineFor(const Record& rec) {
  const bool state = rec.Action == kStateChanged;
  const Row* row = state ? nullptr : rowOf(rec.Action);
  if (!state && row == nullptr) return std::nullopt;

  // The lookup reads the store and the dispatcher: not under mu_.
  Facts facts;
  // Only these two states use facts in their text, so the others are spared the lookup.
  if ((state && (rec.Detail == "running" || rec.Detail == "error")) || (row != nullptr && row->needsFacts)) {
    FactsLookup lookup;
    {
      core::MutexLock lock(mu_);
      // Copied under the lock and called after it is released, so SetFacts may replace the member
      // meanwhile.
      lookup = facts_;
    }
    if (lookup && !rec.DeployID.empty()) facts = lookup(rec.DeployID);
  }
  if (state) return stateLine(rec, facts);

  core::MutexLock lock(mu_);
  // Forgets the last state and restart count, so if the same id turns up again its first "running"
  // reads as started, not restarted.
  if (rec.Action == "minion.uninstalled") seen_.erase(rec.DeployID);
  std::string text = row->text(rec, facts);
  if (row->throttled) {
    int leftOut = 0;
    // leftOut is set only when the line is admitted, and then carries the number refused since the
    // last admitted one.
    if (!admitThrottled(leftOut)) return std::nullopt;
    if (leftOut > 0) text += fmt::format(" ({} more like it not logged)", leftOut);
  }
  return LogLineText{row->level, std::move(text)};
}

std::optional<LogLineText> LogLines::stateLine(const Record& rec, const Facts& facts) {
  const std::string& now = rec.Detail;
  // A state record's Detail holds the state's name, so the reason for an error has to come from
  // the facts.
  const std::string detail = facts ? because(Sanitize(facts->Detail)) : "";
  core::MutexLock lock(mu_);
  // Keeps an existing entry; a new one gets -1 restarts, which marks that no run has been seen
  // yet.
  auto it = seen_.try_emplace(rec.DeployID, Seen{.state = "", .restarts = -1}).first;
  Seen& seen = it->second;
  // Stored even when no line results: a silent "stopping" is what lets the following "stopped" or
  // "error" be worded.
  const std::string before = std::exchange(seen.state, now);
  const std::string who = minion(rec);
  if (now == "running") {
    const int restarts = facts ? facts->RestartCount : 0;
    // A first run with count 2 reads as started, a next one with 3 as restarted. A count that is
    // equal or lower, or 0 for lack of facts, reads as started again.
    const bool again = seen.restarts >= 0 && restarts > seen.restarts;
    seen.restarts = restarts;
    return LogLineText{LogLevel::Info, who + (again ? " restarted" : " started") + package(rec, facts)};
  }
  if (now == "stopped") {
    // Only a stop that directly follows "stopping" is reported, not one after an error or for a
    // minion not seen before.
    if (before != "stopping") return std::nullopt;
    return LogLineText{LogLevel::Info, who + " stopped"};
  }
  if (now == "error") {
    std::string_view what = before == "running"    ? " crashed"
                            : before == "starting" ? " failed to start"
                            : before == "stopping" ? " failed to stop"
                                                   : " failed";
    return LogLineText{LogLevel::Error, who + std::string(what) + detail};
  }
  return std::nullopt;  // "starting", "stopping": the line comes with the state they lead to
}

// Called with mu_ held. A window opens with the line that starts it, not at fixed times, and
// refused lines do not extend it. Were the burst 3, five calls in one window would admit three and
// count two; the first call once the window has passed is admitted with leftOut at 2.
bool LogLines::admitThrottled(int& leftOut) {
  const auto now = clock_();
  if (inWindow_ == 0 || now - windowStart_ >= kThrottleWindow) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kThrottleBurst) {
    ++leftOut_;
    return false;
  }
  ++inWindow_;
  leftOut = std::exchange(leftOut_, 0);
  return true;
}

void LogLines::Observe(const Record& rec) {
  // LineFor has released mu_ by now, so a slow log output does not block other threads here.
  if (auto line = LineFor(rec)) core::logLine(line->level, line->text);
}

}  // namespace veskarine::audit
