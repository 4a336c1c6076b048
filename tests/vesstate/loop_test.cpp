// The partition tools against real loop disks, in a private mount
// namespace: what parted, the kernel and the loop driver really report.
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "internal/vesstate/partitions.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesstate {
namespace {

using testutil::kMiB;

class RealLoopDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testutil::loopDevicesUnavailable({"sgdisk", "e2label"}); !why.empty()) GTEST_SKIP() << why;
    if (const auto& why = testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    auto made = disk_.create(dir_.path(), 64, {{"boot", 1, 17}, {"state", 17, 49}});
    ASSERT_TRUE(made.ok()) << made.error().message();
  }

  std::string sysfsValue(const std::string& loop, const std::string& file) {
    auto text = core::readFile("/sys/class/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/" + file);
    return text.ok() ? std::string(core::trimSpace(*text)) : "unreadable: " + text.error().message();
  }

  testutil::TempDir dir_{"vesstate-loop"};  // outlives disk_
  testutil::LoopDisk disk_;
  cmdrunner::Exec exec_;
  core::HostPaths paths_;
};

TEST_F(RealLoopDisk, PartedAndTheKernelAgreeOnTheExtents) {
  auto extents = readSysfsPartitions(paths_, disk_.device());
  ASSERT_TRUE(extents.ok()) << extents.error().message();
  EXPECT_EQ(*extents, (std::vector<sysfsExtent>{{disk_.name() + "p1", 1 * kMiB, 17 * kMiB},
                                                {disk_.name() + "p2", 17 * kMiB, 49 * kMiB}}));

  auto out = exec_.Output("parted", {"-m", "-s", disk_.device(), "unit", "B", "print"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto table = ParsePartedMachine(*out);
  ASSERT_TRUE(table.ok()) << table.error().message();
  EXPECT_EQ(table->Device, disk_.device());
  EXPECT_EQ(table->SizeBytes, 64 * kMiB);
  ASSERT_EQ(table->Partitions.size(), extents->size());
  for (std::size_t i = 0; i < extents->size(); ++i) {
    EXPECT_EQ(table->Partitions[i].StartBytes, (*extents)[i].StartBytes);
    EXPECT_EQ(table->Partitions[i].EndBytes + 1, (*extents)[i].EndBytes);
  }
}

TEST_F(RealLoopDisk, MountsAPartitionThroughALoopDeviceOverItsRange) {
  auto formatted = disk_.formatExt4(2, "VESSTATE-PENDING");
  ASSERT_TRUE(formatted.ok()) << formatted.error().message();
  const std::string mountPoint = dir_ / "mnt";
  std::filesystem::create_directory(mountPoint);

  auto loop = mountPartition(exec_, paths_, disk_.partition(2), mountPoint);
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  disk_.adoptLoop(*loop);
  disk_.adoptMount(mountPoint);

  EXPECT_EQ(sysfsValue(*loop, "backing_file"), disk_.device());
  EXPECT_EQ(sysfsValue(*loop, "offset"), std::to_string(17 * kMiB));
  EXPECT_EQ(sysfsValue(*loop, "sizelimit"), std::to_string(32 * kMiB));

  struct statfs st {};
  ASSERT_EQ(::statfs(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(st.f_type, 0xEF53) << "ext4 magic";
  auto mountinfo = core::readFile("/proc/self/mountinfo");
  ASSERT_TRUE(mountinfo.ok());
  bool found = false;
  for (auto line : core::split(*mountinfo, "\n")) {
    auto f = core::fields(line);
    if (f.size() > 9 && f[4] == mountPoint) {
      found = true;
      auto dash = std::find(f.begin(), f.end(), "-");
      ASSERT_LT(dash + 2, f.end()) << line;
      EXPECT_EQ(dash[1], "ext4") << line;
      EXPECT_EQ(dash[2], *loop) << line;
    }
  }
  EXPECT_TRUE(found) << mountPoint << " not in mountinfo";
  auto label = exec_.Output("e2label", {*loop});
  ASSERT_TRUE(label.ok()) << label.error().message();
  EXPECT_EQ(core::trimSpace(*label), "VESSTATE-PENDING");
}

TEST_F(RealLoopDisk, MovesTheBackupHeaderOfAGrownDiskToTheEnd) {
  auto grown = disk_.grow(96);
  ASSERT_TRUE(grown.ok()) << grown.error().message();
  auto before = exec_.Output("sgdisk", {"-v", disk_.device()});
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_EQ(before->find("No problems found"), std::string::npos) << *before;

  auto repaired = repairBackupHeaderIfNeeded(exec_, disk_.device());
  ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  auto after = exec_.Output("sgdisk", {"-v", disk_.device()});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_NE(after->find("No problems found"), std::string::npos) << *after;
  // A healthy table is left alone.
  auto again = repairBackupHeaderIfNeeded(exec_, disk_.device());
  EXPECT_TRUE(again.ok()) << again.error().message();
}

}  // namespace
}  // namespace veskarine::vesstate
