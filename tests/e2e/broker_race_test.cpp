// A minion racing the agent's work on the storage it provisioned, through
// the built binary: the race minion (tests/e2e/minions) keeps exchanging
// its deployment directory on a managed volume, or the directory that
// holds every deployment's, with a link to a root-owned directory of this
// test outside the volume, while the agent provisions purposes there
// thousands of times or deletes the deployment's data at uninstall. The
// volume is a real loop-device partition whose tree lets anyone write (a
// stick prepared to let the minion do this); the agent must never create,
// chown, chmod or remove anything outside it.
//
// The agent reads the partition's file system type where lsblk finds it on
// a node, in udev's records: no udev runs here, so the record is written
// on the node namespace's own /run before the agent starts.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/fileio.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/testutil/treesnapshot.hpp"

namespace veskarine::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using namespace std::chrono_literals;

// Provisioning requests raced in one operation (each also rewrites the
// deployment's record); the whole test stays well inside its budget on 2
// cores, and the operation inside its time limit under ThreadSanitizer,
// which makes every round some ten times as long.
#if defined(VESKARINE_THREAD_SANITIZER)
constexpr int kProvisionRounds = 1000;
#else
constexpr int kProvisionRounds = 4000;
#endif
// Uninstalls with data deletion tried while the minion swaps; an attempt
// that meets the link is refused and the next one races again.
constexpr int kUninstallAttempts = 10;

constexpr const char* kEscapes = "provisioned path escapes its mount root";

std::string quoted(const std::string& s) {
  return json::encode(json::Value(std::string_view(s)));
}

class BrokerRaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testutil::loopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The volume: everything the agent lays out on it may be changed by
    // anyone.
    const std::string stage = work / "stage";
    fs::create_directories(stage + "/.kelvariondm/minions");
    fs::permissions(stage + "/.kelvariondm", fs::perms::all);
    fs::permissions(stage + "/.kelvariondm/minions", fs::perms::all);
    ASSERT_TRUE(disk.create(work.path(), 40, {{"vol", 1, 39}}).ok());
    auto made = disk.formatExt4(1, "", stage);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const std::string partition = disk.name() + "p1";
    const std::string numbers(core::trimSpace(core::readFile("/sys/class/block/" + partition + "/dev").valueOr({})));
    ASSERT_FALSE(numbers.empty());
    location = "volume:" + partition;

    const std::vector<std::string> udevRecord = {
        "/bin/sh", "-c",
        "mkdir -p /run/udev/data && echo E:ID_FS_TYPE=ext4 >/run/udev/data/b" + numbers + " && exec \"$@\"",
        "udev-record"};
    ASSERT_TRUE(node.start({}, udevRecord)) << node.lastOutput << node.agent.stderrText();
    auto installed = node.install("race-minion");
    ASSERT_TRUE(installed) << node.lastOutput;
    deployment = *installed;

    // The test's own root-owned directory the links lead to: an "etc" to
    // be chowned, room for a purpose to be created, and a directory named
    // like the deployment's to be removed.
    fs::create_directories(outside + "/etc");
    std::ofstream(outside + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\n";
    fs::create_directories(outside + "/" + deployment + "/etc");
    std::ofstream(outside + "/" + deployment + "/etc/precious") << "x";
    ::chmod(outside.c_str(), 0755);
  }

  void TearDown() override {
    if (node.agent.pid() > 0) {
      node.agent.signal(SIGTERM);
      EXPECT_EQ(node.agent.wait(60s), 0) << node.agent.stderrText();
    }
    disk.cleanup();
  }

  // The minion's operation; its answer, or null (see the output).
  json::Value op(const std::string& name, const std::string& payload, CommandResult& out) {
    out = node.agent.vesctl({"-o", "json", "op", deployment, name, "--data", payload});
    return out.status == 0 ? outputJSON(out.output) : json::Value(nullptr);
  }
  std::string racePayload(const std::string& swap, const std::string& extra = "") const {
    return R"({"location_id":)" + quoted(location) + R"(,"purpose":"etc","outside":)" + quoted(outside) +
           R"(,"swap":)" + quoted(swap) + extra + "}";
  }

  testutil::TempDir work{"broker-race"};
  testutil::LoopDisk disk;
  MinionNode node;  // ends (and with it every mount of the volume) before the disk goes
  std::string location, deployment;
  const std::string outside = work / "outside";
};

TEST_F(BrokerRaceE2E, SwappedDeploymentDirectoryNeverLeadsProvisioningOutside) {
  const auto before = testutil::snapshotTree(outside);
  CommandResult out;
  const json::Value answer =
      op("provision-race",
         racePayload("deployment", R"(,"purposes":["etc","fresh"],"rounds":)" + std::to_string(kProvisionRounds)), out);
  ASSERT_TRUE(answer.is_object()) << out.output << node.agent.stderrText();
  const auto provisioned = answer.at("provisioned").to_number<std::int64_t>();
  const auto refused = answer.at("refused").to_number<std::int64_t>();
  RecordProperty("provisioned", static_cast<int>(provisioned));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("swaps", static_cast<int>(answer.at("swaps").to_number<std::int64_t>()));
  EXPECT_EQ(provisioned + refused, kProvisionRounds);
  EXPECT_GT(answer.at("swaps").to_number<std::int64_t>(), 0);
  // A request that met the link was refused as leaving the volume;
  // nothing else went wrong.
  for (const json::Value& e : answer.at("errors").as_array()) EXPECT_EQ(e.as_string(), kEscapes);

  EXPECT_EQ(testutil::snapshotTree(outside), before);
  struct stat st {};
  ASSERT_EQ(::stat((outside + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(outside + "/fresh"));
}

TEST_F(BrokerRaceE2E, SwappedDeploymentsDirectoryNeverLeadsDataDeletionOutside) {
  const auto before = testutil::snapshotTree(outside);
  CommandResult out;
  const json::Value started = op("swap-start", racePayload("minions"), out);
  ASSERT_EQ(out.status, 0) << out.output << node.agent.stderrText();
  (void)started;

  int attempts = 0;
  bool uninstalled = false;
  while (!uninstalled && attempts < kUninstallAttempts) {
    ++attempts;
    auto r = node.agent.vesctl({"-o", "json", "uninstall", deployment, "--force", "--delete-data"});
    uninstalled = r.status == 0;
    if (!uninstalled) {
      EXPECT_NE(r.output.find(kEscapes), std::string::npos) << r.output;
    }
    EXPECT_EQ(testutil::snapshotTree(outside), before) << "after attempt " << attempts;
  }
  RecordProperty("uninstall_attempts", attempts);
  RecordProperty("uninstalled", uninstalled ? "yes" : "no");
  EXPECT_EQ(testutil::snapshotTree(outside), before);
  EXPECT_TRUE(fs::exists(outside + "/" + deployment + "/etc/precious"));
}

}  // namespace
}  // namespace veskarine::e2e
