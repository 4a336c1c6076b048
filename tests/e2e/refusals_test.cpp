// Without a package store (bootstrap without its partition, and active
// mode) every minion route is refused with 503 before authentication,
// while the routes that need no store keep working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

struct Route {
  const char* method;
  const char* path;
};

// Every route under /api/v2/minions, plus paths the router does not know
// (the guard is a plain prefix test).
const Route kMinionRoutes[] = {
    {"GET", "/api/v2/minions/deployments"},
    {"GET", "/api/v2/minions/deployments/dep-0123456789abcdef0123456789abcdef"},
    {"POST", "/api/v2/minions/install-metadata"},
    {"POST", "/api/v2/minions/install-package"},
    {"POST", "/api/v2/minions/deployments/dep-x/start"},
    {"POST", "/api/v2/minions/deployments/dep-x/stop"},
    {"POST", "/api/v2/minions/deployments/dep-x/restart"},
    {"DELETE", "/api/v2/minions/deployments/dep-x"},
    {"GET", "/api/v2/minions/deployments/dep-x/events"},
    {"POST", "/api/v2/minions/deployments/dep-x/panel-token"},
    {"GET", "/api/v2/minions/deployments/dep-x/panel/token/index.html"},
    {"GET", "/api/v2/minions"},
    {"PUT", "/api/v2/minions/nothing/here"},
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

void expectRefusalMatrix(AgentProcess& agent) {
  for (const Route& r : kMinionRoutes) {
    Conn c(agent.port);
    // Unsigned, with a body where the route takes one: the guard answers
    // before authentication and before any body is read.
    const std::string res =
        c.request(std::string(r.method) + " " + r.path + " HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(statusLine(res), "HTTP/1.1 503 Service Unavailable") << r.method << " " << r.path;
    EXPECT_NE(res.find(R"({"error":"node is in degraded/recovery mode; persistent storage is unavailable"})"),
              std::string::npos)
        << res;
  }
  // Routes outside the minion prefix are not refused.
  Conn c(agent.port);
  EXPECT_EQ(statusLine(c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n")), "HTTP/1.1 200 OK");
  Conn h(agent.port);
  EXPECT_EQ(statusLine(h.request("GET /api/v2/system/hardware HTTP/1.1\r\nHost: node\r\n\r\n")),
            "HTTP/1.1 401 Unauthorized");
}

TEST(Refusals, DegradedBootstrapRefusesEveryMinionRoute) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {"NODE_NS_PERSISTENT=absent"})) << agent.stderrText();
  expectRefusalMatrix(agent);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST(Refusals, ActiveModeRefusesEveryMinionRoute) {
  AgentProcess agent;
  // Active mode needs its data volume mounted: inside the node namespace
  // /run is a tmpfs of its own. Its state stays in the work directory.
  const std::string state = (agent.workDir() / "state").string();
  ASSERT_TRUE(agent.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state}))
      << agent.stderrText();
  expectRefusalMatrix(agent);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_NE(agent.stderrText().find("(active mode) listening on"), std::string::npos) << agent.stderrText();
}

}  // namespace
}  // namespace veskarine::e2e
