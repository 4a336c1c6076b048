// The state tree on a real ext4 filesystem, mounted as the agent mounts
// its persistent partition: through a loop device over the partition's
// range, in a private mount namespace.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/cmdrunner/runner.hpp"
#include "internal/vesstate/partitions.hpp"
#include "internal/vesstate/storage.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesstate {
namespace {

namespace fs = std::filesystem;
using testutil::kMiB;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StateTree, LaidOutCorrectedAndMeasuredOnRealExt4) {
  if (auto why = testutil::loopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const auto& why = testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir("vesstate-tree");  // outlives the disk
  testutil::LoopDisk disk;
  ASSERT_TRUE(disk.create(dir.path(), 64, {{"boot", 1, 9}, {"state", 9, 63}}).ok());
  ASSERT_TRUE(disk.formatExt4(2, "VESSTATE-PENDING").ok());
  const std::string mp = dir / "mnt";
  fs::create_directories(mp);
  cmdrunner::Exec exec;
  auto loop = mountPartition(exec, core::HostPaths{}, disk.partition(2), mp);
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  disk.adoptLoop(*loop);
  disk.adoptMount(mp);

  // A fresh filesystem holds only lost+found: not initialized.
  EXPECT_FALSE(IsInitialized(mp));
  const mode_t old = ::umask(0077);
  auto laid = InitLayout(mp);
  ::umask(old);
  ASSERT_TRUE(laid.ok()) << laid.error().message();
  EXPECT_TRUE(IsInitialized(mp));
  EXPECT_EQ(testutil::readFileText(mp + "/.vesstate-version"), "1\n");
  EXPECT_EQ(modeOf(mp + "/.vesstate-version"), 0600u);
  EXPECT_EQ(modeOf(mp + "/minions/data"), 0755u);
  EXPECT_EQ(modeOf(mp + "/minions/deployments"), 0700u);

  // Hand-made changes: modes are put back, nothing removed is recreated.
  ASSERT_EQ(::chmod((mp + "/agent").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((mp + "/minions").c_str(), 0700), 0);
  fs::remove(mp + "/recovery");
  ASSERT_TRUE(FixupPermissions(mp).ok());
  EXPECT_EQ(modeOf(mp + "/agent"), 0700u);
  EXPECT_EQ(modeOf(mp + "/minions"), 0755u);
  EXPECT_FALSE(fs::exists(mp + "/recovery"));

  // The usage is that of the mounted filesystem, not of the directory's
  // own filesystem underneath.
  auto usage = DiskUsage(mp + "/agent");
  ASSERT_TRUE(usage.ok()) << usage.error().message();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mp.c_str(), &st), 0);
  EXPECT_EQ(usage->CapacityBytes, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  EXPECT_GT(usage->CapacityBytes, 40 * kMiB);
  EXPECT_LE(usage->CapacityBytes, 54 * kMiB);
  EXPECT_LE(usage->FreeBytes, usage->CapacityBytes);
  EXPECT_GT(usage->FreeBytes, 0u);

  auto missing = DiskUsage(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "statfs " + (dir / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace veskarine::vesstate
