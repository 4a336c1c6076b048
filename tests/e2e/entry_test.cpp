// The built agent, run as a user would run it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/agent_process.hpp"
#include "tests/testutil/run.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

// Pairs the CLI with the agent and returns the credentials it stored.
vesctl::Credentials pairCLI(AgentProcess& agent) {
  auto r = agent.vesctl({"pair"}, std::string("135790") + "\n");
  EXPECT_EQ(r.status, 0) << r.output;
  return vesctl::loadCredentials(agent.vesctlConfigDir()).valueOr({});
}

// The header of a signed POST whose body is `body`.
std::string signedPostHead(const vesctl::Credentials& creds, const std::string& path, const std::string& body) {
  auto s = vesctl::sign(creds, "POST", path, body);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\nX-Veskarine-Controller: {}\r\n"
      "X-Veskarine-Timestamp: {}\r\nX-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n\r\n",
      path, body.size(), s->controller, s->timestamp, s->nonce, s->signature);
}

const std::string kPairEnv = "VESKARINE_TEST_PAIRING_CODE=135790";

std::string body(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

TEST(Agent, ServesRoutesAndLogsItsListeners) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  Conn c(agent.port);
  std::string res = c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_NE(body(res).find("\"pairing_state\":\"unpaired\""), std::string::npos) << res;

  res = c.request("GET /api/v2/system/hardware HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;
  EXPECT_EQ(body(res), "authentication required\n");

  Conn g(agent.gatewayPort);
  res = g.request("GET /services/x HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 404")) << res;

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0);
  std::string log = agent.stderrText();
  EXPECT_NE(log.find(fmt::format(" veskarine-agent 1.337 (bootstrap mode) listening on :{}\n", agent.port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format(" veskarine-agent 1.337 (bootstrap mode) service gateway listening on :{}\n",
                                 agent.gatewayPort)),
            std::string::npos)
      << log;
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

// Every socket of the agent, its listeners and a client's connection
// among them, is closed on exec: a program it runs must never keep a port
// bound after the agent died, or a connection open after it closed it.
TEST(Agent, SocketsAreClosedOnExec) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  Conn c(agent.port);
  ASSERT_TRUE(c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n").starts_with("HTTP/1.1 200"));
  const std::string proc = "/proc/" + std::to_string(agent.pid());
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line) && !line.starts_with("flags:")) {
    }
    const long flags = std::strtol(line.substr(6).c_str(), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0) << "descriptor " << e.path().filename() << " flags " << line;
    ++sockets;
  }
  EXPECT_GE(sockets, 4);  // three listeners and the connection
}

TEST(Agent, ReadsBodiesLargerThanOneMebibyteWhole) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {kPairEnv})) << agent.stderrText();
  auto creds = pairCLI(agent);
  Conn c(agent.port);
  // A signed route reads up to 8 MiB, and the signature covers all of it:
  // a 3 MiB body that passes verification was read whole. The connection
  // is kept alive only when the whole body was consumed, so the second
  // answer on it shows that too.
  std::string big(3 << 20, 'x');
  std::string res = c.request(signedPostHead(creds, "/api/v2/shares", big) + big);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 400")) << res.substr(0, 200);
  res = c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST(Agent, SigtermLetsARequestInProgressFinish) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {kPairEnv})) << agent.stderrText();
  auto creds = pairCLI(agent);
  Conn c(agent.port);
  // The body arrives in two halves with the signal in between: the
  // request is in progress while the agent shuts down.
  ASSERT_TRUE(c.send(signedPostHead(creds, "/api/v2/shares", "helloworld") + "hello"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  agent.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(agent.poll().has_value()) << "exited before the request finished";
  ASSERT_TRUE(c.send("world"));
  std::string res = c.readResponse();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 400")) << res;
  EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0);
}

TEST(Agent, StuckRequestDoesNotDelayExitPastTheDeadline) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {kPairEnv})) << agent.stderrText();
  auto creds = pairCLI(agent);
  Conn c(agent.port);
  ASSERT_TRUE(c.send(signedPostHead(creds, "/api/v2/shares", "helloworld") + "hello"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  agent.signal(SIGTERM);
  // The body never completes; the five-second deadline ends the wait.
  EXPECT_EQ(agent.wait(std::chrono::seconds(15)), 0);
}

TEST(Agent, TakenPortEndsWithListenError) {
  AgentProcess first;
  ASSERT_TRUE(first.startServing()) << first.stderrText();
  AgentProcess second;
  second.start({"-port", std::to_string(first.port), "-gateway-port", std::to_string(freePort())});
  EXPECT_EQ(second.wait(), 1);
  std::string log = second.stderrText();
  EXPECT_NE(log.find(fmt::format(" listen: listen tcp :{}: bind: address already in use\n", first.port)),
            std::string::npos)
      << log;

  AgentProcess third;
  third.start({"-port", std::to_string(freePort()), "-gateway-port", std::to_string(first.gatewayPort)});
  EXPECT_EQ(third.wait(), 1);
  EXPECT_NE(third.stderrText().find(" gateway listen: listen tcp :"), std::string::npos) << third.stderrText();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A command-line error is the problem and a pointer to -h on standard
// error, exit status 2; -h and -version answer on standard output.
TEST(Agent, CommandLineErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  for (const Case& c : {Case{{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
                        Case{{"-nope"}, "flag provided but not defined: -nope"},
                        Case{{"-state-dir"}, "flag needs an argument: -state-dir"}}) {
    AgentProcess agent;
    agent.start(c.args);
    EXPECT_EQ(agent.wait(), 2) << c.args[0];
    EXPECT_EQ(agent.stderrText(), std::string(c.problem) + "\nsee 'veskarine-agent -h'\n");
  }

  // Both end in the parser, before the agent touches anything.
  testutil::TempDir tmp("agent-help");
  for (const char* help : {"-h", "--help"}) {
    auto r = testutil::runProgram(tmp.path(), {VESKARINE_AGENT_BINARY, help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, "") << help;
    EXPECT_TRUE(r.out.starts_with("Usage: veskarine-agent [flags]\n")) << r.out;
    EXPECT_NE(r.out.find("\n  -port PORT             HTTP/WS listen port (default 8080)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  -version "), std::string::npos) << r.out;
  }
  for (const char* version : {"-version", "--version"}) {
    auto r = testutil::runProgram(tmp.path(), {VESKARINE_AGENT_BINARY, version});
    EXPECT_EQ(r.status, 0) << version;
    EXPECT_EQ(r.err, "") << version;
    EXPECT_TRUE(r.out.starts_with("veskarine-agent 1.337 (commit ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

}  // namespace
}  // namespace veskarine::e2e
