// vesctl controllers and vesctl unpair as people use them, through the
// built binaries against a real agent: two laptops paired with one node,
// one revoking the other by a prefix of its id (whose next call and panel
// URL are then refused, its credentials left as they were), then itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/core/fileio.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// vesctl with its own credentials directory, as a second laptop is.
CommandResult vesctlIn(const AgentProcess& agent, const std::string& dir, std::vector<std::string> args,
                       const std::string& input = "") {
  std::vector<std::string> argv = {VESCTL_BINARY, "--node", agent.url(), "--config-dir", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(std::move(argv), input);
}

// The status line of a GET of a URL that vesctl printed for this agent.
std::string statusOfGet(const AgentProcess& agent, std::string url) {
  url = std::string(core::trimSpace(url));
  const std::string origin = agent.url();
  if (!url.starts_with(origin + "/")) return "not a URL of this node: " + url;
  std::string res =
      Conn(agent.port).request(fmt::format("GET {} HTTP/1.1\r\nHost: node\r\n\r\n", url.substr(origin.size())));
  return res.substr(0, res.find("\r\n"));
}

std::string fileBytes(const std::string& path) {
  auto bytes = core::readFile(path);
  return bytes ? *bytes : "unreadable: " + bytes.error().message();
}

TEST(VesctlControllers, ListRevokeAnotherByPrefixThenItself) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  const AgentProcess& agent = node.agent;
  auto dep = node.installEcho(false);
  ASSERT_TRUE(dep) << node.lastOutput;
  const std::string dirA = agent.vesctlConfigDir(), dirB = (agent.workDir() / "laptop-b").string();
  auto paired = vesctlIn(agent, dirB, {"pair", "--id", "e2e-laptop", "--label", "Laptop B"},
                         std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;
  auto before = vesctl::loadNodeStore(dirA);
  ASSERT_TRUE(before.ok() && before->nodes.size() == 1) << paired.output;
  const std::string nodeName = before->nodes[0].name;

  // The list as either of them sees it: id order, this controller marked,
  // the pairing time in minutes; -o json is the node's answer as it came.
  auto listA = agent.vesctl({"controllers"});
  ASSERT_EQ(listA.status, 0) << listA.output;
  const std::regex kListA(
      "   ID          LABEL     PAIRED \\(UTC\\)\n"
      "\\*  e2e-ctl     E2E       \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n"
      "   e2e-laptop  Laptop B  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_match(listA.output, kListA)) << listA.output;
  auto listB = vesctlIn(agent, dirB, {"controllers"});
  EXPECT_THAT(listB.output, ContainsRegex("\n   e2e-ctl .*\n\\*  e2e-laptop "));
  auto json = agent.vesctl({"-o", "json", "controllers"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.output, agent.vesctl({"call", "GET", "/api/v2/pairing/controllers"}).output);
  EXPECT_THAT(json.output, HasSubstr("\"id\":\"e2e-laptop\",\"label\":\"Laptop B\",\"paired_at\":"));
  EXPECT_EQ(agent.vesctl({"__complete", "controller"}).output, "e2e-ctl\ne2e-laptop\n");

  // B's panel URL, given before B is revoked.
  auto panel = vesctlIn(agent, dirB, {"panel", dep->substr(0, 10)});
  ASSERT_EQ(panel.status, 0) << panel.output;
  EXPECT_EQ(statusOfGet(agent, panel.output), "HTTP/1.1 200 OK");

  // Ids that name no controller, or more than one, revoke nothing.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Refusal refusals[] = {
      {{"unpair", "laptop"}, 1, "vesctl: no controller matches \"laptop\"\n"},
      {{"unpair", "e2e"}, 1, "vesctl: \"e2e\" is ambiguous: it matches controllers e2e-ctl, e2e-laptop\n"},
      {{"unpair", ""}, 1, "vesctl: a controller ID may not be empty\n"},
      {{"unpair", "e2e-ctl", "e2e-laptop"},
       2,
       "vesctl: unpair wants at most one controller ID; see 'vesctl unpair --help'\n"},
  };
  const std::string credsA = fileBytes(vesctl::credentialsPath(dirA));
  for (const auto& r : refusals) {
    auto res = agent.vesctl(r.args);
    EXPECT_EQ(res.status, r.status) << r.args[1];
    EXPECT_EQ(res.output, r.output);
  }
  EXPECT_EQ(fileBytes(vesctl::credentialsPath(dirA)), credsA);
  EXPECT_EQ(agent.vesctl({"__complete", "controller"}).output, "e2e-ctl\ne2e-laptop\n");

  // A revokes B by a prefix. B's next call and its panel URL are refused
  // at once, and B's failed calls leave its credentials as they were.
  const std::string credsB = fileBytes(vesctl::credentialsPath(dirB));
  auto revoked = agent.vesctl({"unpair", "e2e-l"});
  EXPECT_EQ(revoked.status, 0) << revoked.output;
  EXPECT_EQ(revoked.output, "unpaired controller e2e-laptop from node " + nodeName + "\n");
  EXPECT_EQ(fileBytes(vesctl::credentialsPath(dirA)), credsA);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"deployments"}, {"controllers"}, {"unpair"}, {"unpair", "e2e-ctl"}}) {
    auto res = vesctlIn(agent, dirB, args);
    EXPECT_EQ(res.status, 1) << args[0];
    EXPECT_EQ(res.output, "vesctl: authentication failed: unknown controller\n");
  }
  EXPECT_EQ(statusOfGet(agent, panel.output), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(fileBytes(vesctl::credentialsPath(dirB)), credsB);
  EXPECT_EQ(agent.vesctl({"unpair", "e2e-laptop"}).output, "vesctl: no controller matches \"e2e-laptop\"\n");

  // A revokes itself: its credentials go too, vesctl is not paired any
  // more, and neither is the node.
  auto self = agent.vesctl({"unpair"});
  EXPECT_EQ(self.status, 0) << self.output;
  EXPECT_EQ(self.output, "unpaired controller e2e-ctl from node " + nodeName +
                             "; removed its credentials from this computer\n"
                             "vesctl: no nodes are paired now; pair again with 'vesctl pair'\n");
  auto store = vesctl::loadNodeStore(dirA);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(store->nodes.empty());
  auto after = agent.vesctl({"controllers"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.output, "vesctl: not paired: run vesctl pair first\n");
  EXPECT_THAT(agent.vesctl({"info"}).output, ContainsRegex("\nPairing: +unpaired\n"));
}

}  // namespace
}  // namespace veskarine::e2e
