// Automatic restarts on the built agent: the echo minion, set to
// "on-failure" through the CLI, killed with SIGKILL comes back by itself;
// the crashloop minion, whose manifest asks for restarts, gives up after
// five failures. The agent's back-off is shortened with its test setting.
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The first back-off in milliseconds: 20, 40, 80, 160 ms instead of 1 to 8 s.
const std::string kShortBackoff = "VESKARINE_TEST_RESTART_BACKOFF_MS=20";

// A status field of /proc/PID/status ("PPid", "Uid": its first number), or -1.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Whether pid is a descendant of ancestor.
bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    pid = static_cast<pid_t>(procStatus(pid, "PPid"));
    if (pid == ancestor) return true;
  }
  return false;
}

// The deployment's process as the agent placed it in its cgroup, if it is
// this agent's child running as the deployment's uid; else -1.
pid_t minionPID(const MinionNode& node, const std::string& id, long uid) {
  std::ifstream f(node.agent.inNamespace("/sys/fs/cgroup/veskarine/" + id + "/cgroup.procs"));
  long pid = -1;
  if (!(f >> pid) || pid <= 1) return -1;
  const auto p = static_cast<pid_t>(pid);
  if (!descendsFrom(p, node.agent.pid()) || procStatus(p, "Uid") != uid) return -1;
  return p;
}

// A text field of a view, "" when it is left out.
std::string textOf(const core::json::Value& v, std::string_view key) {
  const core::json::Value* f = v.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

// Waits (at most 20 s) until the deployment's view satisfies done.
core::json::Value waitForView(MinionNode& node, const std::string& id,
                              const std::function<bool(const core::json::Value&)>& done) {
  core::json::Value v;
  for (int i = 0; i < 200; ++i) {
    v = node.deployment(id);
    if (v.is_object() && done(v)) return v;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "deployment " << id << " never reached the awaited view: " << core::json::encode(v);
  return v;
}

TEST(Restart, KilledOnFailureMinionComesBackAndCountsTheRestart) {
  MinionNode node;
  ASSERT_TRUE(node.start({kShortBackoff})) << node.agent.stderrText() << node.lastOutput;
  auto id = node.installEcho();
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
  auto d = node.deployment(*id);
  ASSERT_EQ(d.at("state"), "running") << node.agent.stderrText();
  EXPECT_EQ(d.at("restart_policy"), "no");  // the echo manifest does not ask
  const long uid = d.at("uid").as_int64();

  // Unknown values and deployments are refused and change nothing.
  auto bad = node.agent.vesctl({"restart-policy", *id, "always"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.output, HasSubstr("restart-policy wants no or on-failure"));
  auto badAtNode = node.agent.vesctl({"call", "POST", "/api/v2/minions/deployments/" + *id + "/restart-policy",
                                      "--data", R"({"restart_policy":"always"})"});
  EXPECT_EQ(badAtNode.status, 1);
  EXPECT_THAT(badAtNode.output, HasSubstr("HTTP 400"));
  EXPECT_THAT(badAtNode.output, HasSubstr(R"(restart_policy must be \"no\" or \"on-failure\")"));
  auto unknown =
      node.agent.vesctl({"-o", "json", "restart-policy", "dep-00000000000000000000000000000000", "on-failure"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.output, HasSubstr("vesctl: unknown deployment\n"));
  EXPECT_EQ(node.deployment(*id).at("restart_policy"), "no");

  auto set = node.agent.vesctl({"-o", "json", "restart-policy", *id, "on-failure"});
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_EQ(outputJSON(set.output).at("restart_policy"), "on-failure");

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = minionPID(node, *id, uid);
    ASSERT_GT(pid, 1) << "no process of the deployment found";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto back = waitForView(node, *id, [&](const core::json::Value& v) {
      return v.at("restart_count") == round && v.at("state") == "running";
    });
    EXPECT_EQ(back.at("last_exit_error"), "signal: killed");
    EXPECT_NE(minionPID(node, *id, uid), pid);
  }
  // It answers again.
  auto op = node.agent.vesctl({"-o", "json", "op", *id, "echo", "--data", R"({"x":1})"});
  EXPECT_EQ(op.status, 0) << op.output;

  // Stopped by the controller, it stays stopped.
  auto stopped = node.agent.vesctl({"-o", "json", "stop", *id});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(outputJSON(stopped.output).at("state"), "stopped");
  auto activity = node.agent.vesctl({"-o", "json", "activity"});
  EXPECT_THAT(activity.output, HasSubstr(R"("action":"minion.restart_policy_changed")"));
  EXPECT_THAT(activity.output, HasSubstr(R"("detail":"restart_policy on-failure")"));
  const auto after = node.deployment(*id);
  EXPECT_EQ(after.at("state"), "stopped");
  EXPECT_EQ(after.at("restart_count"), 2);
}

TEST(Restart, AlwaysFailingMinionGivesUp) {
  MinionNode node;
  ASSERT_TRUE(node.start({kShortBackoff})) << node.agent.stderrText() << node.lastOutput;
  auto id = node.install("crashloop-minion");
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
  const auto gaveUp =
      waitForView(node, *id, [](const core::json::Value& v) { return textOf(v, "detail").starts_with("gave up"); });
  EXPECT_EQ(gaveUp.at("state"), "error");
  EXPECT_EQ(gaveUp.at("detail"), "gave up after 5 failures in 10 minutes: exit status 1");
  EXPECT_EQ(gaveUp.at("restart_policy"), "on-failure");
  EXPECT_EQ(gaveUp.at("restart_count"), 4);
  EXPECT_EQ(gaveUp.at("last_exit_error"), "exit status 1");
}

}  // namespace
}  // namespace veskarine::e2e
