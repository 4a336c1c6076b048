// What strangers and minions can no longer do to the node's records and to
// pairing, against the built agent: a flood of gateway requests leaves the
// pairing and the install in the activity view, also after a restart; a
// stranger guessing codes from one address cannot keep the owner from
// pairing; a minion's interim status never reaches a client as its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json.hpp"
#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// The records of a signed GET of path ("events" of the answer), oldest first.
std::vector<core::json::Object> records(const AgentProcess& agent, const std::string& path) {
  auto res = agent.vesctl({"call", "GET", path});
  std::vector<core::json::Object> out;
  auto v = outputJSON(res.output);
  if (!v.is_object()) {
    ADD_FAILURE() << res.output;
    return out;
  }
  for (const auto& e : v.at("events").as_array()) out.push_back(e.as_object());
  return out;
}

std::size_t countAction(const std::vector<core::json::Object>& recs, std::string_view action) {
  std::size_t n = 0;
  for (const auto& r : recs) n += r.at("action").as_string() == action;
  return n;
}

bool has(const std::vector<core::json::Object>& recs, std::string_view action, std::string_view actor) {
  for (const auto& r : recs) {
    if (r.at("action").as_string() == action && r.at("actor").as_string() == actor) return true;
  }
  return false;
}

// 650 anonymous requests to a published service used to push the pairing
// and the install out of the 500-record log (and out of the 200 the
// activity view shows long before). Traffic now pushes out only traffic.
TEST(Records, PairingAndInstallOutliveAFloodOfGatewayRequests) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  auto dep = node.installEcho();
  ASSERT_TRUE(dep) << node.lastOutput;

  constexpr int kClients = 5, kEach = 130;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      Conn conn(node.agent.gatewayPort);
      for (int i = 0; i < kEach; ++i) {
        if (conn.request("GET /services/" + *dep + "/flood HTTP/1.1\r\nHost: node\r\n\r\n")
                .starts_with("HTTP/1.1 200")) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(ok, kClients * kEach);

  // A request's record is added after its answer went out, so the view may
  // lag the last answers by a moment on a busy machine.
  auto settled = [&](const AgentProcess& agent, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto recs = records(agent, path);
    while (countAction(recs, "gateway.request") < 200 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      recs = records(agent, path);
    }
    return recs;
  };
  auto expectKept = [&](const AgentProcess& agent) {
    const auto activity = settled(agent, "/api/v2/activity");
    EXPECT_TRUE(has(activity, "pairing.confirmed", "e2e-ctl"));
    EXPECT_TRUE(has(activity, "minion.installed", "e2e-ctl"));
    // The view still shows the newest 200 requests, after the pairing and
    // the install they came after.
    EXPECT_EQ(countAction(activity, "gateway.request"), 200u);
    auto at = [&](std::string_view action) {
      return std::find_if(activity.begin(), activity.end(),
                          [&](const auto& r) { return r.at("action").as_string() == action; });
    };
    EXPECT_LT(at("pairing.confirmed"), at("minion.installed"));
    EXPECT_LT(at("minion.installed"), at("gateway.request"));
    const auto events = settled(agent, "/api/v2/minions/deployments/" + *dep + "/events");
    EXPECT_TRUE(has(events, "minion.installed", "e2e-ctl"));
    EXPECT_EQ(countAction(events, "gateway.request"), 200u);
  };
  expectKept(node.agent);

  // The file keeps both: a restart reads the same back.
  node.agent.signal(SIGTERM);
  ASSERT_EQ(node.agent.wait(), 0);
  AgentProcess again(node.agent);
  ASSERT_TRUE(again.startServing()) << again.stderrText();
  expectKept(again);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// Share changes are audited with the controller as actor.
TEST(Records, ShareChangesAreAudited) {
  AgentProcess agent;
  const std::string state = (agent.workDir() / "state").string();
  ASSERT_TRUE(agent.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state, "-smb-conf",
                                  (agent.workDir() / "smb.conf").string()},
                                 {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode}))
      << agent.stderrText();
  ASSERT_EQ(agent.vesctl({"pair", "--id", "e2e-nas", "--label", "NAS"}, std::string(kTestPairingCode) + "\n").status,
            0);
  ASSERT_EQ(agent.vesctl({"call", "POST", "/api/v2/shares", "--data", R"({"name":"media"})"}).status, 0);
  ASSERT_EQ(agent.vesctl({"call", "DELETE", "/api/v2/shares/media"}).status, 0);
  const auto activity = records(agent, "/api/v2/activity");
  ASSERT_GE(activity.size(), 2u);
  const auto& made = activity[activity.size() - 2];
  const auto& gone = activity.back();
  EXPECT_EQ(core::json::encode(made.at("action")), R"("share.created")");
  EXPECT_EQ(core::json::encode(made.at("detail")), R"("media")");
  EXPECT_EQ(core::json::encode(gone.at("action")), R"("share.deleted")");
  EXPECT_EQ(core::json::encode(gone.at("actor")), R"("e2e-nas")");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

// Six offers and ten wrong codes each from one address used to spend the
// node's hourly budget and refuse the owner's right code for the rest of
// the hour. Now the address spends its own budget only: four codes are
// checked, the rest refused unchecked, the console says so, and the owner
// at another address pairs at once.
TEST(Records, AStrangerAtOneAddressCannotHoldTheOwnerBack) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode}))
      << agent.stderrText();
  Conn stranger(agent.port, "127.0.0.2");
  ASSERT_TRUE(stranger.ok());
  const std::string wrong = R"({"code":"000000","controller_id":"intruder","label":"x"})";
  int incorrect = 0, refused = 0;
  for (int offer = 0; offer < 6; ++offer) {
    ASSERT_TRUE(stranger.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n")
                    .starts_with("HTTP/1.1 200"));
    for (int i = 0; i < 10; ++i) {
      const std::string res = stranger.request(
          "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(wrong.size()) +
          "\r\n\r\n" + wrong);
      ASSERT_TRUE(res.starts_with("HTTP/1.1 401")) << res;
      if (bodyOf(res) == "{\"error\":\"incorrect pairing code\"}\n") {
        ++incorrect;
      } else {
        EXPECT_EQ(bodyOf(res), "{\"error\":\"too many incorrect pairing codes; try again later\"}\n");
        ++refused;
      }
    }
  }
  EXPECT_EQ(incorrect, 4);
  EXPECT_EQ(refused, 56);
  EXPECT_TRUE(waitFor([&] {
    return agent.screen().find("HELD BACK\033[0m  for 1 address after incorrect codes") != std::string::npos;
  })) << agent.screen();

  // Even the right code is refused from the stranger's address...
  const std::string right = std::string(R"({"code":")") + kTestPairingCode + R"(","controller_id":"intruder"})";
  const std::string res = stranger.request("POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                                           std::to_string(right.size()) + "\r\n\r\n" + right);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;

  // ...while the owner, from 127.0.0.1, pairs.
  auto paired = agent.vesctl({"pair", "--id", "owner", "--label", "Owner"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;
  const auto activity = records(agent, "/api/v2/activity");
  EXPECT_EQ(countAction(activity, "pairing.confirm_failed"), 61u);
  EXPECT_TRUE(has(activity, "pairing.confirmed", "owner"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

// Asking for a new offer used to replace the one on offer, whoever asked:
// a stranger asking again and again kept any owner from ever confirming
// the code they read off the screen. An offer now stands until it is used
// or expires against requests from other addresses; they are told of it,
// and the code stays where it was, on the console.
TEST(Records, AStrangersOffersDoNotReplaceTheOwners) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing()) << agent.stderrText();
  const std::string init = "POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n";
  auto shownCode = [&] {
    std::string code;
    waitFor([&] {
      const std::string screen = agent.screen();
      const auto at = screen.find("Pairing code  ");
      if (at == std::string::npos) return false;
      code = screen.substr(at + 14, 6);
      return true;
    });
    return code;
  };
  Conn owner(agent.port), stranger(agent.port, "127.0.0.2");
  ASSERT_TRUE(owner.request(init).starts_with("HTTP/1.1 200"));
  const std::string code = shownCode();
  ASSERT_EQ(code.size(), 6u) << agent.screen();
  for (int i = 0; i < 3; ++i) {
    const std::string res = stranger.request(init);
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
    EXPECT_EQ(bodyOf(res).find(code), std::string::npos);
  }
  EXPECT_EQ(shownCode(), code);
  const std::string body = R"({"code":")" + code + R"(","controller_id":"owner","label":"Owner"})";
  const std::string res = owner.request("POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

// A minion that answers with an interim status (100, 101, 103) used to
// have it sent as the final answer: the client took it for the answer
// and the answer to its next request filled the gap. Now it is a 502,
// and the connection stays in step.
TEST(Records, AMinionsInterimStatusIsABadGateway) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  const auto installed = node.install("abuse-minion");
  ASSERT_TRUE(installed) << node.lastOutput;
  const std::string dep = *installed;

  Conn c(node.agent.gatewayPort);
  for (int code : {100, 101, 103}) {
    SCOPED_TRACE(code);
    const std::string res =
        c.request(fmt::format("GET /services/{}/status?code={} HTTP/1.1\r\nHost: node\r\n\r\n", dep, code));
    EXPECT_TRUE(res.starts_with("HTTP/1.1 502 ")) << res;
    EXPECT_EQ(bodyOf(res), R"({"error":{"code":"bad_gateway","message":"the service returned an invalid response"}})"
                           "\n");
    // The next answer on the same connection is the next request's own.
    const std::string next = c.request("GET /services/" + dep + "/x HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << next;
    EXPECT_EQ(bodyOf(next), "abuse minion");
  }
  // A final status with no body keeps the connection in step as well.
  const std::string empty = c.request("GET /services/" + dep + "/status?code=204 HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 204 ")) << empty;
  EXPECT_TRUE(c.request("GET /services/" + dep + "/x HTTP/1.1\r\nHost: node\r\n\r\n").starts_with("HTTP/1.1 200 "));

  const auto activity = records(node.agent, "/api/v2/activity");
  std::vector<std::string> invalid;
  for (const auto& rec : activity) {
    if (rec.at("action").as_string() == "gateway.invalid_response") invalid.emplace_back(rec.at("detail").as_string());
  }
  EXPECT_EQ(invalid, (std::vector<std::string>{"GET /status", "GET /status", "GET /status"}));
}

// A minion failing gateway requests with error texts of 200 KB, which the
// audit file writes six times as long ("<" is written \u003c): one such
// line beyond the reader's 1 MiB limit made the next start read no record
// at all, and 500 of them held gigabytes. Each record now fits its line.
TEST(Records, AMinionsLongErrorTextsCannotTakeTheLogWithThem) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  const auto installed = node.install("abuse-minion");
  ASSERT_TRUE(installed) << node.lastOutput;
  const std::string dep = *installed;
  Conn c(node.agent.gatewayPort);
  for (int i = 0; i < 3; ++i) {
    const std::string res = c.request("GET /services/" + dep + "/fail?bytes=200000 HTTP/1.1\r\nHost: node\r\n\r\n");
    ASSERT_TRUE(res.starts_with("HTTP/1.1 502 ")) << res.substr(0, 200);
  }
  node.agent.signal(SIGTERM);
  ASSERT_EQ(node.agent.wait(), 0);
  AgentProcess again(node.agent);
  ASSERT_TRUE(again.startServing()) << again.stderrText();
  EXPECT_EQ(again.stderrText().find("audit log: starting fresh"), std::string::npos) << again.stderrText();
  const auto activity = records(again, "/api/v2/activity");
  EXPECT_TRUE(has(activity, "pairing.confirmed", "e2e-ctl"));
  EXPECT_EQ(countAction(activity, "gateway.request_failed"), 3u);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
