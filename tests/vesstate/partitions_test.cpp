#include "internal/vesstate/partitions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/text.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesstate {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Transcripts captured from parted, sgdisk, isosize and lsblk on loop
// devices of this machine; fixtures/README.txt tells how each was made.
std::string fixture(const std::string& name) {
  const fs::path path = fs::path(__FILE__).parent_path() / "fixtures" / name;
  std::string text = testutil::readFileText(path.string());
  EXPECT_FALSE(text.empty()) << "missing fixture " << path;
  return text;
}

// Answers commands from a script keyed by the whole command line, the way
// cmdrunner::Exec would: a non-zero status becomes "cmd args: exit status N:
// output". Commands not in the script fail; every call is recorded.
class ScriptedRunner : public cmdrunner::Runner {
 public:
  struct Reply {
    std::string output;
    int status = 0;
  };

  void answer(const std::string& commandLine, std::string output, int status = 0) {
    script_[commandLine] = Reply{std::move(output), status};
  }
  // Every command of this program gets the same reply, whatever its
  // arguments (for commands another package builds, such as lsblk).
  void answerProgram(const std::string& name, std::string output, int status = 0) {
    programs_[name] = Reply{std::move(output), status};
  }

  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    std::vector<std::string> call{name};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    const std::string line = core::join(call, " ");
    const Reply* reply = nullptr;
    if (auto it = script_.find(line); it != script_.end()) reply = &it->second;
    if (auto it = programs_.find(name); reply == nullptr && it != programs_.end()) reply = &it->second;
    if (reply == nullptr) return core::errorf("{}: unscripted command", line);
    if (reply->status != 0) {
      return core::errorf("{}: exit status {}: {}", line, reply->status, core::trimSpace(reply->output));
    }
    return reply->output;
  }
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto out = Output(name, args);
    if (!out.ok()) return out.error();
    return core::ok();
  }

  Calls calls;

 private:
  std::map<std::string, Reply> script_;
  std::map<std::string, Reply> programs_;
};

// --- parted ---------------------------------------------------------------

TEST(ParsePartedMachine, ReadsRealTables) {
  struct Case {
    const char* fixture;
    Disk want;
  };
  const Case cases[] = {
      {"parted-gpt.txt",
       {"/dev/loop0",
        67108864,
        {{1, 1048576, 17825791, 16777216, "", "boot", "boot, esp"},
         {2, 17825792, 51380223, 33554432, "ext4", "data", ""}}}},
      {"parted-msdos.txt",
       {"/dev/loop1",
        67108864,
        {{1, 1048576, 9437183, 8388608, "", "", "boot"},
         {2, 9437184, 26214399, 16777216, "ext4", "", ""},
         {3, 26214400, 62914559, 36700160, "", "", "lba"},
         {5, 27262976, 41943039, 14680064, "", "", ""}}}},
      // A GPT written on a smaller image: parted warns before the table.
      {"parted-gpt-grown.txt",
       {"/dev/loop2",
        50331648,
        {{1, 1048576, 9437183, 8388608, "", "a", ""}, {2, 9437184, 20971519, 11534336, "", "b", ""}}}},
      // A corrupt backup table: parted reports it before the table.
      {"parted-gpt-backup-corrupt.txt", {"/dev/loop3", 33554432, {{1, 1048576, 9437183, 8388608, "", "a", ""}}}},
  };
  for (const Case& c : cases) {
    auto disk = ParsePartedMachine(fixture(c.fixture));
    ASSERT_TRUE(disk.ok()) << c.fixture << ": " << disk.error().message();
    EXPECT_EQ(*disk, c.want) << c.fixture;
  }
}

TEST(ParsePartedMachine, PartitionLinesThatDoNotFitAreSkipped) {
  const std::string head = "BYT;\n/dev/sdb:4000000000:scsi:512:512:gpt:Stick:;\n";
  struct Case {
    const char* name;
    std::string lines;
    std::vector<Partition> want;
  };
  const Case cases[] = {
      {"six fields: empty name, no flags",
       "2:9437184B:26214399B:16777216B:ext4:;\n",
       {{2, 9437184, 26214399, 16777216, "ext4", "", ""}}},
      {"a start in megabytes",
       "1:1.05MB:9437183B:8388608B:::boot;\n2:9437184B:26214399B:16777216B:ext4::;\n",
       {{2, 9437184, 26214399, 16777216, "ext4", "", ""}}},
      {"not a number, too few fields, empty lines",
       "x:1048576B:9437183B:8388608B:::;\n\n;\n1:1048576B:9437183B:8388608B:ext4;\n"
       "3:1048576B:9437183B:8388608B::n:f;\n",
       {{3, 1048576, 9437183, 8388608, "", "n", "f"}}},
      {"a size column in megabytes", "4:1048576B:9437183B:8.39MB:::;\n", {}},
  };
  for (const Case& c : cases) {
    auto disk = ParsePartedMachine(head + c.lines);
    ASSERT_TRUE(disk.ok()) << c.name << ": " << disk.error().message();
    EXPECT_EQ(disk->Partitions, c.want) << c.name;
    EXPECT_EQ(disk->SizeBytes, 4000000000u) << "disk size without B, " << c.name;
  }
}

TEST(ParsePartedMachine, RefusesMissingOrMalformedDiskLine) {
  struct Case {
    std::string out;
    std::string want;
  };
  const Case cases[] = {
      {"BYT;\n", R"(unexpected parted output: "BYT;\n")"},
      {"", R"(unexpected parted output: "")"},
      {"Warning: something\nBYT;\n", R"(unexpected parted output: "Warning: something\nBYT;\n")"},
      {"BYT;\n/dev/sda;\n", R"(unexpected parted disk summary line: "/dev/sda")"},
      {fixture("parted-msdos-unit-mb.txt"), R"(parse disk size: invalid byte count "67.1MB")"},
      {"BYT;\n/dev/sda:-5B:scsi;\n", R"(parse disk size: invalid byte count "-5B")"},
  };
  for (const Case& c : cases) {
    auto disk = ParsePartedMachine(c.out);
    ASSERT_FALSE(disk.ok()) << c.out;
    EXPECT_EQ(disk.error().message(), c.want);
  }
}

TEST(ParseByteField, DigitsWithOptionalUnit) {
  struct Case {
    const char* field;
    std::optional<std::uint64_t> want;
  };
  for (const Case& c : {Case{"1048576B", 1048576}, Case{" 42 ", 42}, Case{"0", 0},
                        Case{"18446744073709551615B", UINT64_MAX}, Case{"18446744073709551616B", std::nullopt},
                        Case{"", std::nullopt}, Case{"B", std::nullopt}, Case{"42BB", std::nullopt},
                        Case{"1.5MB", std::nullopt}, Case{"+4B", std::nullopt}, Case{"4 B", std::nullopt}}) {
    auto v = parseByteField(c.field);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.field << ": " << v.error().message();
      EXPECT_EQ(*v, *c.want) << c.field;
    } else {
      ASSERT_FALSE(v.ok()) << c.field;
      EXPECT_EQ(v.error().message(), "invalid byte count " + core::quote(c.field));
    }
  }
}

// --- sysfs ----------------------------------------------------------------

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A stand-in for /sys/class/block with the shapes the kernel gives it.
class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.sys = dir_ / "sys";
    const fs::path sda = paths_.sys + "/class/block/sda";
    writeFile(sda / "size", "62521344\n");
    writeFile(sda / "queue" / "logical_block_size", "512\n");
    fs::create_directories(sda / "holders");
    writeFile(sda / "sda2" / "start", "6144\n");
    writeFile(sda / "sda2" / "size", "2048\n");
    writeFile(sda / "sda1" / "start", "2048\n");
    writeFile(sda / "sda1" / "size", "4096\n");
    writeFile(sda / "sda3" / "start", "8192\n");   // no size
    writeFile(sda / "sda4" / "start", "eight\n");  // not a number
    writeFile(sda / "sda4" / "size", "2048\n");
    writeFile(sda / "sda" / "start", "0\n");  // the disk's own name
    writeFile(sda / "sda" / "size", "62521344\n");
    const fs::path nvme = paths_.sys + "/class/block/nvme0n1";
    writeFile(nvme / "nvme0n1p1" / "start", "2048\n");
    writeFile(nvme / "nvme0n1p1" / "size", "1024\n");
    writeFile(nvme / "queue" / "rotational", "0\n");
  }

  testutil::TempDir dir_{"vesstate-sysfs"};
  core::HostPaths paths_;
};

TEST_F(SysfsTree, ReadsPartitionEntriesInNameOrder) {
  const std::vector<sysfsExtent> sda{{"sda1", 1 << 20, 3 << 20}, {"sda2", 3 << 20, 4 << 20}};
  for (const char* disk : {"/dev/sda", "sda"}) {
    auto extents = readSysfsPartitions(paths_, disk);
    ASSERT_TRUE(extents.ok()) << extents.error().message();
    EXPECT_EQ(*extents, sda) << disk;
  }
  auto nvme = readSysfsPartitions(paths_, "/dev/nvme0n1");
  ASSERT_TRUE(nvme.ok()) << nvme.error().message();
  EXPECT_EQ(*nvme, (std::vector<sysfsExtent>{{"nvme0n1p1", 1 << 20, 1536 << 10}}));
}

TEST_F(SysfsTree, MissingDiskIsAnError) {
  auto extents = readSysfsPartitions(paths_, "/dev/sdz");
  ASSERT_FALSE(extents.ok());
  EXPECT_EQ(extents.error().message(), "read " + paths_.sys + "/class/block/sdz: no such file or directory");
}

TEST(DiffNewPartition, ExactlyOneNewEntry) {
  const std::vector<sysfsExtent> before{{"sda1", 0, 10}, {"sda2", 10, 20}};
  const sysfsExtent added{"sda3", 20, 90};
  auto one = diffNewPartition(before, {before[0], before[1], added});
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, added);
  // A partition that went away meanwhile does not count.
  auto replaced = diffNewPartition(before, {before[1], added});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(*replaced, added);

  struct Case {
    std::vector<sysfsExtent> after;
    const char* want;
  };
  for (const Case& c : {Case{before, "expected exactly one new partition after creation, found 0"},
                        Case{{}, "expected exactly one new partition after creation, found 0"},
                        Case{{before[0], before[1], added, {"sda4", 90, 99}},
                             "expected exactly one new partition after creation, found 2"}}) {
    auto res = diffNewPartition(before, c.after);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want);
  }
}

// --- device nodes ---------------------------------------------------------

TEST(WaitForDevice, FindsANodeThatAppearsLater) {
  testutil::TempDir dir("vesstate-wait");
  const std::string node = dir / "loop7";
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(node) << "";
  });
  auto res = waitForDevice(node);
  creator.join();
  EXPECT_TRUE(res.ok()) << res.error().message();
}

TEST(WaitForDevice, GivesUpAtTheDeadline) {
  testutil::TempDir dir("vesstate-wait");
  const std::string node = dir / "never";
  auto res = waitForDevice(node, std::chrono::milliseconds(250));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "device node " + node + " did not appear");
}

// --- isosize --------------------------------------------------------------

TEST(IsoFilesystemEndBytes, OnlyANumberIsValid) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"iso9660 image", fixture("isosize-iso.txt"), 0, 2048000},
      {"no iso9660 (isosize still exits 0)", fixture("isosize-not-iso.txt"), 0, std::nullopt},
      {"failure", "isosize: /dev/sdz: No such file or directory", 1, std::nullopt},
      {"empty", "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner;
    runner.answer("isosize /dev/sdb", c.output, c.status);
    EXPECT_EQ(isoFilesystemEndBytes(runner, "/dev/sdb"), c.want) << c.name;
    EXPECT_EQ(runner.calls, (Calls{{"isosize", "/dev/sdb"}})) << c.name;
  }
  ScriptedRunner missing;  // the program is not installed
  EXPECT_EQ(isoFilesystemEndBytes(missing, "/dev/sdb"), std::nullopt);
}

// --- GPT backup header ----------------------------------------------------

TEST(RepairBackupHeader, RelocatesOnlyWhenTheBackupIsReported) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    bool repairs;
  };
  const Case cases[] = {
      {"healthy GPT", fixture("sgdisk-v-gpt-healthy.txt"), 0, false},
      {"msdos table", fixture("sgdisk-v-msdos.txt"), 0, false},
      {"image grown after partitioning", fixture("sgdisk-v-gpt-grown.txt"), 0, true},
      {"backup header zeroed", fixture("sgdisk-v-gpt-backup-corrupt.txt"), 0, true},
      {"failed verification naming the backup", fixture("sgdisk-v-missing-device.txt"), 2, true},
      // Failed verifications of disks without a GPT.
      {"failed, protective MBR", "Found invalid GPT and corrupt MBR; backup header not read", 3, false},
      {"failed, not a GPT disk", "Problem: this is not a GPT disk; backup missing", 3, false},
      {"failed, not able", "GPT fdisk is not able to use this backup table", 3, false},
      {"failed, no word about the backup", "Problem opening /dev/sdb for reading!", 2, false},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner;
    runner.answer("sgdisk -v /dev/sdb", c.output, c.status);
    runner.answer("sgdisk -e /dev/sdb", "The operation has completed successfully.\n");
    auto res = repairBackupHeaderIfNeeded(runner, "/dev/sdb");
    EXPECT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    Calls want{{"sgdisk", "-v", "/dev/sdb"}};
    if (c.repairs) want.push_back({"sgdisk", "-e", "/dev/sdb"});
    EXPECT_EQ(runner.calls, want) << c.name;
  }
}

TEST(RepairBackupHeader, AFailedRelocationIsTheError) {
  ScriptedRunner runner;
  runner.answer("sgdisk -v /dev/sdb", fixture("sgdisk-v-gpt-grown.txt"));
  runner.answer("sgdisk -e /dev/sdb", "Unable to save backup header!\n", 4);
  auto res = repairBackupHeaderIfNeeded(runner, "/dev/sdb");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "sgdisk -e /dev/sdb: exit status 4: Unable to save backup header!");
}

// --- mounting -------------------------------------------------------------

// The lsblk listing of a loop disk with two partitions, and the kernel's
// extents of the first only: /dev/loop0p2 is listed but not registered.
class MountPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.sys = dir_ / "sys";
    paths_.dev = dir_ / "dev";
    writeFile(paths_.sys + "/class/block/loop0/loop0p1/start", "34816\n");
    writeFile(paths_.sys + "/class/block/loop0/loop0p1/size", "65536\n");
    runner_.answerProgram("lsblk", fixture("lsblk-partitions-loop.json"));
    writeFile(paths_.dev + "/loop9", "");  // the node of the new loop device
  }

  testutil::TempDir dir_{"vesstate-mount"};
  core::HostPaths paths_;
  ScriptedRunner runner_;
  const std::string loopNode_ = "/dev/loop9";
  const std::string losetup_ = "losetup -f --show --offset 17825792 --sizelimit 33554432 /dev/loop0";
};

TEST_F(MountPartition, MapsTheKernelExtentAndMountsTheLoopDevice) {
  runner_.answer(losetup_, loopNode_ + "\n");
  runner_.answer("mount " + loopNode_ + " /mnt/state", "");
  auto loop = mountPartition(runner_, paths_, "/dev/loop0p1", "/mnt/state");
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  EXPECT_EQ(*loop, loopNode_);
  ASSERT_EQ(runner_.calls.size(), 3u);
  EXPECT_EQ(runner_.calls[0][0], "lsblk");
  EXPECT_EQ(core::join(runner_.calls[1], " "), losetup_);
  EXPECT_EQ(runner_.calls[2], (std::vector<std::string>{"mount", loopNode_, "/mnt/state"}));
}

TEST_F(MountPartition, ErrorsOfEachStep) {
  struct Case {
    const char* name;
    std::string partition;
    std::function<void()> setup;
    std::string want;  // a whole message, or a prefix when it ends in ": "
    std::size_t calls;
  };
  const Case cases[] = {
      {"lsblk fails", "/dev/loop0p1", [this] { runner_.answerProgram("lsblk", "lsblk: boom", 1); },
       "list partitions: ", 1},
      {"not listed", "/dev/loop0p7", [] {}, "could not resolve parent disk of /dev/loop0p7", 1},
      {"listed, not registered", "/dev/loop0p2", [] {}, "/dev/loop0p2 not found in sysfs partition list of /dev/loop0",
       1},
      {"parent has no sysfs entry", "/dev/loop0p1", [this] { fs::remove_all(paths_.sys + "/class/block/loop0"); },
       "read partitions of /dev/loop0: read " + paths_.sys + "/class/block/loop0: no such file or directory", 1},
      {"losetup fails", "/dev/loop0p1",
       [this] { runner_.answer(losetup_, "losetup: /dev/loop0: failed to set up loop device", 1); },
       "map partition via loop device: " + losetup_ +
           ": exit status 1: losetup: /dev/loop0: failed to set up loop device",
       2},
      {"mount fails", "/dev/loop0p1",
       [this] {
         runner_.answer(losetup_, loopNode_ + "\n");
         runner_.answer("mount " + loopNode_ + " /mnt/state", "mount: wrong fs type", 32);
       },
       "mount " + loopNode_ + " /mnt/state: exit status 32: mount: wrong fs type", 3},
  };
  for (const Case& c : cases) {
    runner_ = ScriptedRunner();
    SetUp();
    c.setup();
    auto loop = mountPartition(runner_, paths_, c.partition, "/mnt/state");
    ASSERT_FALSE(loop.ok()) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(loop.error().message().starts_with(c.want)) << c.name << ": " << loop.error().message();
    } else {
      EXPECT_EQ(loop.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(runner_.calls.size(), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace veskarine::vesstate
