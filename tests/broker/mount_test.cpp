// Mounting real partitions: a loop disk in this process's private mount
// namespace, its labels and types where lsblk reads them.
#include "internal/broker/mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/broker/storage.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/broker/loopvolumes.hpp"
#include "tests/testutil/swapper.hpp"

namespace veskarine::broker {
namespace {

namespace fs = std::filesystem;

// The per-mount and the file system's options of the mount at path, as
// the mount table shows them ("" when nothing is mounted there).
std::string mountOptions(const std::string& path) {
  // A mount table that cannot be read becomes an empty string, and the function then returns ""
  // just as it does for a path with no mount.
  const std::string table = core::readFile("/proc/self/mountinfo").valueOr({});
  for (std::string_view line : core::split(table, "\n")) {
    auto f = core::fields(line);
    // In mountinfo f[4] is the mount point and f[5] the per-mount options. The path has to match
    // exactly, and the first matching line decides the result.
    if (f.size() < 10 || f[4] != path) continue;
    std::string out(f[5]);
    // A varying number of optional fields follows f[5], ended by a lone "-". Type, source and the
    // file system's own options come after it, so with the "-" at index 7 the options are f[10].
    // The bound on i + 3 keeps that read inside the line.
    for (std::size_t i = 6; i + 3 < f.size(); ++i) {
      if (f[i] == "-") out += " " + std::string(f[i + 3]);
    }
    return out;
  }
  return "";
}

// Gives a test a fresh loop disk and a base directory to mount under. Members are destroyed in
// reverse order, so the volumes go before the directory their mount points were made in.
class RealVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    // create() returns the reason it could not set the disk up, and "" means success. A skip here
    // leaves out the test body, but TearDown still runs.
    if (auto why = volumes.create(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The image path is taken before cleanup, so the last check does not depend on what cleanup
    // leaves in volumes.
    const std::string image = volumes.image();
    volumes.cleanup();
    EXPECT_FALSE(testutil::anyMountBelow(base.path()));
    EXPECT_FALSE(testutil::imageAttached(image));
  }
  cmdrunner::Exec exec;
  testutil::TempDir base{"broker-base"};
  testutil::LoopVolumes volumes;
};

TEST_F(RealVolumes, LocationsOfferTheFreeBrowsablePartitions) {
  auto locations = ManagedVolumeLocations(exec);
  ASSERT_TRUE(locations.ok()) << locations.error().message();
  std::vector<std::string> ours;
  for (const Location& l : *locations) {
    if (l.ID.starts_with("volume:" + volumes.name(1).substr(0, volumes.name(1).size() - 1))) {
      ours.push_back(core::json::encode(l.toJSON()));
    }
  }
  // Not the system storage, not the unformatted one.
  const std::vector<std::string> want = {
      R"({"id":"volume:)" + volumes.name(1) +
          R"(","label":"EXT4 volume","kind":"managed-volume","writable":true,)"
          R"("available":true,"freeBytes":)" +
          std::to_string(testutil::LoopVolumes::kVolumeBytes) + R"(,"recommended":true})",
      R"({"id":"volume:)" + volumes.name(2) +
          R"(","label":"MEDIA","kind":"managed-volume","writable":true,)"
          R"("available":true,"freeBytes":)" +
          std::to_string(8 * testutil::kMiB) + R"(,"recommended":true})",
  };
  EXPECT_EQ(ours, want);
  auto device = DeviceForLocation(exec, "volume:" + volumes.name(1));
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_EQ(*device, volumes.partition(1));
}

TEST_F(RealVolumes, ReadOnlyMountThenRefusedUntilUnmounted) {
  auto m = MountReadOnly(exec, volumes.partition(1), base.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Root, base / ("vol-" + volumes.name(1)));
  const std::string options = mountOptions(m->Root);
  EXPECT_TRUE(options.starts_with("ro,nosuid,nodev,noexec")) << options;
  EXPECT_NE(options.find("norecovery"), std::string::npos) << options;  // how the kernel shows noload
  EXPECT_EQ(fs::status(m->Root).permissions() & fs::perms::all, fs::perms::all & fs::perms(0755)) << "root of ext4";

  // Mounted now, by us: neither mountable nor offered.
  struct Case {
    std::string name;
    bool readOnly;
  };
  for (const Case& c : {Case{"again read-only", true}, Case{"read-write", false}}) {
    SCOPED_TRACE(c.name);
    auto again = c.readOnly ? MountReadOnly(exec, volumes.partition(1), base / "other")
                            : MountReadWrite(exec, volumes.partition(1), base / "other");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), core::quote(volumes.partition(1)).insert(0, "device ") +
                                           " is already mounted at " + m->Root + " and cannot be brokered");
  }
  auto gone = DeviceForLocation(exec, "volume:" + volumes.name(1));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "storage location \"volume:" + volumes.name(1) + "\" is not currently available");

  m->Unmount();
  EXPECT_EQ(mountOptions(m->Root), "");
  EXPECT_FALSE(fs::exists(m->Root));
  m->Unmount();  // once only

  auto rw = MountReadWrite(exec, volumes.partition(1), base.path());
  ASSERT_TRUE(rw.ok()) << rw.error().message();
  EXPECT_TRUE(mountOptions(rw->Root).starts_with("rw,nosuid,nodev,noexec")) << mountOptions(rw->Root);
  rw->Unmount();
  EXPECT_FALSE(fs::exists(rw->Root));
}

TEST_F(RealVolumes, RefusalsAndAFailedMount) {
  struct Case {
    int partition;
    std::string want;
  };
  const Case cases[] = {
      {3, " is Veskarine system storage and cannot be mounted"},
      {4, " has an unsupported or unrecognized filesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    // Partition 3 is refused as system storage and partition 4 for its missing file system, both
    // before a mount is tried.
    auto r = MountReadOnly(exec, volumes.partition(c.partition), base.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "device " + core::quote(volumes.partition(c.partition)) + c.want);
  }
  auto absent = MountReadOnly(exec, volumes.disk() + "p9", base.path());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "device " + core::quote(volumes.disk() + "p9") + " is not present on this node");

  // A link planted where the mount point goes (the base is usually the
  // minion's own runtime directory) is not followed.
  fs::create_directory(base / "elsewhere");
  // This has to be exactly the name the mount would choose, "vol-" plus the partition's name, or
  // the link would not be in its way.
  const std::string planted = base / ("vol-" + volumes.name(1));
  fs::create_directory_symlink(base / "elsewhere", planted);
  auto linked = MountReadWrite(exec, volumes.partition(1), base.path());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "create mount point: mkdir " + planted + ": file exists");
  EXPECT_FALSE(testutil::anyMountBelow(base / "elsewhere"));
  // The refusal leaves the link where it was and does not clear the path to make room.
  EXPECT_TRUE(fs::is_symlink(planted));

  // The "vfat" partition passes every check, and mount itself fails.
  auto failed = MountReadOnly(exec, volumes.partition(2), base.path());
  ASSERT_FALSE(failed.ok());
  const std::string& msg = failed.error().message();
  EXPECT_TRUE(msg.starts_with("mount failed: ")) << msg;
  EXPECT_GT(msg.size(), std::string("mount failed: ").size()) << msg;
  EXPECT_EQ(msg, std::string(core::trimSpace(msg)));
  // The runner's error starts with the whole command line, which must have been cut off before the
  // text reaches the caller.
  EXPECT_EQ(msg.find("mount -o"), std::string::npos) << "the output only: " << msg;
  // The directory made for the mount point is removed again when mount fails.
  EXPECT_FALSE(fs::exists(base / ("vol-" + volumes.name(2))));
}

// The base is usually a minion's runtime directory, which it may change
// while the agent mounts there: while mounts are made and undone over and
// over, the mount point is exchanged with a link to a directory elsewhere.
// The volume never covers that directory, not even for a moment (a
// watcher looks for the volume's lost+found there all along).
TEST_F(RealVolumes, SwappedMountPointNeverPutsTheVolumeElsewhere) {
  constexpr int kRounds = 150;
  testutil::TempDir elsewhere{"broker-elsewhere"};
  const std::string victim = elsewhere / "victim";
  fs::create_directory(victim);
  const std::string name = "vol-" + volumes.name(1);
  fs::create_directory_symlink(victim, base / "swap");

  std::atomic<bool> over{false};
  std::atomic<int> covered{0};
  std::thread watcher([&] {
    const std::string probe = victim + "/lost+found";
    while (!over) {
      if (::access(probe.c_str(), F_OK) == 0) ++covered;
    }
  });
  int mounted = 0, refused = 0;
  std::set<std::string> errors;
  {
    testutil::Swapper swapper(base.path(), name, "swap");
    ASSERT_TRUE(swapper.ok());
    for (int i = 0; i < kRounds; ++i) {
      auto m = MountReadWrite(exec, volumes.partition(1), base.path());
      if (!m.ok()) {
        ++refused;
        errors.insert(m.error().message());
        continue;
      }
      ++mounted;
      EXPECT_EQ(mountOptions(m->Root).substr(0, 2), "rw") << "at the mount point it answers";
      m->Unmount();
    }
    RecordProperty("swaps", swapper.stop());
  }
  over = true;
  watcher.join();
  RecordProperty("mounted", mounted);
  RecordProperty("refused", refused);
  EXPECT_EQ(covered.load(), 0);
  EXPECT_FALSE(testutil::anyMountBelow(victim));
  EXPECT_TRUE(fs::is_empty(victim));
  const std::set<std::string> allowed = {
      "create mount point: mkdir " + base / name + ": file exists",
      "mount failed: mount point " + base / name + " was replaced while mounting",
  };
  for (const std::string& e : errors) EXPECT_TRUE(allowed.contains(e)) << e;
  // Nothing of the volume stays mounted in the base either.
  EXPECT_FALSE(testutil::anyMountBelow(base.path()));
}

// The clean-up unmounts only its own mount: when the mount is already gone
// and a link to another mount has taken the mount point's name, that other
// mount stays.
TEST_F(RealVolumes, CleanupLeavesAMountItDidNotMake) {
  auto m = MountReadWrite(exec, volumes.partition(1), base.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  testutil::TempDir elsewhere{"broker-elsewhere"};
  const std::string other = elsewhere / "other";
  fs::create_directory(other);
  ASSERT_EQ(::mount("brokertest-other", other.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  ASSERT_EQ(::umount2(m->Root.c_str(), 0), 0);
  ASSERT_EQ(::rmdir(m->Root.c_str()), 0);
  fs::create_directory_symlink(other, m->Root);

  m->Unmount();
  EXPECT_TRUE(testutil::anyMountBelow(other));
  EXPECT_TRUE(fs::is_symlink(m->Root)) << "a link is not removed as the mount point";
  EXPECT_EQ(::umount2(other.c_str(), 0), 0);
  fs::remove(m->Root);
}

}  // namespace
}  // namespace veskarine::broker
