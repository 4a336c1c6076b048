#include "internal/audit/loglines.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/audit/log.hpp"

namespace veskarine::audit {

// Shown by GoogleTest when a line differs.
void PrintTo(const LogLineText& l, std::ostream* os);
void PrintTo(const LogLineText& l, std::ostream* os) {
  *os << core::nameOf(core::kLogLevelNames, l.level) << ": " << l.text;
}

namespace {

using core::LogLevel;
using namespace std::chrono_literals;

// A fake of the agent's lookup: facts by deployment id, changed by the test.
struct FakeNode {
  std::map<std::string, DeploymentFacts> facts;
  FactsLookup lookup() {
    return [this](const std::string& id) -> std::optional<DeploymentFacts> {
      auto it = facts.find(id);
      if (it == facts.end()) return std::nullopt;
      return it->second;
    };
  }
};

Record rec(std::string action, std::string detail = "", std::string deployment = "", std::string package = "",
           std::string actor = "system") {
  return Record{.Actor = std::move(actor),
                .Action = std::move(action),
                .Detail = std::move(detail),
                .DeployID = std::move(deployment),
                .PackageID = std::move(package)};
}

std::optional<LogLineText> info(std::string text) {
  return LogLineText{LogLevel::Info, std::move(text)};
}
std::optional<LogLineText> error(std::string text) {
  return LogLineText{LogLevel::Error, std::move(text)};
}

// A deployment's life as the dispatcher's events and the handlers' records
// tell it, with the line each record gives.
TEST(LogLines, ALifeOfOneDeployment) {
  FakeNode node;
  LogLines lines;
  lines.SetFacts(node.lookup());
  const std::string id = "dep-1";
  node.facts[id] = {.PackageID = "org.example.echo", .Version = "1.0.0"};
  // A state record, with what the dispatcher holds for it when it comes.
  struct Step {
    Record record;
    std::optional<LogLineText> want;
    std::string detail;
    int restarts = -1;  // unchanged
  };
  auto state = [&](const char* s, std::optional<LogLineText> want = std::nullopt, std::string detail = "",
                   int restarts = -1) {
    return Step{rec("state_changed", s, id), std::move(want), detail, restarts};
  };
  auto other = [](Record r, std::optional<LogLineText> want = std::nullopt) {
    return Step{std::move(r), std::move(want), "", -1};
  };
  const std::vector<Step> steps = {
      other(rec("minion.installed", "", id, "org.example.echo", "ctl-1"),
            info("minion dep-1 installed (org.example.echo 1.0.0)")),
      state("starting"),
      state("running", info("minion dep-1 started (org.example.echo 1.0.0)")),
      // The handler's own record of the start adds nothing: the state said it.
      other(rec("minion.started", "", id, "", "ctl-1")),
      other(rec("log_line", "hello from the minion", id)),
      other(rec("gateway.request", "GET /", id, "", "gateway")),
      // A controller's restart: stop, then a start that the count shows.
      state("stopping"),
      state("stopped", info("minion dep-1 stopped")),
      state("starting"),
      state("running", info("minion dep-1 restarted (org.example.echo 1.0.0)"), "", 1),
      // A crash, with the reason the dispatcher keeps; its memory kill
      // event is not a second line.
      other(rec("resource_limit_violation", "killed for exceeding its memory limit", id)),
      state("error", error("minion dep-1 crashed: killed for exceeding its memory limit"),
            "killed for exceeding its memory limit"),
      // A restart after the crash, a stop, then a start that fails.
      state("starting"),
      state("running", info("minion dep-1 restarted (org.example.echo 1.0.0)"), "", 2),
      state("stopping"),
      state("stopped", info("minion dep-1 stopped")),
      state("starting"),
      state("error", error("minion dep-1 failed to start: package manifest unreadable: no such file"),
            "package manifest unreadable: no such file"),
      // A stop of what does not run changes nothing.
      state("stopped"),
      state("starting"),
      state("running", info("minion dep-1 started (org.example.echo 1.0.0)")),
      state("stopping"),
      state("error", error("minion dep-1 failed to stop: stop failed: busy"), "stop failed: busy"),
      other(rec("minion.upgraded", "", id, "org.example.echo", "ctl-1"),
            info("minion dep-1 upgraded (org.example.echo 1.0.0)")),
      other(rec("minion.upgrade_failed", "new version did not become ready", id, "org.example.echo", "ctl-1"),
            error("minion dep-1 upgrade failed: new version did not become ready")),
      other(rec("minion.uninstalled", "", id, "org.example.echo", "ctl-1"),
            info("minion dep-1 uninstalled (org.example.echo)")),
  };
  for (const Step& s : steps) {
    node.facts[id].Detail = s.detail;
    if (s.restarts >= 0) node.facts[id].RestartCount = s.restarts;
    EXPECT_EQ(lines.LineFor(s.record), s.want) << s.record.Action << " " << s.record.Detail;
  }
  // Forgotten with the uninstall: the same id's next start is a start.
  node.facts[id].RestartCount = 7;
  EXPECT_EQ(lines.LineFor(rec("state_changed", "starting", id)), std::nullopt);
  EXPECT_EQ(lines.LineFor(rec("state_changed", "running", id)), info("minion dep-1 started (org.example.echo 1.0.0)"));
}

// The lines of the other actions; texts from outside are cleaned and cut.
TEST(LogLines, ActionTable) {
  FakeNode node;
  LogLines lines;
  lines.SetFacts(node.lookup());
  node.facts["dep-2"] = {.PackageID = "org.example.\033[31mred", .Version = "2.0.0", .Detail = "exit \033[1mstatus\n1"};
  const std::string longText(1000, 'x');
  struct Case {
    Record record;
    std::optional<LogLineText> want;
  };
  const Case cases[] = {
      {rec("minion.install_failed", "signature does not verify", "", "org.example.echo", "ctl-1"),
       error("install of package org.example.echo failed: signature does not verify")},
      {rec("minion.upload_failed", "digest mismatch", "", "", "ctl-1"),
       error("upload of a package failed: digest mismatch")},
      {rec("minion.uninstall_failed", "busy", "dep-2", "", "ctl-1"), error("minion dep-2 uninstall failed: busy")},
      {rec("minion.restart_policy_changed", "restart_policy on-failure", "dep-2", "", "ctl-1"),
       info("minion dep-2 restart policy changed: restart_policy on-failure")},
      {rec("minion.start_failed", "already running", "dep-2", "", "ctl-1"), std::nullopt},
      {rec("pairing.confirmed", "Kelvarion DM", "", "", "ctl-1"), info("controller \"ctl-1\" paired (Kelvarion DM)")},
      {rec("pairing.confirmed", "", "", "", "ctl-1"), info("controller \"ctl-1\" paired")},
      {rec("share.created", "media", "", "", "ctl-1"), info("share \"media\" created")},
      {rec("share.deleted", "media", "", "", "ctl-1"), info("share \"media\" deleted")},
      {rec("share.create_failed", "media: exists", "", "", "ctl-1"), error("share creation failed: media: exists")},
      {rec("share.delete_failed", "media: unknown", "", "", "ctl-1"), error("share deletion failed: media: unknown")},
      {rec("provision.started", "/dev/sda", "", "", "ctl-1"), info("provisioning of \"/dev/sda\" started")},
      {rec("provision.completed", "", "", "", "ctl-1"), info("provisioning completed")},
      {rec("provision.failed", "mkfs.ext4: exit status 1", "", "", "ctl-1"),
       error("provisioning failed: mkfs.ext4: exit status 1")},
      {rec("minion.something_new", "x", "dep-2"), std::nullopt},
      // What the lookup gives is cleaned here; what the record holds the
      // log has cleaned already.
      {rec("minion.installed", "", "dep-2", "org.example"), info("minion dep-2 installed (org.example.red 2.0.0)")},
      {rec("share.created", longText), info("share \"" + std::string(256, 'x') + "...\" created")},
  };
  for (const Case& c : cases) EXPECT_EQ(lines.LineFor(c.record), c.want) << c.record.Action;

  EXPECT_EQ(lines.LineFor(rec("state_changed", "starting", "dep-2")), std::nullopt);
  EXPECT_EQ(lines.LineFor(rec("state_changed", "running", "dep-2")),
            info("minion dep-2 started (org.example.red 2.0.0)"));
  EXPECT_EQ(lines.LineFor(rec("state_changed", "error", "dep-2")), error("minion dep-2 crashed: exit status 1"));

  // Without a lookup (a node without minion services), lines say what the
  // record holds.
  LogLines bare;
  EXPECT_EQ(bare.LineFor(rec("minion.installed", "", "dep-3", "org.example.echo")),
            info("minion dep-3 installed (org.example.echo)"));
  EXPECT_EQ(bare.LineFor(rec("state_changed", "starting", "dep-3")), std::nullopt);
  EXPECT_EQ(bare.LineFor(rec("state_changed", "error", "dep-3")), error("minion dep-3 failed to start"));
}

// Failed pairing confirmations: a burst a minute, then a count of those
// left out on the next line.
TEST(LogLines, FailedPairingsAreThrottled) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LogLines lines([&now] { return now; });
  const Record failed = rec("pairing.confirm_failed", "incorrect pairing code", "", "", "stranger");
  const LogLineText plain{LogLevel::Warning, "pairing of controller \"stranger\" refused: incorrect pairing code"};
  for (int i = 0; i < kThrottleBurst; ++i) EXPECT_EQ(lines.LineFor(failed), plain) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines.LineFor(failed), std::nullopt) << i;
  // Successful pairings are never held back.
  EXPECT_EQ(lines.LineFor(rec("pairing.confirmed", "", "", "", "ctl-1")), info("controller \"ctl-1\" paired"));
  now += kThrottleWindow - 1s;
  EXPECT_EQ(lines.LineFor(failed), std::nullopt);
  now += 1s;
  EXPECT_EQ(
      lines.LineFor(failed),
      (LogLineText{LogLevel::Warning,
                   "pairing of controller \"stranger\" refused: incorrect pairing code (4 more like it not logged)"}));
  EXPECT_EQ(lines.LineFor(failed), plain);
}

// The log hands every record to its observer as it keeps it: cleaned.
TEST(LogLines, LogCallsItsObserverWithTheCleanedRecord) {
  auto log = NewLog(10);
  std::vector<Record> seen;
  log->SetObserver([&seen](const Record& r) { seen.push_back(r); });
  log->Record({.Actor = "ctl\033[2J-1", .Action = "share.created", .Detail = "me\ndia", .Successful = true});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Actor, "ctl-1");
  EXPECT_EQ(seen[0].Detail, "me dia");
  EXPECT_FALSE(seen[0].Time.isZero());
  EXPECT_EQ(log->Recent(0).size(), 1u);
}

}  // namespace
}  // namespace veskarine::audit
