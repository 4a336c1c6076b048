// Pairing and signed requests against the built agent, through the
// controller CLI, with the console captured.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/agent_process.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One value serves both sides: the agent gets it through its environment and the CLI passes it to
// --code. Because it is known in advance, the test can also search the HTTP answer, the console
// and the log for it.
constexpr const char* kCode = "246810";

// Polls cond up to 1000 times with a 10 ms sleep after each miss, so it gives up after roughly ten
// seconds. The first check comes before any sleep, so a condition that already holds costs no
// delay.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string signedGet(const vesctl::Credentials& creds, const std::string& path, const std::string& ts,
                      const std::string& nonce) {
  auto s = vesctl::signWith(creds, "GET", path, "", ts, nonce);
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: node\r\nX-Veskarine-Controller: {}\r\nX-Veskarine-Timestamp: {}\r\n"
      "X-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n\r\n",
      path, s->controller, s->timestamp, s->nonce, s->signature);
}

TEST(Pairing, PairCallReplayAndConsole) {
  std::vector<std::pair<std::string, bool>> hostDirsBefore;
  for (const char* path : {"/var/lib/kelvarion-veskarine", "/run/kelvarion-veskarine"}) {
    hostDirsBefore.emplace_back(path, std::filesystem::exists(path));
  }
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {std::string("VESKARINE_TEST_PAIRING_CODE=") + kCode})) << agent.stderrText();
  EXPECT_TRUE(waitFor([&] { return agent.screen().find("not paired -- initiate pairing") != std::string::npos; }))
      << agent.screen();

  // An offer shows the code on the console, and only there.
  Conn c(agent.port);
  std::string init = c.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(init.starts_with("HTTP/1.1 200")) << init;
  EXPECT_EQ(init.find(kCode), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return agent.screen().find(std::string("Pairing code  ") + kCode) != std::string::npos; }))
      << agent.screen();

  auto paired = agent.vesctl({"pair", "--id", "e2e-ctl", "--label", "E2E lab"}, std::string(kCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;
  EXPECT_NE(paired.output.find("Paired with node ves-"), std::string::npos) << paired.output;
  EXPECT_TRUE(waitFor([&] { return agent.screen().find("Controller    E2E lab") != std::string::npos; }))
      << agent.screen();

  auto hw = agent.vesctl({"call", "GET", "/api/v2/system/hardware"});
  ASSERT_EQ(hw.status, 0) << hw.output;
  EXPECT_NE(hw.output.find("\"architecture\":\"amd64\""), std::string::npos) << hw.output;
  EXPECT_NE(hw.output.find("\"mounted\":true"), std::string::npos) << hw.output;

  std::string unsignedRes = c.request("GET /api/v2/system/hardware HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(unsignedRes.starts_with("HTTP/1.1 401")) << unsignedRes;
  EXPECT_TRUE(unsignedRes.ends_with("\r\n\r\nauthentication required\n")) << unsignedRes;

  // The same signed request twice: the second is a replay.
  auto creds = vesctl::loadCredentials(agent.vesctlConfigDir());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  std::string req = signedGet(*creds, "/api/v2/system/hardware", core::Time::now().formatRFC3339Nano(), "once");
  EXPECT_TRUE(c.request(req).starts_with("HTTP/1.1 200"));
  std::string replay = c.request(req);
  EXPECT_TRUE(replay.starts_with("HTTP/1.1 401")) << replay;
  EXPECT_TRUE(replay.ends_with("authentication failed: replayed request rejected\n")) << replay;

  // Neither the secret nor the code reach the log.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  std::string log = agent.stderrText();
  EXPECT_EQ(log.find(creds->sharedSecretHex), std::string::npos) << log;
  EXPECT_EQ(log.find(kCode), std::string::npos) << log;
  EXPECT_EQ(agent.attachedLoopDevices(), "");

  // The pairing lives on the persistent partition: a restart on the same
  // disk still knows the controller and keeps the node id.
  AgentProcess again(agent);
  ASSERT_TRUE(again.startServing()) << again.stderrText();
  auto info = again.vesctl({"-o", "json", "info"});
  EXPECT_NE(info.output.find("\"pairing_state\":\"paired\""), std::string::npos) << info.output;
  EXPECT_NE(info.output.find(creds->nodeID), std::string::npos) << info.output;
  EXPECT_EQ(again.vesctl({"call", "GET", "/api/v2/system/hardware"}).status, 0);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.attachedLoopDevices(), "");
  // Nothing of the node appeared on the host (where the machine had no
  // such directories before the test).
  for (const auto& [path, existed] : hostDirsBefore) {
    if (!existed) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  }
}

// The body of an answer.
std::string bodyOf(const std::string& res) {
  auto p = res.find("\r\n\r\n");
  return p == std::string::npos ? "" : res.substr(p + 4);
}

// The open pairing status, as anyone on the network reads it.
std::string pairingStatus(int port) {
  Conn c(port);
  const std::string res = c.request("GET /api/v2/pairing/status HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_NE(res.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << res;
  return bodyOf(res);
}

std::string statusJSON(bool offer, int left, bool console) {
  return fmt::format("{{\"offer_in_progress\":{},\"expires_in_seconds\":{},\"console\":{}}}\n", offer, left, console);
}

// The status while an offer made a moment ago is in progress: 300 whole
// seconds at first, 299 once a part of one passed (some more on a machine
// busy enough to take seconds between two requests).
bool offerJustMade(const std::string& status) {
  static const std::regex kJust(
      R"re(\{"offer_in_progress":true,"expires_in_seconds":(2[6-9][0-9]|300),"console":true\}\n)re");
  return std::regex_match(status, kJust);
}

std::string initPairing(int port) {
  Conn c(port);
  return c.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n");
}

std::string confirmPairing(int port, const std::string& code, const std::string& id, const std::string& label) {
  const std::string body = fmt::format(R"({{"code":"{}","controller_id":"{}","label":"{}"}})", code, id, label);
  Conn c(port);
  return c.request(fmt::format("POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}",
                               body.size(), body));
}

// The code the console shows, or "" while it shows none.
std::string codeOnScreen(const AgentProcess& agent) {
  const std::string screen = agent.screen();
  const auto p = screen.find("| Pairing code  ");
  return p == std::string::npos ? "" : screen.substr(p + 16, 6);
}

// Sets the agent's terminals (its captures, bound over /dev/tty1 and
// /dev/ttyS0 in its namespace) read-only or writable again: a node whose
// terminals cannot be opened, and one whose can.
bool terminalsWritable(const AgentProcess& agent, bool writable) {
  for (const char* tty : {"/dev/tty1", "/dev/ttyS0"}) {
    auto r = runCommand({"nsenter", "-t", std::to_string(agent.pid()), "-m", "mount", "-o",
                         std::string("remount,bind,") + (writable ? "rw" : "ro"), tty});
    if (r.status != 0) {
      ADD_FAILURE() << r.output;
      return false;
    }
  }
  return true;
}

// A node with a controller paired shows the code of every further offer,
// below the controller it already has, so a second controller pairs too;
// the open status tells whether an offer is in progress and whether the
// node has a screen to read it on, never the code.
TEST(Pairing, ASecondControllerReadsItsCodeOnThePairedNodesConsole) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  ASSERT_TRUE(waitFor([&] { return agent.screen().find("not paired -- initiate pairing") != std::string::npos; }))
      << agent.screen();
  EXPECT_EQ(pairingStatus(agent.port), statusJSON(false, 0, true));

  // The first controller.
  ASSERT_TRUE(initPairing(agent.port).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitFor([&] { return codeOnScreen(agent).size() == 6; })) << agent.screen();
  const std::string first = codeOnScreen(agent);
  const std::string during = pairingStatus(agent.port);
  EXPECT_TRUE(offerJustMade(during)) << during;
  ASSERT_TRUE(confirmPairing(agent.port, first, "ctl-a", "Lab A").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(pairingStatus(agent.port), statusJSON(false, 0, true));
  EXPECT_TRUE(waitFor([&] {
    const std::string screen = agent.screen();
    return screen.find("| Controller    Lab A ") != std::string::npos && codeOnScreen(agent).empty();
  })) << agent.screen();

  // The second: its code shows below the first controller's row.
  ASSERT_TRUE(initPairing(agent.port).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitFor([&] { return codeOnScreen(agent).size() == 6; })) << agent.screen();
  const std::string screen = agent.screen();
  const auto label = screen.find("| Controller    Lab A ");
  ASSERT_NE(label, std::string::npos) << screen;
  EXPECT_EQ(screen.find("| Pairing code  "), screen.find('\n', label) + 1) << screen;
  const std::string second = codeOnScreen(agent);
  const std::string status = pairingStatus(agent.port);
  EXPECT_TRUE(offerJustMade(status)) << status;
  EXPECT_EQ(status.find(second), std::string::npos) << status;
  const std::string paired = confirmPairing(agent.port, second, "ctl-b", "Lab B");
  ASSERT_TRUE(paired.starts_with("HTTP/1.1 200")) << paired;
  EXPECT_EQ(pairingStatus(agent.port), statusJSON(false, 0, true));
  EXPECT_TRUE(waitFor([&] { return agent.screen().find("| Controller    Lab B ") != std::string::npos; }))
      << agent.screen();
  EXPECT_EQ(codeOnScreen(agent), "");

  // Terminals that cannot be opened: from the next draw on the node says
  // it has no console (a confirmation without an offer asks for one), and
  // again that it has one once they open.
  for (const bool writable : {false, true}) {
    ASSERT_TRUE(terminalsWritable(agent, writable));
    EXPECT_TRUE(waitFor([&] {
      confirmPairing(agent.port, "000000", "x", "");
      return pairingStatus(agent.port) == statusJSON(false, 0, writable);
    })) << pairingStatus(agent.port);
  }

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.stderrText().find(second), std::string::npos);
}

TEST(Pairing, DegradedNodeServesWithAThrowAwayIdentity) {
  std::string ids[2];
  for (auto& id : ids) {
    AgentProcess agent;
    ASSERT_TRUE(agent.startServing({}, {"NODE_NS_PERSISTENT=absent"})) << agent.stderrText();
    auto info = agent.vesctl({"-o", "json", "info"});
    ASSERT_EQ(info.status, 0) << info.output;
    auto p = info.output.find("\"node_id\":\"");
    ASSERT_NE(p, std::string::npos);
    id = info.output.substr(p + 11, 36);
    Conn c(agent.port);
    std::string res = c.request("GET /api/v2/minions/deployments HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 503")) << res;
    EXPECT_TRUE(waitFor([&] { return agent.screen().find("VESSTATE did not mount") != std::string::npos; }))
        << agent.screen();
    // The scratch directories this agent made stayed inside its namespace:
    // the same paths seen from here, and the host's temporary directories,
    // hold none of them. (Only this agent's names are looked for: other
    // programs on the machine may leave directories of the same pattern.)
    const std::string tmp = agent.environment("TMPDIR").value_or("/tmp");
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(agent.inNamespace(tmp))) {
      std::string name = e.path().filename().string();
      if (name.starts_with("veskarine-degraded-")) made.push_back(name);
    }
    EXPECT_FALSE(made.empty()) << "no scratch directory in the agent's " << tmp;
    for (const auto& name : made) {
      for (const std::string& dir : {tmp, std::string("/tmp"), std::filesystem::temp_directory_path().string()}) {
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << dir << "/" << name << " is on the host";
      }
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(agent.stderrText().find("WARNING: VESSTATE is not mounted"), std::string::npos);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST(Pairing, StrangerPostingAHugeBodyIsRefusedUnread) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  Conn c(agent.port);
  // Headers that claim 256 MiB from a controller the node never paired:
  // the answer comes before a single body byte is sent.
  std::string res = c.request(
      "POST /api/v2/shares HTTP/1.1\r\nHost: node\r\nContent-Length: 268435456\r\n"
      "X-Veskarine-Controller: stranger\r\nX-Veskarine-Timestamp: 2026-01-01T00:00:00Z\r\n"
      "X-Veskarine-Nonce: n\r\nX-Veskarine-Signature: 00\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;
  // The signature 00 is bogus too, but the text names the controller, so the refusal comes from
  // the controller lookup.
  EXPECT_TRUE(res.ends_with("authentication failed: unknown controller\n")) << res;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

// vesctl pair --code confirms the code that the screen shows, without
// asking for another (which would replace it); with no offer in progress it
// says how to get one and spends none of the node's wrong-code budget; a
// node without a console is said to have none.
TEST(Pairing, VesctlConfirmsTheCodeOnTheScreenAsItIs) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  testutil::TempDir first{"pair-first"}, second{"pair-second"};
  auto vesctlWith = [&](const testutil::TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {VESCTL_BINARY, "--node", agent.url(), "--config-dir", dir.path()});
    return runCommand(std::move(args), input);
  };

  auto none = vesctlWith(first, {"pair", "--code", "123456"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output,
            "vesctl: no pairing code is showing on the node; run 'vesctl pair' without --code to ask for one\n");
  EXPECT_FALSE(std::filesystem::exists(first / "credentials.json"));

  // For each controller in turn (the second on a node already paired): an
  // offer is made, its code read off the screen and confirmed as it is.
  for (const auto* dir : {&first, &second}) {
    const std::string label = dir == &first ? "Lab A" : "Lab B";
    ASSERT_TRUE(initPairing(agent.port).starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(waitFor([&] { return codeOnScreen(agent).size() == 6; })) << agent.screen();
    auto paired = vesctlWith(*dir, {"pair", "--code", codeOnScreen(agent), "--label", label});
    ASSERT_EQ(paired.status, 0) << paired.output;
    EXPECT_THAT(paired.output, HasSubstr("Paired with node ves-"));
    EXPECT_TRUE(std::filesystem::exists(*dir / "credentials.json"));
    EXPECT_EQ(pairingStatus(agent.port), statusJSON(false, 0, true));
    EXPECT_TRUE(waitFor([&] { return agent.screen().find("| Controller    " + label) != std::string::npos; }))
        << agent.screen();
  }

  // No console: vesctl says so instead of pointing at the screen.
  ASSERT_TRUE(terminalsWritable(agent, false));
  ASSERT_TRUE(waitFor([&] {
    confirmPairing(agent.port, "000000", "x", "");
    return pairingStatus(agent.port) == statusJSON(false, 0, false);
  }));
  testutil::TempDir third{"pair-third"};
  auto blind = vesctlWith(third, {"pair"}, "000000\n");
  EXPECT_EQ(blind.status, 1);
  EXPECT_THAT(blind.output, HasSubstr("The node has no console to show its pairing code on"));
  EXPECT_THAT(blind.output, Not(HasSubstr("compare it with the node's screen")));
  EXPECT_FALSE(std::filesystem::exists(third / "credentials.json"));
  ASSERT_TRUE(terminalsWritable(agent, true));

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
