// What the person at the node reads on its console, through the built
// agent, byte for byte: after a minion crashed, after the agent restarted
// with a deployed minion and a paired controller, on an installed node
// (active mode) with its data volume, and on a degraded node.
//
// Every screen line must be 80 columns (checked before anything is
// stripped). Then what depends on the machine the test runs on is stripped,
// and only that: the node id and fingerprint (new for every node), the
// values of the "IP address" and "Agent" rows (the host's network and the
// test's free port), on the persistent partition's row, the byte figures
// (what ext4 keeps for itself), and the time a pairing code has left. A stripped row is padded again to
// 80 columns, so the golden screens below are the screens as drawn. The host
// name is fixed by running the agent in a UTS namespace of its own.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"
#include "tests/testutil/screen.hpp"

namespace veskarine::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHostname = "e2e-node";

// Runs the agent with kHostname as its host name, after the given shell
// commands, in place (its process id stays the one the test started).
std::vector<std::string> wrapper(const std::string& before = "") {
  return {"unshare",
          "--uts",
          "/bin/sh",
          "-c",
          std::string("echo ") + kHostname + " >/proc/sys/kernel/hostname && " + before + "exec \"$@\"",
          "sh"};
}

std::vector<std::string> lines(const std::string& screen) {
  return testutil::screenLines(screen);
}

// Columns of an ASCII line on screen: without its colour sequences and
// its line end.
std::size_t columns(const std::string& line) {
  std::string plain = std::regex_replace(line, std::regex("\033\\[[0-9;]*[A-Za-z]"), "");
  if (!plain.empty() && plain.back() == '\n') plain.pop_back();
  return plain.size();
}

// The framed row "| <label><value><pad> |" of label with value replaced by
// token, padded again to 80 columns.
std::string strippedRow(const std::string& line, const std::string& label, const std::string& token) {
  if (!line.starts_with("| " + label)) return line;
  std::string row = "| " + label + token;
  row.append(80 - 2 - row.size(), ' ');
  return row + " |\n";
}

// The screen with what varies by machine stripped (see the top).
std::string stripped(const std::string& screen, const std::string& nodeID, const std::string& fingerprint) {
  std::string out;
  for (std::string line : lines(screen)) {
    EXPECT_EQ(columns(line), 80u) << line;
    line = strippedRow(line, "IP address    ", "<address>");
    line = strippedRow(line, "Agent         ", "<url>");
    if (line.starts_with("| Node ID       " + nodeID)) line = strippedRow(line, "Node ID       ", "<node id>");
    if (line.starts_with("| Fingerprint   " + fingerprint)) {
      line = strippedRow(line, "Fingerprint   ", "<fingerprint>");
    }
    if (line.starts_with("| Persistent    VESSTATE mounted, ")) {
      line = strippedRow(line, "Persistent    ", "VESSTATE mounted, <bytes> free of <bytes>");
    }
    // The time an offer has left, which the draw's moment decides.
    if (line.starts_with("| Pairing code  ")) {
      const std::string code = line.substr(16, line.find(' ', 16) - 16);
      line = strippedRow(line, "Pairing code  ", code + "  (expires in <time>)");
    }
    out += line;
  }
  return out;
}

// The node id and fingerprint the agent reports.
std::pair<std::string, std::string> identityOf(const AgentProcess& agent) {
  Conn c(agent.port);
  const std::string res = c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto v = outputJSON(res);
  if (!v.is_object()) {
    ADD_FAILURE() << "no system info from the agent: " << res << "\n" << agent.stderrText();
    return {};
  }
  return {std::string(v.at("node_id").as_string()), std::string(v.at("fingerprint").as_string())};
}

// Whether a screen read from the capture is a whole one: a draw writes it
// row by row, so one read while the draw is under way holds the top rows
// only (and, on a busy machine, may read the same twice in a row). The
// activity section is the last; a whole screen ends with its closing rule.
bool whole(const std::string& screen) {
  return screen.find("-- ACTIVITY ") != std::string::npos &&
         screen.ends_with("+" + std::string(78, '-') + "+\033[0m\n");
}

// The screen once it shows text, is whole and reads the same twice in a
// row: a draw that was under way when the text first showed (the periodic
// redraw, or one that copied the model before the change) has finished by
// then.
std::string screenShowing(const AgentProcess& agent, const std::string& text) {
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    std::string now = agent.screen();
    if (now == last && whole(now) && now.find(text) != std::string::npos) return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return agent.screen();
}

// The process ids of the agent's children: its minions.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t child; f >> child;) out.push_back(child);
  }
  return out;
}

// The pieces of the golden screens, drawn as the console draws them: a
// framed row ("| text", blanks up to 78 columns, " |"), a cyan rule (with a
// section name), the banner.
std::string row(const std::string& text) {
  std::string line = "| " + text;
  line.append(78 - columns(line), ' ');
  return line + " |\n";
}
std::string rule(const std::string& name = "") {
  std::string line = "+" + (name.empty() ? "" : "-- " + name + " ");
  line.append(79 - line.size(), '-');
  return "\033[96m" + line + "+\033[0m\n";
}
std::string banner(const std::string& title) {
  const std::string plain = "+" + std::string(78, '-') + "+";
  std::string line = "|" + std::string(20, ' ') + title;
  line.append(79 - line.size(), ' ');
  return "\033[2J\033[H\033[96m" + plain + "\n" +
         "|                         K E L V A R I O N   D M                              |\n" + line + "|\n" + plain +
         "\033[0m\n";
}
std::string activity() {
  std::string out = rule("ACTIVITY") + row("> --:--:--  Waiting for actions from Kelvarion DM...");
  for (int i = 0; i < 7; ++i) out += row("> ");
  return out + rule();
}
std::string nodeHead() {
  return rule("NODE") + row("Status        \033[92mONLINE\033[0m") + row("IP address    <address>") +
         row("Hostname      e2e-node") + row("Node ID       <node id>") + row("Fingerprint   <fingerprint>") +
         row("Agent         <url>");
}

std::string bootstrapScreen(const std::string& minion) {
  return banner("VESKARINE BOOTSTRAP v1.337      ") + nodeHead() +
         row("Persistent    VESSTATE mounted, <bytes> free of <bytes>") + row("Controller    E2E") + rule() +
         rule("MINIONS") + row(minion) + rule() + activity();
}

TEST(ConsoleScreens, ACrashedMinionShowsItsRealState) {
  MinionNode node;
  ASSERT_TRUE(node.start({}, wrapper())) << node.agent.stderrText() << node.lastOutput;
  const auto dep = node.installEcho();
  ASSERT_TRUE(dep) << node.lastOutput;
  const auto [nodeID, fingerprint] = identityOf(node.agent);
  ASSERT_FALSE(nodeID.empty());
  EXPECT_EQ(stripped(screenShowing(node.agent, "RUNNING"), nodeID, fingerprint),
            bootstrapScreen("ECHO          RUNNING    EPHEMERAL         NO STORAGE"));

  // The minion is the agent's only child.
  const std::vector<pid_t> minions = childrenOf(node.agent.pid());
  ASSERT_EQ(minions.size(), 1u);
  ASSERT_EQ(::kill(minions[0], SIGKILL), 0);
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    if (node.deployment(*dep).at("state") == "error") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(node.deployment(*dep).at("state"), "error");
  EXPECT_EQ(stripped(screenShowing(node.agent, "ERROR"), nodeID, fingerprint),
            bootstrapScreen("ECHO          ERROR      EPHEMERAL         NO STORAGE"));
}

TEST(ConsoleScreens, AfterARestartTheDeployedMinionsAndThePairingShowFromTheStart) {
  MinionNode node;
  ASSERT_TRUE(node.start({}, wrapper())) << node.agent.stderrText() << node.lastOutput;
  ASSERT_TRUE(node.installEcho()) << node.lastOutput;
  const auto [nodeID, fingerprint] = identityOf(node.agent);
  node.agent.signal(SIGTERM);
  ASSERT_EQ(node.agent.wait(), 0);

  // The same disk, nothing asked of the new agent: boot reconciliation
  // starts the minion, the controller is paired from before.
  AgentProcess again(node.agent);
  ASSERT_TRUE(again.startServing({}, {"VESKARINE_MINION_TRUSTED_KEYS=" + devSigningKeyHex()}, wrapper()))
      << again.stderrText();
  EXPECT_EQ(identityOf(again).first, nodeID);
  EXPECT_EQ(stripped(screenShowing(again, "RUNNING"), nodeID, fingerprint),
            bootstrapScreen("ECHO          RUNNING    EPHEMERAL         NO STORAGE"));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// A paired node offering a code to a further controller keeps its
// controller row and shows the code with its time below it.
TEST(ConsoleScreens, APairedNodeShowsTheCodeForTheNextController) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {"VESKARINE_TEST_PAIRING_CODE=246810"}, wrapper())) << agent.stderrText();
  const auto [nodeID, fingerprint] = identityOf(agent);
  ASSERT_FALSE(nodeID.empty());
  Conn c(agent.port);
  const std::string init = "POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(c.request(init).starts_with("HTTP/1.1 200"));
  const std::string body = R"({"code":"246810","controller_id":"e2e-ctl","label":"E2E lab"})";
  ASSERT_TRUE(
      c.request(fmt::format("POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body))
          .starts_with("HTTP/1.1 200"));
  // Once the code has gone, the only screens that show one are the next
  // offer's.
  const std::string paired = screenShowing(agent, "Controller    E2E lab");
  ASSERT_EQ(paired.find("Pairing code"), std::string::npos) << paired;
  ASSERT_TRUE(c.request(init).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(stripped(screenShowing(agent, "Pairing code"), nodeID, fingerprint),
            banner("VESKARINE BOOTSTRAP v1.337      ") + nodeHead() +
                row("Persistent    VESSTATE mounted, <bytes> free of <bytes>") + row("Controller    E2E lab") +
                row("Pairing code  246810  (expires in <time>)") + rule() + rule("MINIONS") +
                row("(no Minions deployed)") + rule() + activity());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST(ConsoleScreens, AnInstalledNodeShowsItsDataVolume) {
  AgentProcess agent;
  const std::string state = (agent.workDir() / "state").string();
  // A data volume of a known size: a 64 MiB tmpfs, mounted inside the
  // node's namespace.
  ASSERT_TRUE(agent.startServing({"-mode", "active", "-storage-root", "/run/data", "-state-dir", state}, {},
                                 wrapper("mkdir -p /run/data && mount -t tmpfs -o size=64m data /run/data && ")))
      << agent.stderrText();
  const auto [nodeID, fingerprint] = identityOf(agent);
  ASSERT_FALSE(nodeID.empty());
  EXPECT_EQ(stripped(screenShowing(agent, "Data volume"), nodeID, fingerprint),
            banner("VESKARINE ACTIVE    v1.337      ") + nodeHead() +
                row("Data volume   /run/data mounted, 64.0 MiB free of 64.0 MiB") +
                row("Controller    not paired -- initiate pairing from Kelvarion DM") + rule() + rule("MINIONS") +
                row("(no Minions deployed)") + rule() + activity());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

// Without its persistent partition the node says why, and where to read
// what to do, within the 80 columns.
TEST(ConsoleScreens, ADegradedNodeNamesTheRecoveryDocument) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {"NODE_NS_PERSISTENT=absent"}, wrapper())) << agent.stderrText();
  const auto [nodeID, fingerprint] = identityOf(agent);
  ASSERT_FALSE(nodeID.empty());
  EXPECT_TRUE(fs::is_regular_file(fs::path(VESKARINE_SOURCE_DIR) / "docs/recovery.md"));
  const std::string status = "Status        \033[91mDEGRADED\033[0m  ";
  EXPECT_EQ(stripped(screenShowing(agent, "DEGRADED"), nodeID, fingerprint),
            banner("VESKARINE BOOTSTRAP v1.337      ") + rule("NODE") +
                row(status + "VESSTATE did not mount; run vesstate-init or reflash") + row("              the USB") +
                row("IP address    <address>") + row("Hostname      e2e-node") + row("Node ID       <node id>") +
                row("Fingerprint   <fingerprint>") + row("Agent         <url>") +
                row("Persistent    \033[91mnot mounted (degraded/recovery)\033[0m  see docs/recovery.md") +
                row("Controller    not paired -- initiate pairing from Kelvarion DM") + rule() + rule("MINIONS") +
                row("(no Minions deployed)") + rule() + activity());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
