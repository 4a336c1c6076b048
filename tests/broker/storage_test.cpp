// The broker's pure parts and the provisioned-directory layout on a plain
// directory standing in for a mounted volume.
#include "internal/broker/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/broker/mount.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/testutil/swapper.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/testutil/treesnapshot.hpp"

namespace veskarine::broker {
namespace {

namespace fs = std::filesystem;

// Follows the quoted purpose in the message. The table below and RefusesLinksAndEscapes both use
// it, so ProvisionSubdirectory has to pass on the same wording as ValidatePurpose.
const std::string kPurposeRule = ": must be 1-32 lowercase alphanumeric segments separated by hyphens";

// The purpose becomes the last component of the provisioned path, which is why "a/b" and ".." have
// to fail. The rows of 32 and 33 letters sit on both sides of the length limit.
TEST(ValidatePurpose, Table) {
  struct Case {
    std::string purpose;
    bool ok;
  };
  const Case cases[] = {
      {"media", true},
      {"backup-2", true},
      {std::string(32, 'a'), true},
      {"a-b-c9", true},
      {"", false},
      {"Media", false},
      {"a--b", false},
      {"-a", false},
      {"a-", false},
      {"a_b", false},
      {std::string(33, 'a'), false},
      {"a b", false},
      {"média", false},
      {"a/b", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    auto r = ValidatePurpose(c.purpose);
    // An assertion rather than an expectation: when a bad purpose is accepted, the test ends here
    // and error() is not called on a successful result.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid purpose " + core::quote(c.purpose) + kPurposeRule);
    }
  }
}

// noload is an ext mount option that keeps the journal from being loaded, so it is expected for
// ext4 and ext2 and must stay out of the options for vfat and xfs.
TEST(MountOptions, ReadOnlyAndNames) {
  EXPECT_EQ(readOnlyOptions("ext4"), "ro,nosuid,nodev,noexec,noload");
  EXPECT_EQ(readOnlyOptions("ext2"), "ro,nosuid,nodev,noexec,noload");
  EXPECT_EQ(readOnlyOptions("vfat"), "ro,nosuid,nodev,noexec");
  EXPECT_EQ(readOnlyOptions("xfs"), "ro,nosuid,nodev,noexec");
  EXPECT_STREQ(kReadWriteOptions, "rw,nosuid,nodev,noexec");
  // The name comes from what follows the last slash, so /dev/mapper/usb-1 gives vol-usb-1 with no
  // directory part left in it.
  EXPECT_EQ(mountPointName("/dev/sdb1"), "vol-sdb1");
  EXPECT_EQ(mountPointName("/dev/mapper/usb-1"), "vol-usb-1");
}

// The runner's message is the command line, the cause's text and then the output. With the first
// two taken off and the rest trimmed, "bad superblock" remains without its line feed.
TEST(MountOptions, CommandOutputFromTheRunnersError) {
  const core::Error cause("exit status 32");
  const std::vector<std::string> args{"-o", "ro", "/dev/x", "/t"};
  EXPECT_EQ(commandOutput(core::Error::withCause("mount -o ro /dev/x /t: exit status 32: bad superblock\n", cause),
                          "mount", args),
            "bad superblock");
  // A command that failed without printing anything gives an empty string, not the command line or
  // the exit status.
  EXPECT_EQ(commandOutput(core::Error::withCause("mount -o ro /dev/x /t: exit status 32: ", cause), "mount", args), "");
  // Some other shape: shown whole.
  EXPECT_EQ(commandOutput(core::Error(" no such program "), "mount", args), "no such program");
}

// The free size is the largest 64-bit value. Going through a double would round it up to
// 18446744073709551616, so the exact digits show that it is written as an integer. Comparing the
// encoded text also fixes the order of the keys.
TEST(Location, JSONKeysInOrder) {
  Location l{.ID = "volume:sdb1",
             .Label = "EXT4 volume",
             .Kind = LocationKind::ManagedVolume,
             .Writable = true,
             .Available = true,
             .FreeBytes = 18446744073709551615ull,
             .Recommended = true};
  EXPECT_EQ(core::json::encode(l.toJSON()),
            R"({"id":"volume:sdb1","label":"EXT4 volume","kind":"managed-volume","writable":true,)"
            R"("available":true,"freeBytes":18446744073709551615,"recommended":true})");
}

// lsblk and findmnt as a node with a USB stick (sda, the boot medium) and
// an internal disk sdb answer them.
class ScriptedRunner final : public cmdrunner::Runner {
 public:
  // Apart from the usable sdb1 and sdb2, each partition of sdb has one thing against it: sdb3 is
  // mounted, sdb4 holds swap and sdb5 has the system label. sda2 looks free by itself but shares
  // its disk with VESBOOT. sdb2 has its type in capitals and its size as a string, and must still
  // be accepted. The members are public so that a test can change the answers between calls.
  std::string partitions = R"({"blockdevices":[
    {"name":"/dev/sda1","pkname":"/dev/sda","label":"VESBOOT","fstype":"vfat","mountpoint":null,"size":100000000,"type":"part"},
    {"name":"/dev/sda2","pkname":"/dev/sda","label":null,"fstype":"ext4","mountpoint":null,"size":200000000,"type":"part"},
    {"name":"/dev/sdb1","pkname":"/dev/sdb","label":null,"fstype":"ext4","mountpoint":null,"size":1000000000,"type":"part"},
    {"name":"/dev/sdb2","pkname":"/dev/sdb","label":"Photos","fstype":"EXFAT","mountpoint":null,"size":"5000","type":"part"},
    {"name":"/dev/sdb3","pkname":"/dev/sdb","label":"Old","fstype":"xfs","mountpoint":"/mnt/old","size":7,"type":"part"},
    {"name":"/dev/sdb4","pkname":"/dev/sdb","label":"swap","fstype":"swap","mountpoint":null,"size":9,"type":"part"},
    {"name":"/dev/sdb5","pkname":"/dev/sdb","label":"VESSTATE","fstype":"ext4","mountpoint":null,"size":9,"type":"part"}]})";
  // The disks have bare names such as sda here, while the partitions above give their parent as
  // /dev/sda.
  std::string disks = R"({"blockdevices":[
    {"name":"sda","model":"USB Stick","size":8000000000,"type":"disk","rm":true,"tran":"usb"},
    {"name":"sdb","model":"SSD","size":500000000000,"type":"disk","rm":false,"tran":"sata"}]})";
  // Read at each partition query, so a test can let enumeration succeed first and fail later with
  // the same runner.
  bool failPartitions = false;

  // The partition query is recognised by -p anywhere among the arguments and is tested first; the
  // disk query needs -b as its first argument. An unknown command is an error rather than empty
  // output, so a changed command line shows up as a failure instead of an empty list.
  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    const bool has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); }("-p");
    if (name == "lsblk" && has) {
      if (failPartitions) return core::Error("lsblk -p: exit status 1: boom");
      return partitions;
    }
    if (name == "lsblk" && !args.empty() && args[0] == "-b") return disks;
    if (name == "findmnt") return std::string("overlay\n");
    return core::errorf("unexpected command {}", name);
  }
  // Goes through Output, so both entry points share one script and its failures; only the text is
  // dropped.
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto out = Output(name, args);
    if (!out) return out.error();
    return core::ok();
  }
};

TEST(ManagedVolumes, OnlyFreeUsablePartitionsOffTheBootMedium) {
  ScriptedRunner runner;
  auto got = ManagedVolumeLocations(runner);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // A partition without a label is named after its type, as in "EXT4 volume". The free bytes
  // expected are the partition's whole size from lsblk, with the string "5000" read as the number
  // 5000.
  const std::vector<Location> want = {
      {"volume:sdb1", "EXT4 volume", LocationKind::ManagedVolume, true, true, 1000000000, true},
      {"volume:sdb2", "Photos", LocationKind::ManagedVolume, true, true, 5000, true},
  };
  EXPECT_EQ(*got, want);

  struct Case {
    std::string id;
    bool ok;
    std::string want;
  };
  // The refusals come in two wordings. An id that starts with "volume:" but names a partition not
  // on offer is "not currently available"; an id of another form, such as "disk:sdb1" or
  // "vesstate", is "unknown or unavailable".
  const Case cases[] = {
      {"volume:sdb1", true, "/dev/sdb1"},
      {"volume:sdb3", false, R"(storage location "volume:sdb3" is not currently available)"},
      {"volume:sda2", false, R"(storage location "volume:sda2" is not currently available)"},
      {"disk:sdb1", false, R"(unknown or unavailable storage location "disk:sdb1")"},
      {"vesstate", false, R"(unknown or unavailable storage location "vesstate")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = DeviceForLocation(runner, c.id);
    ASSERT_EQ(d.ok(), c.ok);
    EXPECT_EQ(c.ok ? *d : d.error().message(), c.want);
  }

  // A node without partitions is a success with an empty list, distinct from the failed
  // enumeration below.
  runner.partitions = R"({"blockdevices":[]})";
  auto none = ManagedVolumeLocations(runner);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  runner.failPartitions = true;
  auto failed = ManagedVolumeLocations(runner);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // runner's own text after it open.
  EXPECT_EQ(failed.error().message().rfind("enumerate partitions: lsblk partitions: ", 0), 0u)
      << failed.error().message();
  // Looking up one device enumerates the partitions too and must hand on that error unchanged, not
  // report the location as unavailable.
  auto failedDevice = DeviceForLocation(runner, "volume:sdb1");
  ASSERT_FALSE(failedDevice.ok());
  EXPECT_EQ(failedDevice.error().message(), failed.error().message());
}

TEST(ManagedVolumes, ResolveRefusals) {
  ScriptedRunner runner;
  struct Case {
    std::string device, want;
  };
  // The first three devices each fail for one reason only, so a row cannot pass thanks to another
  // check: sdb5, for instance, is unmounted ext4 and is refused for its label alone. The bare
  // "sdb1" shows that a device is matched by its full /dev path.
  const Case cases[] = {
      {"/dev/sdb5", R"(device "/dev/sdb5" is Veskarine system storage and cannot be mounted)"},
      {"/dev/sdb4", R"(device "/dev/sdb4" has an unsupported or unrecognized filesystem)"},
      {"/dev/sdb3", R"(device "/dev/sdb3" is already mounted at /mnt/old and cannot be brokered)"},
      {"/dev/sdz1", R"(device "/dev/sdz1" is not present on this node)"},
      {"sdb1", R"(device "sdb1" is not present on this node)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    auto r = resolveMountableDevice(runner, c.device);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The same script still resolves a good partition, so the refusals above do not come from a
  // runner that makes everything fail.
  auto ok = resolveMountableDevice(runner, "/dev/sdb1");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Filesystem, "ext4");
}

TEST(VerifyContained, ResolvesLinksOnBothSides) {
  testutil::TempDir tmp("contained");
  fs::create_directories(tmp / "vol/a/b");
  fs::create_directories(tmp / "volume2");
  fs::create_directory_symlink(tmp / "vol", tmp / "link-to-vol");
  // The target is resolved from the link's own directory: from vol/a, ../../volume2 is the volume2
  // beside vol, outside the root.
  fs::create_directory_symlink("../../volume2", tmp / "vol/a/out");
  fs::create_directory_symlink("b", tmp / "vol/a/in");
  struct Case {
    std::string name, root, path, want;  // want "" = contained
  };
  // Both paths are resolved before they are compared, so a root reached through a link still
  // contains its real subdirectory. "volume2" starts with the letters of "vol", so a bare string
  // prefix is not enough: the match has to end at a path separator. The root counts as contained
  // in itself.
  const Case cases[] = {
      {"itself", tmp / "vol", tmp / "vol", ""},
      {"below", tmp / "vol", tmp / "vol/a/b", ""},
      {"link inside", tmp / "vol", tmp / "vol/a/in", ""},
      {"root through a link", tmp / "link-to-vol", tmp / "vol/a", ""},
      {"link outside", tmp / "vol", tmp / "vol/a/out", "provisioned path escapes its mount root"},
      {"sibling with the root as prefix", tmp / "vol", tmp / "volume2", "provisioned path escapes its mount root"},
      {"parent", tmp / "vol/a", tmp / "vol", "provisioned path escapes its mount root"},
      {"missing root", tmp / "nope", tmp / "vol",
       "resolve mount root: realpath " + tmp / "nope" + ": no such file or directory"},
      {"missing path", tmp / "vol", tmp / "vol/x",
       "resolve provisioned path: realpath " + tmp / "vol/x" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyContained(c.root, c.path);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want);
  }
}

// Uses lstat, so a link in the last place is described itself and not its target. On failure the
// result is all zeros, which would look like owner 0, but the expectation has by then marked the
// test as failed.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Skipping in SetUp keeps the test body from running. Each test gets a fresh directory, with root
// below it as the volume.
class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    fs::create_directory(root);
  }
  // Has to be declared before root and depDir, because members are initialised in order of
  // declaration and those two are built from it.
  testutil::TempDir tmp{"provision"};
  const std::string root = tmp / "vol";
  const std::string depDir = root + "/.kelvariondm/minions/dep-1";
  static constexpr int kUID = 61234;
};

TEST_F(Provision, LayoutOwnerModesAndReuse) {
  auto path = ProvisionSubdirectory(root, "dep-1", kUID, "media");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, depDir + "/media");
  // The shared levels stay with root at 0755, so the deployment's user can pass through them but
  // not add or rename entries. Only the last directory belongs to that user.
  for (const std::string& d : {root + "/.kelvariondm", root + "/.kelvariondm/minions", depDir}) {
    const struct stat st = statOf(d);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
  }
  struct stat st = statOf(*path);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kUID));

  // An existing plain directory is reused, its contents kept and its owner
  // set again.
  ASSERT_EQ(::chown(path->c_str(), 0, 0), 0);
  // The marker file tells reuse from delete-and-recreate, since a new directory would have the
  // right owner and mode as well.
  std::ofstream(*path + "/kept") << "x";
  auto again = ProvisionSubdirectory(root, "dep-1", kUID, "media");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(statOf(*path).st_uid, static_cast<uid_t>(kUID));
  EXPECT_TRUE(fs::exists(*path + "/kept"));

  // A relative mount root gives the same absolute path.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto relative = ProvisionSubdirectory("vol", "dep-1", kUID, "media");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // end the test and leave later ones inside a deleted directory.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ(*relative, *path);

  // Only the deployment's own directory goes. The minions level above is shared between
  // deployments and must stay.
  ASSERT_TRUE(RemoveDeploymentDirectory(root, "dep-1").ok());
  EXPECT_FALSE(fs::exists(depDir));
  EXPECT_TRUE(fs::exists(root + "/.kelvariondm/minions"));
  // Never provisioned on this volume: nothing to do.
  EXPECT_TRUE(RemoveDeploymentDirectory(root, "dep-1").ok());
  // A mount root that does not exist is also a success, so removal can be asked for without
  // knowing whether the volume was ever used.
  EXPECT_TRUE(RemoveDeploymentDirectory(tmp / "empty-never-mounted", "dep-2").ok());
}

TEST_F(Provision, RefusesLinksAndEscapes) {
  fs::create_directories(depDir);
  fs::create_directory(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", depDir + "/media");
  std::ofstream(depDir + "/file") << "x";
  struct Case {
    std::string purpose, want;
  };
  // The media link points to a directory on the same volume, so containment alone would not rule
  // it out; it is refused for not being a plain directory, as is the regular file. The third row
  // shows that a bad purpose is refused by its name.
  const Case cases[] = {
      {"media", "provisioned path " + core::quote(depDir + "/media") + " is not a plain directory"},
      {"file", "provisioned path " + core::quote(depDir + "/file") + " is not a plain directory"},
      {"Media", "invalid purpose \"Media\"" + kPurposeRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    auto r = ProvisionSubdirectory(root, "dep-1", kUID, c.purpose);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The refusal has to come before the change of owner: had the link been followed, its target
  // would now belong to kUID.
  EXPECT_EQ(statOf(root + "/elsewhere").st_uid, 0u);
  // With an empty id the path would lead to the shared minions directory itself, so the id is
  // required.
  auto noID = ProvisionSubdirectory(root, "", kUID, "media");
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().message(), "missing deployment id");

  // A deployment directory that leads outside the volume: nothing is made
  // there, and removing it removes nothing there.
  const std::string outside = tmp / "outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/precious") << "x";
  fs::create_directory_symlink(outside, root + "/.kelvariondm/minions/dep-evil");
  auto escaped = ProvisionSubdirectory(root, "dep-evil", kUID, "media");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message(), "provisioned path escapes its mount root");
  EXPECT_FALSE(fs::exists(outside + "/media"));
  auto removed = RemoveDeploymentDirectory(root, "dep-evil");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "provisioned path escapes its mount root");
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  // A refused removal leaves the link as well, not only what it points to.
  EXPECT_TRUE(fs::is_symlink(root + "/.kelvariondm/minions/dep-evil"));

  // No link is entered on the way, not even one that stays on the volume:
  // the agent never works through a name the tree's writers can redirect.
  fs::create_directory_symlink("../../elsewhere", root + "/.kelvariondm/minions/dep-inside");
  // From the minions directory the target ../../elsewhere is root + "/elsewhere", which is on the
  // volume. The "escapes" message therefore also covers a link merely met on the way.
  auto inside = ProvisionSubdirectory(root, "dep-inside", kUID, "media");
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), "provisioned path escapes its mount root");
  EXPECT_FALSE(fs::exists(root + "/elsewhere/media"));
  auto removedInside = RemoveDeploymentDirectory(root, "dep-inside");
  ASSERT_FALSE(removedInside.ok());
  EXPECT_EQ(removedInside.error().message(), "provisioned path escapes its mount root");
  EXPECT_TRUE(fs::exists(root + "/elsewhere"));
}

// Here the link lies inside the tree being deleted, where removal must succeed: it deletes the
// link as an entry and leaves the target alone, while the nested deep/er makes it descend into
// real directories.
TEST_F(Provision, RemovalFollowsNoLinkTheMinionPlanted) {
  auto path = ProvisionSubdirectory(root, "dep-1", kUID, "media");
  ASSERT_TRUE(path.ok()) << path.error().message();
  const std::string outside = tmp / "outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/precious") << "x";
  fs::create_directory_symlink(outside, *path + "/link");
  fs::create_directories(*path + "/deep/er");
  ASSERT_TRUE(RemoveDeploymentDirectory(root, "dep-1").ok());
  EXPECT_FALSE(fs::exists(depDir));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
}

// Shared by both racing tests. More rounds give the swapper more chances to hit the gap between
// two steps; fewer make a missed race more likely.
constexpr int kRaceRounds = 3000;

// The volume's tree is one a minion may change (a stick prepared to let
// it): while provisioning runs over and over, the deployment directory is
// exchanged with a link to a root-owned directory outside the volume that
// holds an "etc" of its own. The agent creates, chowns and changes nothing
// there, whichever name it meets at any step.
TEST_F(Provision, RacingSwapOfTheDeploymentDirectoryTouchesNothingOutside) {
  // Done before the swapper starts, so that there is a real dep-1 to exchange and an "etc" whose
  // owner can be checked at the end.
  ASSERT_TRUE(ProvisionSubdirectory(root, "dep-1", kUID, "etc").ok());
  const std::string outside = tmp / "outside";
  fs::create_directories(outside + "/etc");
  std::ofstream(outside + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\n";
  const std::string minions = root + "/.kelvariondm/minions";
  fs::create_directory_symlink(outside, minions + "/swap");
  // Taken before the first swap and compared only after the last, so a change made outside in any
  // round would still show if it remained.
  const auto before = testutil::snapshotTree(outside);

  int ok = 0, refused = 0;
  testutil::Swapper swapper(minions, "dep-1", "swap");
  for (int i = 0; i < kRaceRounds; ++i) {
    // Even rounds ask for "etc", which exists on both sides, so a followed link would change the
    // owner of the outside one. Odd rounds ask for "fresh", which does not exist outside, so a
    // followed link would create it there.
    auto r = ProvisionSubdirectory(root, "dep-1", kUID, i % 2 == 0 ? "etc" : "fresh");
    if (r.ok()) {
      ++ok;
      continue;
    }
    ++refused;
    // Losing the race is fine, but only with this refusal; another error text, such as a failed
    // system call, fails the test.
    EXPECT_EQ(r.error().message(), "provisioned path escapes its mount root");
  }
  const int swaps = swapper.stop();
  RecordProperty("rounds", kRaceRounds);
  RecordProperty("provisioned", ok);
  RecordProperty("refused", refused);
  RecordProperty("swaps", swaps);
  // Without a single exchange the rounds would have met no link and the unchanged snapshot would
  // prove nothing.
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(testutil::snapshotTree(outside), before);
  // Whatever was provisioned went into the deployment's own directory.
  EXPECT_EQ(statOf(depDir + "/etc").st_uid, static_cast<uid_t>(kUID));
}

// The same during removal, with the deployments' directory itself
// exchanged with a link to a directory outside that has a "dep-1" of its
// own: nothing there is removed.
TEST_F(Provision, RacingSwapDuringRemovalRemovesNothingOutside) {
  ASSERT_TRUE(ProvisionSubdirectory(root, "dep-1", kUID, "media").ok());
  const std::string outside = tmp / "outside";
  // The outside directory mirrors the path to be removed, so a removal that followed the swapped
  // link would find a dep-1 there and delete the file in it.
  fs::create_directories(outside + "/dep-1/media");
  std::ofstream(outside + "/dep-1/media/precious") << "x";
  const std::string kelvariondm = root + "/.kelvariondm";
  fs::create_directory_symlink(outside, kelvariondm + "/swap");
  const auto before = testutil::snapshotTree(outside);
  // The test puts the deployment back each round through a descriptor of
  // the real directory, which follows it wherever the swapper moves it.
  core::Fd minionsDir(::open((kelvariondm + "/minions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int minionsFd = minionsDir.get();
  ASSERT_GE(minionsFd, 0);

  int removed = 0, refused = 0;
  testutil::Swapper swapper(kelvariondm, "minions", "swap");
  for (int i = 0; i < kRaceRounds; ++i) {
    // Fails when dep-1 is still there, as in the first round or after a refusal; the round then
    // goes on with the existing directory. After a successful removal it is made again with a file
    // in it, so there is something to empty.
    if (::mkdirat(minionsFd, "dep-1", 0755) == 0) {
      core::Fd(::openat(minionsFd, "dep-1/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).reset();
    }
    // Goes by path from the root and so meets whichever entry is called minions at that moment,
    // unlike the descriptor used to refill it.
    auto r = RemoveDeploymentDirectory(root, "dep-1");
    if (r.ok()) {
      ++removed;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.error().message(), "provisioned path escapes its mount root");
  }
  // Stopped before the snapshot, so that no exchange is under way while the trees are compared.
  const int swaps = swapper.stop();
  minionsDir.reset();
  RecordProperty("removed", removed);
  RecordProperty("refused", refused);
  RecordProperty("swaps", swaps);
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(testutil::snapshotTree(outside), before);
}

}  // namespace
}  // namespace veskarine::broker
