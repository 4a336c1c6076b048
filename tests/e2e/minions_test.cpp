// A minion's life on the built agent, driven through the controller CLI:
// install with autostart, stop, restart, the panel URL, uninstall, and an
// upload the store refuses.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The names in a directory of the agent's partition image, read with
// debugfs once the agent is gone ("." and ".." left out).
std::vector<std::string> imageDir(const std::filesystem::path& image, const std::string& dir) {
  auto r = runCommand({"debugfs", "-R", "ls -p " + dir, image.string()});
  std::vector<std::string> names;
  for (std::string_view line : core::split(r.output, "\n")) {
    // "/inode/mode/uid/gid/name/size/"
    auto parts = core::split(line, "/");
    if (parts.size() < 7) continue;
    const std::string name(parts[5]);
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

TEST(Minions, InstallRunStopRestartUninstallAndARefusedUpload) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;

  auto id = node.installEcho(true, {"--config", R"({"greeting":"hi <you>"})"});
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
  // Not a terminal: a line per stage, no bar redrawn in place.
  EXPECT_THAT(node.lastOutput, HasSubstr("uploading 0."));
  EXPECT_THAT(node.lastOutput, HasSubstr("uploaded; the node is checking and installing it\n"));
  EXPECT_THAT(node.lastOutput, Not(HasSubstr("\r")));
  auto d = node.deployment(*id);
  ASSERT_TRUE(d.is_object()) << node.lastOutput;
  EXPECT_EQ(d.at("state"), "running") << node.agent.stderrText();
  EXPECT_EQ(d.at("name"), "Echo");
  EXPECT_EQ(d.at("package_id"), kEchoPackageID);
  EXPECT_EQ(d.at("configuration").at("greeting"), "hi <you>");

  auto stopped = node.agent.vesctl({"-o", "json", "stop", *id});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(outputJSON(stopped.output).at("state"), "stopped");
  EXPECT_EQ(node.deployment(*id).at("state"), "stopped");

  auto restarted = node.agent.vesctl({"-o", "json", "restart", *id});
  ASSERT_EQ(restarted.status, 0) << restarted.output;
  EXPECT_EQ(outputJSON(restarted.output).at("state"), "running");
  EXPECT_EQ(outputJSON(restarted.output).at("restart_count"), 1);

  auto activity = node.agent.vesctl({"-o", "json", "activity"});
  ASSERT_EQ(activity.status, 0);
  for (const char* action : {"minion.installed", "minion.stopped", "minion.restarted"}) {
    EXPECT_THAT(activity.output, HasSubstr(std::string("\"action\":\"") + action + "\"")) << action;
  }

  // The panel through the URL the CLI prints: the token in it is the
  // only credential a browser needs.
  auto panel = node.agent.vesctl({"panel", *id});
  ASSERT_EQ(panel.status, 0) << panel.output;
  const std::string prefix = node.agent.url() + "/api/v2/minions/deployments/" + *id + "/panel/";
  ASSERT_TRUE(panel.output.starts_with(prefix)) << panel.output;
  ASSERT_TRUE(panel.output.ends_with("/\n")) << panel.output;
  Conn c(node.agent.port);
  const std::string page = c.request(
      "GET " + panel.output.substr(node.agent.url().size(), panel.output.size() - node.agent.url().size() - 1) +
      " HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 300);

  auto removed = node.agent.vesctl({"-o", "json", "uninstall", *id});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "{\"ok\":true}\n");
  auto gone = node.agent.vesctl({"call", "GET", "/api/v2/minions/deployments/" + *id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.output, HasSubstr("HTTP 404"));
  EXPECT_THAT(gone.output, HasSubstr("unknown deployment"));
  EXPECT_THAT(node.agent.vesctl({"-o", "json", "stop", *id}).output, HasSubstr("vesctl: unknown deployment\n"));

  // The same package again, announced with the digest of other bytes.
  auto refused = node.agent.vesctl({"call", "POST", "/api/v2/minions/install-package", "--data",
                                    "@" + examplePackage("echo-minion"), "--header",
                                    "Content-Type: application/vnd.kelvariondm.minion+gzip", "--header",
                                    std::string("X-Kelvarion-Package-ID: ") + kEchoPackageID, "--header",
                                    "X-Kelvarion-Package-Digest: " + std::string(64, 'a'), "--header",
                                    "X-Kelvarion-Package-Signature: " + std::string(128, 'b')});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, HasSubstr("HTTP 400"));
  EXPECT_THAT(refused.output, HasSubstr("\"code\":\"MINION_DIGEST_MISMATCH\""));
  auto none = node.agent.vesctl({"-o", "json", "deployments"});
  EXPECT_EQ(none.output, "{\"deployments\":[]}\n");

  node.agent.signal(SIGTERM);
  ASSERT_EQ(node.agent.wait(), 0) << node.agent.stderrText();
  EXPECT_EQ(node.agent.attachedLoopDevices(), "");
  const auto image = node.agent.workDir() / "vesstate.img";
  EXPECT_TRUE(imageDir(image, "/minions/packages/.staging").empty());
  EXPECT_TRUE(imageDir(image, std::string("/minions/packages/") + kEchoPackageID).empty());
  EXPECT_TRUE(imageDir(image, "/minions/deployments").empty());
  // debugfs itself works on this image: the tree is there.
  const auto top = imageDir(image, "/minions");
  for (const char* dir : {"packages", "deployments", "data"}) {
    EXPECT_NE(std::find(top.begin(), top.end(), dir), top.end()) << dir;
  }
}

}  // namespace
}  // namespace veskarine::e2e
