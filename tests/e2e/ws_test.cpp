// The WebSocket command channel of the built agent, with two real
// clients: the controller CLI and an independent one (Python's websockets,
// tests/e2e/wsclient.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

// Drives the built agent's command channel with child processes and judges it by their captured
// text. Helpers build the Python client's command line, encode command messages and find an answer
// by its request id. The first test opens its watchers before installing anything, then runs,
// stops and uninstalls a deployment and checks the order of the recorded broadcasts. The others
// cover refused connections and messages, and an agent in active mode that refuses provisioning
// but records the attempt.
const std::string kPyClient = VESKARINE_SOURCE_DIR "/tests/e2e/wsclient.py";

// The independent client against this agent: its arguments after the
// credentials directory and the node address.
std::vector<std::string> pyClient(const AgentProcess& agent, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", kPyClient, agent.vesctlConfigDir(), agent.url()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The JSON messages of the client's output ("MSG <json>" lines).
std::vector<core::json::Value> messages(const std::string& output) {
  std::vector<core::json::Value> out;
  for (std::string_view line : core::split(output, "\n")) {
    // Other lines, such as OPEN and CLOSED, are skipped. Text after "MSG " that does not parse
    // becomes a null entry, so a broken message stays visible in the list.
    if (line.starts_with("MSG ")) out.push_back(core::json::parse(line.substr(4)).valueOr(nullptr));
  }
  return out;
}

// The one message answering request id, or null.
core::json::Value answerTo(const std::string& output, std::string_view id) {
  for (auto& m : messages(output)) {
    // The object test comes first because a message that failed to parse is null. The first match
    // wins.
    if (m.is_object() && m.as_object().contains("request_id") && m.at("request_id").as_string() == id) return m;
  }
  // Callers test the result with is_object, so a missing answer fails there with the client's
  // output shown.
  return nullptr;
}

// Encodes one command message. An empty deployment or payload leaves its field out altogether,
// which is how the test sends a command without a deployment_id. The payload is JSON text and is
// parsed first, so {"y":"z"} travels as an object and not as a quoted string; text that does not
// parse is sent as null.
std::string command(std::string_view id, std::string_view deployment, std::string_view operation,
                    std::string_view payload = "") {
  core::json::Object o;
  o["type"] = "command";
  o["request_id"] = id;
  if (!deployment.empty()) o["deployment_id"] = deployment;
  o["operation"] = operation;
  if (!payload.empty()) o["payload"] = core::json::parse(payload).valueOr(nullptr);
  return core::json::encode(o);
}

TEST(WebSocket, BroadcastsAndOperationsWithBothClients) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;

  // The watcher sees everything from here to the uninstall.
  Background watcher(pyClient(node.agent, {"--timeout", "60", "--until-event", "uninstall_complete"}));
  // The install must wait for the open connection, or its first broadcasts could pass before the
  // watcher listens.
  ASSERT_TRUE(watcher.waitFor("OPEN\n")) << watcher.output();
  // Nobody waits for this watcher to connect, so it is later held only to the last event,
  // uninstall_complete.
  Background cliWatch({VESCTL_BINARY, "--node", node.agent.url(), "--config-dir", node.agent.vesctlConfigDir(), "watch",
                       "-o", "jsonl"});

  auto id = node.installEcho(true);
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();

  // An operation through the CLI, and through the other client with its
  // request id, next to three commands that are refused.
  auto op = node.agent.vesctl({"-o", "json", "op", *id, "echo", "--data", R"({"x":[1,2]})"});
  EXPECT_EQ(op.status, 0) << op.output;
  EXPECT_THAT(op.output, HasSubstr(R"({"x":[1,2]})"));

  // Four commands go out in one run, which waits for an answer to each. Answers are looked up by
  // id, so their order of arrival does not matter.
  auto py = runCommand(pyClient(node.agent, {"--send", command("r1", *id, "echo", R"({"y":"z"})"),  //
                                             "--send", command("r2", *id, "nope"),                  //
                                             "--send", command("r3", "", "echo"),                   //
                                             "--send", command("r4", "dep-none", "echo"),           //
                                             "--until-request", "r1", "--until-request", "r2",      //
                                             "--until-request", "r3", "--until-request", "r4"}));
  auto r1 = answerTo(py.output, "r1");
  ASSERT_TRUE(r1.is_object()) << py.output;
  EXPECT_EQ(r1.at("event"), "operation.result");
  EXPECT_EQ(r1.at("deployment_id").as_string(), *id);
  EXPECT_EQ(core::json::encode(r1.at("payload")), R"({"y":"z"})");
  struct Refusal {
    const char* id;
    std::string error;
  };
  // The cases separate three reasons: a known deployment without that operation, no deployment
  // named, and a deployment that does not exist.
  for (const auto& [rid, error] : {Refusal{"r2", "operation not declared by this deployment's manifest"},
                                   Refusal{"r3", "deployment_id is required"}, Refusal{"r4", "unknown deployment"}}) {
    auto ev = answerTo(py.output, rid);
    ASSERT_TRUE(ev.is_object()) << rid << py.output;
    EXPECT_EQ(ev.at("event"), "operation.error") << rid;
    EXPECT_EQ(ev.at("error").as_string(), error) << rid;
  }

  // A stopped deployment: the dispatcher's reason, through the CLI.
  auto stopped = node.agent.vesctl({"-o", "json", "stop", *id});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  // The same operation succeeded before the stop, so the stopped state is what gets it refused.
  auto refused = node.agent.vesctl({"-o", "json", "op", *id, "echo"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("deployment \"" + *id + "\" is not running"));

  auto gone = node.agent.vesctl({"-o", "json", "uninstall", *id});
  ASSERT_EQ(gone.status, 0) << gone.output;
  // The uninstall broadcast is what ends the watcher. Its output is read only after it has exited,
  // when the record is complete.
  ASSERT_EQ(watcher.wait(), 0) << watcher.output();

  // The broadcasts in the order they happened: the event name, and the
  // new state of a state change.
  std::vector<std::string> names;
  for (auto& m : messages(watcher.output())) {
    const auto* dep = m.is_object() ? m.as_object().if_contains("deployment_id") : nullptr;
    // Skips null entries and messages that name no deployment or another one.
    if (dep == nullptr || !dep->is_string() || dep->as_string() != *id) continue;
    std::string name(m.at("event").as_string());
    // Adds the detail, so that "state_changed running" and "state_changed stopped" can be told
    // apart.
    if (name == "state_changed") name += " " + std::string(m.at("payload").at("detail").as_string());
    names.push_back(name);
  }
  // Position of the first occurrence, or names.size() when there is none.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  const std::vector<std::string> expected = {"install_complete", "state_changed running", "state_changed stopped",
                                             "uninstall_complete"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Tests presence before order: a missing name would get the end position and so seem to come
    // after the others.
    ASSERT_LT(at(expected[i]), static_cast<long>(names.size())) << expected[i] << "\n" << watcher.output();
    if (i > 0) {
      // Other events may lie between two expected ones; positions 0 and 2 pass as well as 0 and 1.
      EXPECT_LT(at(expected[i - 1]), at(expected[i])) << expected[i];
    }
  }
  // Nothing but broadcasts reached the watcher: answers go to their own
  // connection only.
  for (auto& m : messages(watcher.output())) EXPECT_FALSE(m.as_object().contains("request_id")) << m;

  EXPECT_TRUE(cliWatch.waitFor("uninstall_complete")) << cliWatch.output();
  // This watch was given no event to stop at, so it has to be interrupted.
  cliWatch.signal(SIGINT);
  EXPECT_TRUE(cliWatch.wait());
}

TEST(WebSocket, BadMessagesOriginsAndSignatures) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;

  auto closed = runCommand(pyClient(node.agent, {"--send", "not json", "--timeout", "10"}));
  // The whole output is compared: the connection opens and is closed without any message in reply.
  EXPECT_EQ(closed.output, "OPEN\nCLOSED\n");

  auto page = runCommand(pyClient(node.agent, {"--origin", "https://evil.example", "--read", "1"}));
  EXPECT_THAT(page.output, HasSubstr("REFUSED 403"));
  EXPECT_THAT(node.agent.stderrText(), HasSubstr("ws upgrade error: "));

  // Without credentials there is no signature to give: 401.
  Conn c(node.agent.port);
  // The handshake is complete apart from credentials, so the refusal comes from authentication and
  // not from a malformed upgrade.
  auto res = c.request(
      "GET /api/v2/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_THAT(res, HasSubstr("401 Unauthorized"));
  EXPECT_THAT(res, HasSubstr("authentication failed: unknown controller"));

  // The agent keeps serving.
  auto info = node.agent.vesctl({"-o", "json", "info"});
  EXPECT_EQ(info.status, 0) << info.output;
}

TEST(WebSocket, ProvisioningIsRefusedAndAuditedInActiveMode) {
  AgentProcess agent;
  const std::string state = (agent.workDir() / "state").string();
  ASSERT_TRUE(agent.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state},
                                 {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode}))
      << agent.stderrText();
  // The code set in the agent's environment is typed in on standard input. Pairing has to come
  // first, or the commands below would fail on an unknown controller.
  auto paired = agent.vesctl({"pair", "--id", "e2e-ctl", "--label", "E2E"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;

  // The digest has the full 64 hexadecimal digits, so the arguments are well formed and the mode
  // is what is refused.
  auto r = agent.vesctl(
      {"provision", "--disk", "/dev/sdb", "--image", "http://127.0.0.1:1/os.tar.gz", "--sha256", std::string(64, 'a')});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("disk provisioning is only available in bootstrap mode"));

  // No package store in active mode: every deployment is unknown.
  auto op = runCommand(pyClient(agent, {"--send", command("o1", "dep-1", "echo"), "--until-request", "o1"}));
  EXPECT_EQ(answerTo(op.output, "o1").at("error"), "unknown deployment") << op.output;

  auto activity = agent.vesctl({"-o", "json", "activity"});
  ASSERT_EQ(activity.status, 0) << activity.output;
  auto started = activity.output.find(R"("action":"provision.started")");
  auto failed = activity.output.find(R"("action":"provision.failed")");
  // Both must be found before they are compared: npos is the largest value, so a missing "failed"
  // entry would pass the order check.
  ASSERT_NE(started, std::string::npos) << activity.output;
  ASSERT_NE(failed, std::string::npos) << activity.output;
  EXPECT_LT(started, failed);  // oldest first
  EXPECT_THAT(activity.output, HasSubstr(R"("detail":"disk provisioning is only available in bootstrap mode")"));
  agent.signal(SIGTERM);
  // SIGTERM is an orderly stop with status 0.
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
