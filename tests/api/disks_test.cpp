// The signed disk listing through the App, with the programs it runs
// scripted.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/app.hpp"
#include "internal/core/fileio.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/discovery/scripted_runner.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

using core::http::MemoryRequest;
using core::http::MemoryResponse;
using testutil::ScriptedRunner;

// Each test scripts the answers of lsblk and findmnt on the runner, sends a request straight to
// the App's handler in memory and compares the exact body that comes back. The fixture first pairs
// a controller, so that requests can carry a signature the App's pairing manager accepts. Answers
// must be scripted before the request that uses them, since the handler asks the runner while it
// builds the reply. The expected bodies are compared as whole strings, so a change of field order
// or the final newline fails a test too.
constexpr const char* kListDisks = "lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN";
constexpr const char* kFindRoot = "findmnt -n -o SOURCE /";
// With -l the JSON is a flat list instead of partitions nested under their disks, and -p gives
// full paths, which the expected device and parent fields show unchanged.
constexpr const char* kListPartitions = "lsblk -b -J -l -p -o NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE";

struct DisksRoute : ::testing::Test {
  DisksRoute() {
    manager = std::move(*pairing::NewManager(tmp / "controllers"));
    auto offer = manager->InitPairing();
    // The id confirmed here must be the one get() signs with, because the secret belongs to that
    // pairing.
    secret = *manager->ConfirmPairing(offer->Code, "ctl-d", "Lab");
    app = std::make_unique<testing::TestApp>(testing::Lent{.cfg = &cfg, .pairing = manager.get(), .runner = &runner});
    handler = app->Handler();
  }

  MemoryResponse get(bool sign = true, const std::string& path = "/api/v2/system/disks") {
    MemoryRequest req("GET", path);
    if (sign) testutil::signRequest(req, "ctl-d", secret);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  // Order matters: members are destroyed in reverse, so the handler and the App go before the
  // runner, manager, directory and configuration they were built on.
  config::Config cfg;
  testutil::TempDir tmp{"disks-route"};
  std::unique_ptr<pairing::Manager> manager;
  std::string secret;
  ScriptedRunner runner;
  std::unique_ptr<testing::TestApp> app;
  core::http::Handler handler;
};

TEST_F(DisksRoute, ListsTheDisksWithTheRootDiskMarked) {
  // lsblk's own output on a test machine (tests/discovery/fixtures).
  auto lsblk = core::readFile(
      (std::filesystem::path(__FILE__).parent_path() / "../discovery/fixtures/lsblk_disks.json").string());
  ASSERT_TRUE(lsblk.ok()) << lsblk.error().message();
  runner.expect(kListDisks, *lsblk);
  runner.expect(kFindRoot, std::string("/dev/vda\n"));
  // findmnt's source is followed down to its whole disk; here /dev/vda is already one, so vda
  // alone gets is_boot_medium true.
  runner.expect("lsblk -s -n -o NAME,TYPE /dev/vda", std::string("vda  disk\n"));
  auto res = get();
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(res.body(), R"({"disks":[{"device":"/dev/zram0","model":"","size_bytes":0,"is_boot_medium":false},)"
                        R"({"device":"/dev/vda","model":"","size_bytes":274877906944,"is_boot_medium":true}]})"
                        "\n");
}

TEST_F(DisksRoute, NoDisksIsAnEmptyList) {
  runner.expect(kListDisks, std::string(R"({"blockdevices": [{"name": "loop0", "type": "loop"}]})"));
  // An overlay root names no device, so no further lsblk call is scripted to trace it.
  runner.expect(kFindRoot, std::string("overlay\n"));
  auto res = get();
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "{\"disks\":[]}\n");
}

TEST_F(DisksRoute, FailuresAnswer500WithTheError) {
  runner.expect(kListDisks, core::Error(std::string(kListDisks) + ": exit status 32: lsblk: failed to access sysfs"));
  auto res = get();
  EXPECT_EQ(res.status(), 500);
  // The runner's error already carries the command line, and the listing puts "lsblk: " in front
  // of it.
  EXPECT_EQ(res.body(), std::string(R"({"error":"lsblk: )") + kListDisks +
                            R"(: exit status 32: lsblk: failed to access sysfs"})" + "\n");

  // One unusable size fails the whole listing; the disk is not just dropped.
  runner.expect(kListDisks, std::string(R"({"blockdevices": [{"name": "sda", "type": "disk", "size": -1}]})"));
  runner.expect(kFindRoot, std::string("overlay\n"));
  auto bad = get();
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.body(), "{\"error\":\"parse lsblk output: unsupported lsblk JSON scalar \\\"-1\\\"\"}\n");
}

TEST_F(DisksRoute, PartitionsAreListedInLsblkOrder) {
  // Whole disks are not partitions; the mount point is left out when none.
  runner.expect(kListPartitions, std::string(R"({"blockdevices": [
      {"name": "/dev/sda", "pkname": null, "label": null, "fstype": null, "mountpoint": null,
       "size": 16013942784, "type": "disk"},
      {"name": "/dev/sda1", "pkname": "/dev/sda", "label": "VESSTATE", "fstype": "ext4", "mountpoint": "/var/lib/x",
       "size": 1073741824, "type": "part"},
      {"name": "/dev/sda2", "pkname": "/dev/sda", "label": "photos", "fstype": "EXFAT", "mountpoint": null,
       "size": "14940200960", "type": "part"}]})"));
  auto res = get(true, "/api/v2/system/partitions");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
  // Sizes come out as numbers whether lsblk gave a number or a string, as for sda2, and its EXFAT
  // becomes exfat.
  EXPECT_EQ(res.body(),
            R"({"partitions":[{"device":"/dev/sda1","parent":"/dev/sda","label":"VESSTATE","filesystem":"ext4",)"
            R"("mountpoint":"/var/lib/x","size_bytes":1073741824,"browsable":false,"protected":true},)"
            R"({"device":"/dev/sda2","parent":"/dev/sda","label":"photos","filesystem":"exfat",)"
            R"("size_bytes":14940200960,"browsable":true,"protected":false}]})"
            "\n");

  runner.expect(kListPartitions, std::string(R"({"blockdevices": []})"));
  EXPECT_EQ(get(true, "/api/v2/system/partitions").body(), "{\"partitions\":[]}\n");

  runner.expect(kListPartitions, core::Error("exit status 1"));
  auto failed = get(true, "/api/v2/system/partitions");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"lsblk partitions: exit status 1\"}\n");
}

TEST_F(DisksRoute, SignedAndRunOffTheIOThread) {
  for (const std::string path : {"/api/v2/system/disks", "/api/v2/system/partitions"}) {
    // No command runs for an unsigned request.
    auto res = get(false, path);
    // The refusal is plain text, unlike the JSON errors of a failed listing.
    EXPECT_EQ(res.status(), 401) << path;
    EXPECT_EQ(res.body(), "authentication required\n") << path;
    // The listing runs programs, so it must not hold up the I/O thread.
    MemoryRequest req("GET", path);
    // ComputeOnly is only asked about the request; the handler does not run, so no signature or
    // scripted answer is needed.
    EXPECT_FALSE(app->ComputeOnly(req)) << path;
  }
}

}  // namespace
}  // namespace veskarine::api
