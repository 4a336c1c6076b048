// The agent's own log lines for what the audit log records.
//
// Everything an operator follows in the agent's log (installs, starts,
// stops, crashes, restarts, upgrades, uninstalls, pairings, shares,
// provisioning) is already an audit record, made where it happens: by a
// handler for what a controller asked, by the dispatcher's event callback
// for what a minion did ("state_changed"). So the lines come from one
// place, an observer of the log (Log::SetObserver), through one table from
// action to line (loglines.cpp), and a new audited action gets its line by
// a row there. Records an operator does not follow (gateway requests, a
// minion's output lines, the intermediate "starting" and "stopping") get
// none: those would flood the journal.
//
// Lines about a deployment's state are told from the state it leaves: a
// "running" after "starting" is a start, or a restart when the
// dispatcher's restart count grew; "error" after "running" is a crash,
// after "starting" a failed start; "stopped" counts only after "stopping"
// (a stop of a deployment that was not running changes nothing). What the
// record does not hold, the package and version and the reason of a
// failure, comes from a lookup the agent provides (SetFacts).
//
// Every text in a line went through Sanitize (the record's, by the log;
// the looked-up ones here) and a text a stranger or a minion chooses is
// cut to a few hundred bytes. Failed pairing confirmations, which anyone
// on the network can cause, are at most kThrottleBurst lines a minute;
// the next line after a pause says how many were left out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/audit/record.hpp"
#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::audit {

// What the agent knows of a deployment beyond its audit record.
struct DeploymentFacts {
  std::string PackageID;
  std::string Version;
  std::string Detail;  // the dispatcher's detail of its current state: why it failed
  int RestartCount = 0;
};
// The facts of a deployment, or nothing for one the agent does not know.
using FactsLookup = std::function<std::optional<DeploymentFacts>(const std::string& deploymentID)>;

struct LogLineText {
  core::LogLevel level = core::LogLevel::Info;
  std::string text;
  bool operator==(const LogLineText&) const = default;
};

inline constexpr int kThrottleBurst = 5;
inline constexpr std::chrono::seconds kThrottleWindow{60};

class LogLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LogLines(Clock clock = std::chrono::steady_clock::now);

  // Sets the lookup (an empty function: none). Thread-safe.
  void SetFacts(FactsLookup facts);
  // The line for rec, or nothing; remembers what later lines of the same
  // deployment need. Thread-safe; takes no lock for an action without a
  // line.
  std::optional<LogLineText> LineFor(const Record& rec);
  // Logs LineFor(rec), if any.
  void Observe(const Record& rec);

 private:
  struct Seen {
    std::string state;
    int restarts = 0;
  };
  std::optional<LogLineText> stateLine(const Record& rec, const std::optional<DeploymentFacts>& facts);
  bool admitThrottled(int& leftOut) VK_REQUIRES(mu_);

  const Clock clock_;
  core::Mutex mu_;
  FactsLookup facts_ VK_GUARDED_BY(mu_);
  std::map<std::string, Seen, std::less<>> seen_ VK_GUARDED_BY(mu_);  // by deployment id
  std::chrono::steady_clock::time_point windowStart_ VK_GUARDED_BY(mu_);
  int inWindow_ VK_GUARDED_BY(mu_) = 0;
  int leftOut_ VK_GUARDED_BY(mu_) = 0;
};

}  // namespace veskarine::audit
