// The node image starts its bootstrap agent with the state directory on
// the persistent partition, where that agent keeps its identity; an OS
// installation copies node_id, identity.key and identity.crt from the
// state directory into the installed system's /etc/veskarine-agent. Here:
// those three files are the bootstrap agent's own, and an active agent
// given copies of them is the same node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/fileio.hpp"
#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

std::string nodeID(const AgentProcess& agent) {
  auto info = agent.vesctl({"-o", "json", "info"});
  auto v = outputJSON(info.output);
  return v.is_object() && v.as_object().contains("node_id") ? std::string(v.at("node_id").as_string()) : "";
}

TEST(NodeIdentity, InstalledSystemGetsTheBootstrapAgentsIdentity) {
  const std::string pairing = std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode;
  AgentProcess stick;
  ASSERT_TRUE(stick.startServing({"-state-dir", "/var/lib/kelvarion-veskarine/agent"}, {pairing}))
      << stick.stderrText();
  auto paired = stick.vesctl({"pair", "--id", "e2e-ctl", "--label", "E2E"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;
  const std::string id = nodeID(stick);
  ASSERT_FALSE(id.empty());
  stick.signal(SIGTERM);
  ASSERT_EQ(stick.wait(), 0);

  // What the installation would copy: the files of the state directory,
  // read back from the partition image.
  AgentProcess installed;
  const auto state = installed.workDir() / "etc-veskarine-agent";
  std::filesystem::create_directories(state);
  for (const char* name : {"node_id", "identity.key", "identity.crt"}) {
    auto r = runCommand({"debugfs", "-R", fmt::format("dump /agent/{} {}", name, (state / name).string()),
                         (stick.workDir() / "vesstate.img").string()});
    ASSERT_TRUE(std::filesystem::exists(state / name)) << name << ": " << r.output;
    std::filesystem::permissions(state / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  const std::string certificate = core::readFile((state / "identity.crt").string()).valueOr("");
  ASSERT_FALSE(certificate.empty());
  ASSERT_TRUE(
      installed.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state.string()}, {pairing}))
      << installed.stderrText();
  auto again = installed.vesctl({"pair", "--id", "e2e-ctl", "--label", "E2E"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(nodeID(installed), id);
  // The identity was taken over, not made anew.
  EXPECT_EQ(core::readFile((state / "identity.crt").string()).valueOr(""), certificate);
  installed.signal(SIGTERM);
  EXPECT_EQ(installed.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
