// Listing and revoking paired controllers on the built agent, with signed
// requests over real connections: a revoked controller's next call, its
// panel URL issued before and its open WebSocket (an independent client,
// tests/e2e/wsclient.py) all end at once, its file is gone, the console
// follows the controllers that remain, and a restart does not bring it
// back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

// This is the path as the agent sees it in its own mount namespace. The test passes it through
// agent.inNamespace() before handing it to std::filesystem.
const std::string kControllersDir = "/var/lib/kelvarion-veskarine/agent/controllers";
const std::string kPyClient = VESKARINE_SOURCE_DIR "/tests/e2e/wsclient.py";

// Returns as soon as the condition holds and otherwise gives up after 1000 pauses of 10 ms, about
// ten seconds plus the time the condition itself takes. The call after the loop gives the state
// reached during the last pause a chance to count.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// One request signed now as the controller, over a fresh connection.
std::string signedCall(const AgentProcess& agent, const vesctl::Credentials& creds, std::string_view method,
                       std::string_view path, std::string_view body = "") {
  // The signature is made over this method, path and body, so the request text below must carry
  // the same three values unchanged.
  auto s = vesctl::sign(creds, method, path, body);
  // A signing failure comes back as text in place of a response. It cannot pass a check for
  // "HTTP/1.1 ...", and the failure output then shows the reason.
  if (!s) return "sign: " + s.error().message();
  Conn c(agent.port);
  return c.request(
      fmt::format("{} {} HTTP/1.1\r\nHost: node\r\nX-Veskarine-Controller: {}\r\nX-Veskarine-Timestamp: {}\r\n"
                  "X-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\nContent-Length: {}\r\n\r\n{}",
                  method, path, s->controller, s->timestamp, s->nonce, s->signature, body.size(), body));
}

// The first blank line ends the headers, and the 4 skips its CRLF CRLF: in "HTTP/1.1 200
// OK\r\n\r\n{}" it is found at 15 and the body starts at 19. Text without a blank line gives an
// empty body.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Pairs a controller through the open routes (the node offers the test
// code) and keeps its credentials in dir, where the WebSocket client
// reads them.
std::optional<vesctl::Credentials> pairAs(const AgentProcess& agent, const std::string& id, const std::string& label,
                                          const std::string& dir) {
  // Init has to come before confirm on every pairing, because it makes the offer that confirm uses
  // up. Both go over this one connection.
  Conn c(agent.port);
  if (!c.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n")
           .starts_with("HTTP/1.1 200")) {
    return std::nullopt;
  }
  core::json::Object req;
  req["code"] = kTestPairingCode;
  req["controller_id"] = id;
  req["label"] = label;
  const std::string body = core::json::encode(req);
  std::string res = c.request(fmt::format(
      "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  auto v = core::json::parse(bodyOf(res));
  // Status and JSON are both checked before the fields are read below, so a refused pairing ends
  // as nullopt.
  if (!res.starts_with("HTTP/1.1 200") || !v) return std::nullopt;
  vesctl::Credentials creds{.nodeURL = agent.url(),
                            .controllerID = id,
                            .label = label,
                            .sharedSecretHex = std::string(v->at("shared_secret").as_string()),
                            .nodeID = std::string(v->at("node_id").as_string())};
  vesctl::NodeStore store;
  store.upsert("node", creds);
  if (!vesctl::saveNodeStore(dir, store)) return std::nullopt;
  return creds;
}

// Builds the command line only; Background runs it. The directory decides which controller the
// client connects as.
std::vector<std::string> pyClient(const AgentProcess& agent, const std::string& configDir) {
  return {"/usr/bin/python3", kPyClient, configDir, agent.url(), "--timeout", "60"};
}

// The audit records of an action, from the activity view.
std::vector<core::json::Value> audited(const AgentProcess& agent, const vesctl::Credentials& creds,
                                       std::string_view action) {
  // The activity view is itself read with a signed call, so creds must belong to a controller that
  // is still paired. A refusal has a plain text body that does not parse and yields an empty list,
  // which the callers' size checks catch. Matches keep the order of the view.
  std::vector<core::json::Value> out;
  auto v = core::json::parse(bodyOf(signedCall(agent, creds, "GET", "/api/v2/activity")));
  if (!v || !v->is_object()) return out;
  if (!v->as_object().contains("events") || !v->at("events").is_array()) return out;
  for (const auto& r : v->at("events").as_array()) {
    if (r.at("action").as_string() == action) out.push_back(r);
  }
  return out;
}

constexpr const char* kUnknownController = "HTTP/1.1 401";
// The exact body tells an unknown controller from other reasons for a 401, which the status alone
// would not.
constexpr const char* kUnknownControllerBody = "authentication failed: unknown controller\n";

// A is the controller the fixture paired, "e2e-ctl"; B and C are added here. The steps build on
// each other: the audit list is expected to hold 1, then 2, then 3 revocation records, so another
// revoke in between would shift the later counts and indexes.
TEST(Controllers, ListRevokeAtOnceAndAcrossARestart) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  AgentProcess& agent = node.agent;
  auto dep = node.installEcho(false);
  ASSERT_TRUE(dep) << node.lastOutput;
  auto a = vesctl::loadCredentials(agent.vesctlConfigDir());
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Each controller gets a directory of its own, so that two WebSocket clients can run side by
  // side under different credentials.
  const std::string dirB = (agent.workDir() / "ctl-b").string(), dirC = (agent.workDir() / "ctl-c").string();
  auto b = pairAs(agent, "ctl-b", "Laptop B", dirB);
  ASSERT_TRUE(b) << agent.stderrText();
  auto c = pairAs(agent, "ctl-c", "Desk C", dirC);
  ASSERT_TRUE(c) << agent.stderrText();
  EXPECT_TRUE(eventually([&] { return agent.screen().find("Controller    Desk C") != std::string::npos; }))
      << agent.screen();

  // The list: id order, label, pairing time, and never a secret.
  std::string list = signedCall(agent, *b, "GET", "/api/v2/pairing/controllers");
  ASSERT_TRUE(list.starts_with("HTTP/1.1 200")) << list;
  EXPECT_THAT(list, HasSubstr("Content-Type: application/json"));
  // The whole response is searched, headers included, for each secret's value. The search for the
  // word "secret" below also catches a field that carries one in another form.
  for (const auto& secret : {a->sharedSecretHex, b->sharedSecretHex, c->sharedSecretHex}) {
    EXPECT_EQ(list.find(secret), std::string::npos);
  }
  EXPECT_EQ(list.find("secret"), std::string::npos) << list;
  auto listed = core::json::parse(bodyOf(list));
  ASSERT_TRUE(listed.ok()) << list;
  const auto& controllers = listed->at("controllers").as_array();
  ASSERT_EQ(controllers.size(), 3u) << list;
  // Sorted by id, "e2e-ctl" comes last although it was paired first, so a list in pairing order
  // would fail here.
  const std::pair<const char*, const char*> want[] = {{"ctl-b", "Laptop B"}, {"ctl-c", "Desk C"}, {"e2e-ctl", "E2E"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = controllers[i].as_object();
    // Exactly three fields are allowed, so anything added to an entry has to be considered here
    // too.
    EXPECT_EQ(o.size(), 3u) << list;
    EXPECT_EQ(o.at("id").as_string(), want[i].first);
    EXPECT_EQ(o.at("label").as_string(), want[i].second);
    auto at = core::parseRFC3339(o.at("paired_at").as_string());
    ASSERT_TRUE(at.ok()) << list;
    EXPECT_LT(core::Time::now() - *at, std::chrono::minutes(5));
  }

  // B's panel URL and WebSocket, both open before the revoke.
  std::string token = signedCall(agent, *b, "POST", "/api/v2/minions/deployments/" + *dep + "/panel-token");
  ASSERT_TRUE(token.starts_with("HTTP/1.1 200")) << token;
  auto tokenValue = core::json::parse(bodyOf(token));
  ASSERT_TRUE(tokenValue.ok());
  const std::string panel = fmt::format("GET /api/v2/minions/deployments/{}/panel/{}/ HTTP/1.1\r\nHost: node\r\n\r\n",
                                        *dep, std::string(tokenValue->at("token").as_string()));
  // Success before the revoke is what gives the later 401 for the same request its meaning.
  EXPECT_TRUE(Conn(agent.port).request(panel).starts_with("HTTP/1.1 200"));
  Background wsB(pyClient(agent, dirB));
  // The client must be connected before the revoke. Otherwise it could be turned away while
  // connecting, and the closing of an open channel would go untested.
  ASSERT_TRUE(wsB.waitFor("OPEN\n")) << wsB.output();
  Background wsA(pyClient(agent, agent.vesctlConfigDir()));
  ASSERT_TRUE(wsA.waitFor("OPEN\n")) << wsA.output();
  const std::string fileB = agent.inNamespace(kControllersDir + "/ctl-b.json");
  ASSERT_TRUE(std::filesystem::exists(fileB));

  // A revokes B.
  std::string revoked = signedCall(agent, *a, "DELETE", "/api/v2/pairing/controllers/ctl-b");
  ASSERT_TRUE(revoked.starts_with("HTTP/1.1 200")) << revoked;
  EXPECT_EQ(bodyOf(revoked), "{\"revoked\":\"ctl-b\"}\n");
  // There is no polling here: the revoke must already be in force when its answer arrives.
  std::string refused = signedCall(agent, *b, "GET", "/api/v2/system/hardware");
  EXPECT_TRUE(refused.starts_with(kUnknownController)) << refused;
  EXPECT_EQ(bodyOf(refused), kUnknownControllerBody);
  EXPECT_TRUE(Conn(agent.port).request(panel).starts_with("HTTP/1.1 401"));
  // The client ends by itself once its connection is closed. Exit status 0 and the exact output
  // below show one opening and one closing.
  EXPECT_EQ(wsB.wait(), 0);
  EXPECT_EQ(wsB.output(), "OPEN\nCLOSED\n");
  EXPECT_FALSE(std::filesystem::exists(fileB));
  // A's own channel stays.
  EXPECT_FALSE(wsA.wait(std::chrono::milliseconds(200)));
  auto records = audited(agent, *a, "pairing.revoked");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("actor").as_string(), "e2e-ctl");
  EXPECT_EQ(records[0].at("detail").as_string(), "ctl-b");
  EXPECT_EQ(records[0].at("successful").as_bool(), true);

  // An id that is not paired (any more).
  std::string unknown = signedCall(agent, *a, "DELETE", "/api/v2/pairing/controllers/ctl-b");
  // The caller A is still accepted, so the answer is 404 for the missing target and not 401.
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404")) << unknown;
  EXPECT_THAT(unknown, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(bodyOf(unknown), "{\"code\":\"PAIRING_CONTROLLER_NOT_FOUND\",\"error\":\"unknown controller\"}\n");
  records = audited(agent, *a, "pairing.revoked");
  // A failed revoke is recorded as well. The view lists older records first, so this attempt is at
  // index 1.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("detail").as_string(), "ctl-b: unknown controller");
  EXPECT_EQ(records[1].at("successful").as_bool(), false);

  // C revokes itself: the answer still comes, its next call does not
  // pass, and the console names the controller that remains.
  std::string self = signedCall(agent, *c, "DELETE", "/api/v2/pairing/controllers/ctl-c");
  ASSERT_TRUE(self.starts_with("HTTP/1.1 200")) << self;
  EXPECT_EQ(bodyOf(self), "{\"revoked\":\"ctl-c\"}\n");
  EXPECT_TRUE(signedCall(agent, *c, "GET", "/api/v2/pairing/controllers").starts_with(kUnknownController));
  EXPECT_TRUE(eventually([&] { return agent.screen().find("Controller    E2E") != std::string::npos; }))
      << agent.screen();
  // Read as A, since C can no longer sign a call that passes.
  records = audited(agent, *a, "pairing.revoked");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].at("actor").as_string(), "ctl-c");
  EXPECT_EQ(records[2].at("detail").as_string(), "ctl-c");
  wsA.signal(SIGTERM);

  // After a restart B and C stay gone; then the last controller revokes
  // itself and the node is unpaired.
  agent.signal(SIGTERM);
  // The first agent must have exited before another is started from it on the same state.
  ASSERT_EQ(agent.wait(), 0);
  AgentProcess again(agent);
  ASSERT_TRUE(again.startServing()) << again.stderrText();
  for (const auto* gone : {&*b, &*c}) {
    // The port comes from the agent passed in, not from the node URL stored in the credentials, so
    // those made before the restart can be used unchanged.
    std::string res = signedCall(again, *gone, "GET", "/api/v2/system/hardware");
    EXPECT_EQ(bodyOf(res), kUnknownControllerBody) << res;
  }
  list = signedCall(again, *a, "GET", "/api/v2/pairing/controllers");
  listed = core::json::parse(bodyOf(list));
  ASSERT_TRUE(listed.ok()) << list;
  ASSERT_EQ(listed->at("controllers").as_array().size(), 1u) << list;
  EXPECT_EQ(listed->at("controllers").as_array()[0].at("id").as_string(), "e2e-ctl");
  EXPECT_TRUE(eventually([&] { return again.screen().find("Controller    E2E") != std::string::npos; }))
      << again.screen();

  ASSERT_TRUE(signedCall(again, *a, "DELETE", "/api/v2/pairing/controllers/e2e-ctl").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(bodyOf(signedCall(again, *a, "GET", "/api/v2/pairing/controllers")), kUnknownControllerBody);
  // System info is asked for without a signature, as no controller is left that could sign.
  EXPECT_THAT(bodyOf(Conn(again.port).request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n")),
              HasSubstr("\"pairing_state\":\"unpaired\""));
  EXPECT_TRUE(eventually([&] { return again.screen().find("not paired -- initiate pairing") != std::string::npos; }))
      << again.screen();
  // is_empty throws for a path that does not exist, so the directory itself must remain, with no
  // record or temporary file in it.
  EXPECT_TRUE(std::filesystem::is_empty(again.inNamespace(kControllersDir)));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// Pairing again under an id replaces its secret: what was signed with the
// old one stops working, open WebSocket connections included.
TEST(Controllers, PairingAgainUnderAnIdEndsWhatTheOldSecretOpened) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  AgentProcess& agent = node.agent;
  // Two directories keep the old credentials intact beside the new ones, since both are needed at
  // the end.
  const std::string before = (agent.workDir() / "ctl-b-before").string();
  const std::string after = (agent.workDir() / "ctl-b-after").string();
  auto old = pairAs(agent, "ctl-b", "Laptop B", before);
  ASSERT_TRUE(old) << agent.stderrText();
  Background ws(pyClient(agent, before));
  ASSERT_TRUE(ws.waitFor("OPEN\n")) << ws.output();

  // Id and label stay the same, so the secret is what changes. No DELETE is sent: the pairing
  // alone has to close the connection.
  auto again = pairAs(agent, "ctl-b", "Laptop B", after);
  ASSERT_TRUE(again) << agent.stderrText();
  EXPECT_EQ(ws.wait(), 0);
  EXPECT_EQ(ws.output(), "OPEN\nCLOSED\n");
  // The new secret is accepted first, which shows that the id is still paired and that the 401
  // below is down to the old secret.
  EXPECT_TRUE(signedCall(agent, *again, "GET", "/api/v2/pairing/controllers").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(signedCall(agent, *old, "GET", "/api/v2/pairing/controllers").starts_with("HTTP/1.1 401"));
}

}  // namespace
}  // namespace veskarine::e2e
