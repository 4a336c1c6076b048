// What SIGTERM does to a node with running minions, through the built
// agent in its own namespace: the agent stops every minion as a stop
// request would (also one that would outlive its control channel), has
// the audit records on disk and exits 0; the namespace, which any process
// left in it would keep alive with the partition image and every mount in
// it, is gone. The next
// start's boot reconciliation starts the autostart deployment again. A
// second signal while the shutdown waits for a minion that ignores
// SIGTERM ends the agent at once, leaving that minion behind.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/crash_node.hpp"

namespace veskarine::e2e {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

// Waits (up to 10 s) until nothing of the agent's namespace runs and its
// image is released; true if so. Nothing here ends a process.
bool namespaceGone(AgentProcess& agent, const std::string& ns) {
  for (int i = 0; i < 2000; ++i) {
    if (orphansInNamespace(ns).empty() && agent.attachedLoopDevices().empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The audit file's records on the image, read with debugfs while no agent
// runs; torn lines left out.
std::vector<json::Value> auditOnImage(const CrashNode& node) {
  auto r = runCommand({"debugfs", "-R", "cat /audit/audit.json", node.image().string()});
  std::vector<json::Value> out;
  for (std::string_view line : core::split(r.output, "\n")) {
    auto v = json::parse(line);
    if (v && v->is_object() && v->as_object().contains("action")) out.push_back(std::move(*v));
  }
  return out;
}

std::string field(const json::Value& rec, const char* key) {
  const auto* f = rec.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

std::string stateOf(AgentProcess& agent, const std::string& id) {
  auto v = outputJSON(agent.vesctl({"-o", "json", "deployments"}).output);
  if (!v.is_object()) return "";
  for (const auto& d : v.at("deployments").as_array()) {
    if (field(d, "deployment_id") == id) return field(d, "state");
  }
  return "";
}

class ShutdownE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start()) << node.lastOutput() << node.agent().stderrText(); }
  // Ends the agent if it still runs, then what a cut-short shutdown left
  // in any of the test's namespaces (children of this process only).
  void TearDown() override {
    AgentProcess& agent = node.agent();
    if (!agent.poll()) {
      namespaces.push_back(ns());
      agent.signal(SIGTERM);
      if (!agent.wait(30s)) {
        agent.signal(SIGKILL);
        (void)agent.wait();
      }
    }
    for (const std::string& n : namespaces) {
      for (pid_t p : orphansInNamespace(n)) {
        ::kill(p, SIGKILL);
        int st;
        ::waitpid(p, &st, 0);
      }
    }
  }

  // `vesctl install --autostart` of NAME; its deployment id or "".
  std::string install(const std::string& name) {
    auto r = node.agent().vesctl({"-o", "json", "install", examplePackage(name), "--autostart"});
    auto v = outputJSON(r.output);
    if (r.status != 0 || !v.is_object() || !v.as_object().contains("deployment_id")) {
      ADD_FAILURE() << r.output;
      return "";
    }
    return field(v, "deployment_id");
  }
  // The running agent's mount namespace.
  std::string ns() { return readLink("/proc/" + std::to_string(node.agent().pid()) + "/ns/mnt"); }

  CrashNode node;
  std::vector<std::string> namespaces;  // of the agents that ended
};

TEST_F(ShutdownE2E, SigtermStopsMinionsAndExitsZero) {
  const std::string echo = install("echo-minion");
  ASSERT_FALSE(echo.empty());
  ASSERT_EQ(stateOf(node.agent(), echo), "running");
  // One that would go on running once its channel is gone: only a stop
  // ends it.
  const std::string abuse = install("abuse-minion");
  ASSERT_FALSE(abuse.empty());
  ASSERT_EQ(node.agent().vesctl({"-o", "json", "op", abuse, "outlive_channel", "--data", "{}"}).status, 0);
  const std::string agentNs = ns();
  namespaces.push_back(agentNs);

  node.agent().signal(SIGTERM);
  EXPECT_EQ(node.agent().wait(30s), std::optional<int>(0)) << node.agent().stderrText();
  // No minion process kept the namespace, and so the image, alive.
  EXPECT_TRUE(namespaceGone(node.agent(), agentNs)) << node.agent().stderrText();

  // On disk: what happened before the signal, and the stop it made.
  bool installed = false;
  std::vector<std::string> states;
  for (const auto& rec : auditOnImage(node)) {
    if (field(rec, "action") == "minion.installed") installed = true;
    if (field(rec, "deployment_id") == echo && field(rec, "action") == "state_changed") {
      states.push_back(field(rec, "detail"));
    }
  }
  EXPECT_TRUE(installed);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "stopping");
  EXPECT_EQ(states.back(), "stopped");

  // The deployment is still enabled for autostart: the next start runs it.
  ASSERT_TRUE(node.restart()) << node.agent().stderrText();
  EXPECT_EQ(stateOf(node.agent(), echo), "running") << node.agent().stderrText();
}

TEST_F(ShutdownE2E, SecondSignalEndsASlowShutdownAtOnce) {
  const std::string abuse = install("abuse-minion");
  ASSERT_FALSE(abuse.empty());
  ASSERT_EQ(
      node.agent().vesctl({"-o", "json", "op", abuse, "outlive_channel", "--data", R"({"ignore_term":true})"}).status,
      0);
  const std::string agentNs = ns();
  namespaces.push_back(agentNs);
  const std::string audit = node.agent().inNamespace("/var/lib/kelvarion-veskarine/audit/audit.json");

  node.agent().signal(SIGTERM);
  // The shutdown now waits for the minion, which ignores SIGTERM, until it
  // would be killed: a second signal ends the agent before that.
  bool stopping = false;
  for (int i = 0; i < 2000 && !stopping; ++i) {
    std::ifstream f(audit);
    for (std::string line; std::getline(f, line);) {
      if (line.find(abuse) != std::string::npos && line.find(R"("detail":"stopping")") != std::string::npos) {
        stopping = true;
      }
    }
    if (!stopping) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stopping) << node.agent().stderrText();
  node.agent().signal(SIGTERM);
  EXPECT_EQ(node.agent().wait(30s), std::optional<int>(0)) << node.agent().stderrText();
  EXPECT_NE(node.agent().stderrText().find("shutdown: second signal, exiting at once"), std::string::npos)
      << node.agent().stderrText();
  // The minion was never killed: it outlived the agent (TearDown ends it).
  EXPECT_FALSE(orphansInNamespace(agentNs).empty());
}

}  // namespace
}  // namespace veskarine::e2e
