// Init against a scripted stick: the runner answers every command a real
// node would run, from a small model of its disks and partitions, and keeps
// a stand-in sysfs tree, /dev and mount table in step with what it is told
// to do. Every scenario asserts the whole command sequence.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/text.hpp"
#include "internal/vesstate/storage.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesstate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// Bytes per MiB. Sizes and offsets in the model are kept in bytes and turned into sectors only
// where sysfs files are written.
constexpr std::uint64_t kMiB = 1048576;

// Builds the form in which commands are recorded, matched and made to fail: the name and its
// arguments separated by single spaces, without quoting. Expected sequences and keys in `failures`
// must be spelled exactly this way.
std::string joined(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Creates missing parent directories first, since an ofstream would not. An existing file is
// truncated, and the temporary stream closes at the end of the statement, so the text can be read
// as soon as the call returns.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class FakeNode final : public cmdrunner::Runner {
 public:
  struct Disk {
    std::string name, model;
    std::uint64_t size = 0;
    std::string tran;
    bool removable = false;
  };
  struct Part {
    // An empty label or fstype means there is none, and the lsblk answers print it as null.
    std::string name, parent, label, fstype;
    std::uint64_t start = 0, size = 0;  // bytes
  };

  // Starts each node with an internal SATA disk that holds the running root, so a test adds only
  // the stick it is about. The root line in mountinfo, the findmnt answer and the `lsblk -s`
  // answer all name sda2 on sda and have to be changed together.
  FakeNode() {
    paths.proc = dir / "proc";
    paths.sys = dir / "sys";
    paths.dev = dir / "dev";
    paths.persistentMount = dir / "var/lib/kelvarion-veskarine";
    writeFile(paths.proc + "/self/mountinfo", "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n");
    fs::create_directories(paths.dev);
    addDisk({"sda", "INTERNAL SSD", 64ULL << 30, "sata", false});
    addPart({"sda1", "sda", "", "vfat", kMiB, 512 * kMiB});
    // Starts where sda1 ends: 1 MiB plus 512 MiB is 513 MiB.
    addPart({"sda2", "sda", "", "ext4", 513 * kMiB, 60ULL << 30});
  }

  void addDisk(const Disk& d) {
    disks.push_back(d);
    fs::create_directories(paths.sys + "/class/block/" + d.name + "/queue");
    writeFile(paths.dev + "/" + d.name, "");
  }
  // Registers a partition the way a kernel would show it: a directory nested under its disk in
  // sysfs, plus a device node. The push_back may reallocate `parts`, so pointers obtained earlier
  // from `part` or `partAtLoop` must not be used afterwards.
  void addPart(const Part& p) {
    parts.push_back(p);
    const std::string dir = paths.sys + "/class/block/" + p.parent + "/" + p.name;
    // Sysfs counts in 512-byte sectors whatever the disk, so the byte values are divided: a start
    // of 32768 bytes is written as 64.
    writeFile(dir + "/start", std::to_string(p.start / 512) + "\n");
    writeFile(dir + "/size", std::to_string(p.size / 512) + "\n");
    writeFile(paths.dev + "/" + p.name, "");
  }
  // A stick of size bytes whose image (one partition labelled VESBOOT)
  // ends `tail` bytes before its end.
  void addStick(const std::string& name, std::uint64_t size, std::uint64_t tail, bool labelled = true) {
    addDisk({name, "SanDisk Ultra", size, "usb", true});
    // The partition starts at byte 32768, and that offset is taken off the size again so that it
    // ends exactly at size - tail. With 4096 MiB and a tail of 300 MiB it ends at 3796 MiB.
    addPart({name + "1", name, labelled ? "VESBOOT" : "", "iso9660", 32768, size - tail - 32768});
  }
  // Looks up by bare name such as "sdb2", without /dev/. Returns null if the model has no such
  // partition, and the pointer is valid until the next `addPart`.
  Part* part(const std::string& name) {
    for (auto& p : parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    const std::string line = joined(name, args);
    // Recorded before the failure lookup, so a command that is made to fail still shows up in the
    // sequence.
    calls.push_back(line);
    // The whole command line must match. An injected failure returns before `answer` runs, so the
    // command leaves the model unchanged; `mkpartFails` exists for the case where parted reports
    // an error after doing its work.
    if (auto it = failures.find(line); it != failures.end()) return core::Error(line + ": " + it->second);
    return answer(name, args);
  }
  // Goes through `Output`, so commands run for their effect are recorded, failed and answered by
  // the same rules as those run for their text.
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto out = Output(name, args);
    if (!out) return out.error();
    return core::ok();
  }

  testutil::TempDir dir{"vesstate-init"};
  core::HostPaths paths;
  std::vector<Disk> disks;
  std::vector<Part> parts;
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;  // command line -> error text
  std::optional<std::uint64_t> isoBytes;
  bool mkpartFails = false;     // parted reports an error (the partition still appears)
  bool mkpartRegisters = true;  // the kernel learns of the new partition

 private:
  std::string diskJSON() const {
    std::string out = R"({"blockdevices":[)";
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const Disk& d = disks[i];
      out += (i ? "," : "") + std::string(R"({"name":")") + d.name + R"(","model":")" + d.model + R"(","size":)" +
             std::to_string(d.size) + R"(,"type":"disk","rm":)" + (d.removable ? "true" : "false") + R"(,"tran":")" +
             d.tran + "\"}";
    }
    // A loop device and a CD drive are never disks.
    out += R"(,{"name":"loop0","model":null,"size":1048576,"type":"loop","rm":false,"tran":null})";
    return out + "]}";
  }
  std::string partJSON(bool fullPaths, bool withDetails) const {
    const std::string pre = fullPaths ? "/dev/" : "";
    std::string out = R"({"blockdevices":[)";
    bool first = true;
    auto add = [&](const std::string& obj) {
      out += (first ? "" : ",") + obj;
      first = false;
    };
    for (const Disk& d : disks) {
      add(R"({"name":")" + pre + d.name + R"(","pkname":null,"label":null,)" +
          (withDetails ? R"("fstype":null,"mountpoint":null,"size":)" + std::to_string(d.size) + "," : "") +
          R"("type":"disk"})");
      for (const Part& p : parts) {
        if (p.parent != d.name) continue;
        const std::string label = p.label.empty() ? "null" : "\"" + p.label + "\"";
        add(R"({"name":")" + pre + p.name + R"(","pkname":")" + pre + p.parent + R"(","label":)" + label + "," +
            (withDetails ? R"("fstype":)" + (p.fstype.empty() ? std::string("null") : "\"" + p.fstype + "\"") +
                               R"(,"mountpoint":null,"size":)" + std::to_string(p.size) + ","
                         : "") +
            R"("type":"part"})");
      }
    }
    return out + "]}";
  }
  std::string partedPrint(const std::string& disk) const {
    const Disk* d = nullptr;
    for (const auto& x : disks) {
      if ("/dev/" + x.name == disk) d = &x;
    }
    std::string out = "BYT;\n" + disk + ":" + std::to_string(d->size) + "B:scsi:512:512:msdos:" + d->model + ":;\n";
    int n = 0;
    for (const Part& p : parts) {
      if ("/dev/" + p.parent != disk) continue;
      out += std::to_string(++n) + ":" + std::to_string(p.start) + "B:" + std::to_string(p.start + p.size - 1) +
             "B:" + std::to_string(p.size) + "B:" + p.fstype + "::;\n";
    }
    return out;
  }
  Part* partAtLoop(const std::string& loop) {
    auto it = loops_.find(loop);
    if (it == loops_.end()) return nullptr;
    for (auto& p : parts) {
      if ("/dev/" + p.parent == it->second.first && p.start == it->second.second) return &p;
    }
    return nullptr;
  }

  // Matches a few queries by their full text and the other commands by name and argument
  // positions. The first match wins, so the parted and losetup forms with special handling must
  // stay above the general case that accepts a command and does nothing.
  core::Result<std::string> answer(const std::string& name, const std::vector<std::string>& args) {
    const std::string line = joined(name, args);
    if (line == "lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN") return diskJSON();
    if (line == "findmnt -n -o SOURCE /") return std::string("/dev/sda2\n");
    if (line == "lsblk -s -n -o NAME,TYPE /dev/sda2") return std::string("sda2 part\n`-sda disk\n");
    if (line == "lsblk -b -J -l -o NAME,PKNAME,LABEL,TYPE") return partJSON(false, false);
    if (line == "lsblk -b -J -l -p -o NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE") return partJSON(true, true);
    if (name == "parted" && args.size() == 6 && args[5] == "print") return partedPrint(args[2]);
    if (name == "sgdisk") return std::string("\nNo problems found. 2014 free sectors (1007.0 KiB) available\n");
    if (name == "isosize") {
      if (!isoBytes) return core::Error(line + ": exit status 1: isosize: failed to read ISO 9660 header");
      return std::to_string(*isoBytes) + "\n";
    }
    if (name == "parted" && args.size() == 9 && args[4] == "mkpart") {
      const std::string disk = args[3].substr(5);
      // The argument looks like "3980394496B"; stoull stops at the B.
      const std::uint64_t start = std::stoull(args[7]);
      std::uint64_t size = 0;
      for (const auto& d : disks) {
        // The end is given as 100%, so the new partition takes everything from its start to the
        // end of the disk.
        if (d.name == disk) size = d.size - start;
      }
      int n = 1;
      // The new number is one more than the partitions the disk already has: a stick with just
      // sdb1 gets sdb2.
      for (const auto& p : parts) n += p.parent == disk;
      // Happens before the error below, so with both switches on, parted fails but the partition
      // is there. With `mkpartRegisters` off, later listings and sysfs never show it.
      if (mkpartRegisters) addPart({disk + std::to_string(n), disk, "", "", start, size});
      if (mkpartFails) {
        return core::Error(line + ": exit status 1: Error: Partition(s) on " + args[3] +
                           " have been written, but we have been unable to inform the kernel of the change");
      }
      return std::string();
    }
    if (name == "losetup" && args.size() == 7 && args[0] == "-f") {
      // Numbers go up and are not reused after a detach. In a fresh setup formatting therefore
      // gets loop9 and mounting loop10, which lets the expected sequence tell the two apart.
      const std::string loop = "/dev/loop" + std::to_string(nextLoop_++);
      loops_[loop] = {args[6], std::stoull(args[3])};
      writeFile(paths.dev + "/" + loop.substr(5), "");
      return loop + "\n";
    }
    if (name == "mkfs.ext4") {
      // Changes the partition behind the loop device, so the next lsblk answer already shows the
      // new label and filesystem. Without a matching partition the command still succeeds and
      // changes nothing.
      if (Part* p = partAtLoop(args[3])) {
        p->label = args[2];
        p->fstype = "ext4";
      }
      return std::string();
    }
    if (name == "mount") {
      // Appends to mountinfo, which is all that mounting means here. Files written to the mount
      // point land in the temporary directory and are still there when the line is removed.
      std::ofstream(paths.proc + "/self/mountinfo", std::ios::app)
          << "90 22 7:9 / " << args[1] << " rw,relatime - ext4 " << args[0] << " rw\n";
      return std::string();
    }
    if (name == "tune2fs") {
      Part* p = partAtLoop(args[2]);
      // The device may also be the partition itself, as it is when Init finds the mount point in
      // use and has attached no loop device of its own.
      if (p == nullptr && args[2].starts_with("/dev/")) p = part(args[2].substr(5));
      if (p != nullptr) p->label = args[1];
      return std::string();
    }
    // Accepted without effect. For losetup this covers the detach, because the attaching form was
    // handled above; the mapping in `loops_` is kept.
    if (name == "partprobe" || name == "mdev" || name == "sync" || name == "blockdev" || name == "losetup" ||
        name == "udevadm") {
      return std::string();
    }
    // A command the model does not know fails instead of passing silently, so a change to what
    // Init runs shows up here and needs an answer added.
    return core::Error(line + ": not scripted");
  }

  int nextLoop_ = 9;
  // Filled by losetup -f. The disk is stored with its /dev/ prefix, and the offset is in bytes.
  std::map<std::string, std::pair<std::string, std::uint64_t>> loops_;  // loop -> disk, offset
};

struct Reported {
  std::string stage, message;
  bool operator==(const Reported&) const = default;
};
void PrintTo(const Reported& s, std::ostream* os) {
  *os << s.stage << ": " << s.message;
}

struct InitRun {
  Result result;
  core::Result<void> err = core::ok();
  std::vector<Reported> stages;
};
InitRun runInit(FakeNode& node) {
  InitRun r;
  auto [res, err] = Init(node, node.paths, [&](Stage stage, std::string_view message) {
    r.stages.push_back({std::string(core::nameOf(kStageNames, stage)), std::string(message)});
  });
  r.result = res;
  r.err = err;
  return r;
}

// The opening commands of a run in which the stick is found by its label: partitions with labels,
// all disks, then the source of the root mount and the disk beneath it.
const std::vector<std::string> kIdentifyByLabel = {
    "lsblk -b -J -l -o NAME,PKNAME,LABEL,TYPE",
    "lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN",
    "findmnt -n -o SOURCE /",
    "lsblk -s -n -o NAME,TYPE /dev/sda2",
};
const std::string kListParts = "lsblk -b -J -l -p -o NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE";

// Joins command lists in order, so shared prefixes such as `kIdentifyByLabel` can stand beside the
// commands of one scenario.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Permission bits including setuid, setgid and sticky. A path that cannot be examined gives 0,
// which differs from every mode expected here, so a missing entry fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A fresh stick whose image leaves 300 MiB: the new partition starts where
// the image ends (rounded up to 1 MiB), is formatted "pending" through a
// loop device, mounted through another, laid out and only then relabelled.
TEST(Init, FreshStickGetsPartitionInItsFreeTail) {
  FakeNode node;
  const std::uint64_t size = 4096 * kMiB;
  node.addStick("sdb", size, 300 * kMiB + 12345);  // image end not on a MiB boundary
  const std::uint64_t start = 3796 * kMiB;
  const std::uint64_t length = size - start;
  const InitRun r = runInit(node);

  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(r.result.Mounted);
  EXPECT_TRUE(r.result.Created);
  EXPECT_FALSE(r.result.Degraded);
  EXPECT_EQ(r.result.DeviceModel, "SanDisk Ultra");
  EXPECT_EQ(r.result.DeviceCapacityBytes, size);
  EXPECT_GT(r.result.CapacityBytes, 0u);
  const std::string mp = node.paths.persistentMount;
  EXPECT_THAT(node.calls, ElementsAreArray(concat({kIdentifyByLabel,
                                                   {
                                                       "partprobe /dev/sdb",
                                                       "mdev -s",
                                                       kListParts,
                                                       "parted -m -s /dev/sdb unit B print",
                                                       "sgdisk -v /dev/sdb",
                                                       "partprobe /dev/sdb",
                                                       "mdev -s",
                                                       "isosize /dev/sdb",
                                                       "parted -s -a optimal /dev/sdb mkpart primary ext4 " +
                                                           std::to_string(start) + "B 100%",
                                                       "partprobe /dev/sdb",
                                                       "mdev -s",
                                                       "losetup -f --show --offset " + std::to_string(start) +
                                                           " --sizelimit " + std::to_string(length) + " /dev/sdb",
                                                       "mkfs.ext4 -F -L VESSTATE-PENDING /dev/loop9",
                                                       "losetup -d /dev/loop9",
                                                       kListParts,
                                                       "losetup -f --show --offset " + std::to_string(start) +
                                                           " --sizelimit " + std::to_string(length) + " /dev/sdb",
                                                       "mount /dev/loop10 " + mp,
                                                       "sync",
                                                       "tune2fs -L VESSTATE /dev/loop10",
                                                       "sync",
                                                       "blockdev --flushbufs /dev/sdb",
                                                       "blockdev --flushbufs /dev/sdb2",
                                                       "udevadm trigger --action=change /dev/sdb2",
                                                       "udevadm settle --timeout=30",
                                                   }})));
  EXPECT_THAT(r.stages, ElementsAreArray(std::vector<Reported>{
                            {"identifying", "Identified boot USB: SanDisk Ultra (4294967296 bytes)"},
                            {"partitioning", "Creating persistent VESSTATE partition..."},
                            {"formatting", "Formatting persistent storage..."},
                            {"initializing", "Initializing Veskarine identity and Minion store..."},
                        }));
  EXPECT_EQ(node.part("sdb2")->label, "VESSTATE");
  EXPECT_EQ(node.part("sdb1")->label, "VESBOOT");  // the image is left alone

  struct Want {
    const char* dir;
    mode_t mode;
  } const tree[] = {{"agent", 0700},
                    {"agent/controllers", 0700},
                    {"minions", 0755},
                    {"minions/packages", 0755},
                    {"minions/deployments", 0700},
                    {"minions/data", 0755},
                    {"audit", 0700},
                    {"recovery", 0700},
                    {".vesstate-version", 0600}};
  for (const Want& w : tree) EXPECT_EQ(modeOf(mp + "/" + w.dir), w.mode) << w.dir;
  EXPECT_EQ(testutil::readFileText(mp + "/.vesstate-version"), "1\n");
}

// Where the run stops before anything is written: the reason for the
// operator, the error for the log, and no command that changes a disk.
TEST(Init, RefusesBeforeWriting) {
  // `setup` changes the node before Init runs. `reason` is compared with DegradedReason and
  // `error` with the returned error; both must match in full.
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> setup;
    std::string reason, error;
  } const cases[] = {
      {"200 MiB tail", [](FakeNode& n) { n.addStick("sdb", 4096 * kMiB, 200 * kMiB); },
       "only 200.0 MiB free after existing partitions, need at least 256.0 MiB", "insufficient free space"},
      {"ISO past the end",
       [](FakeNode& n) {
         n.addStick("sdb", 4096 * kMiB, 300 * kMiB);
         // The filesystem claims 5000 MiB on a stick of 4096 MiB. The free space has to come out
         // as 0 B, not as the huge number an unsigned subtraction would wrap to.
         n.isoBytes = 5000 * kMiB;
       },
       "only 0 B free after existing partitions, need at least 256.0 MiB", "insufficient free space"},
      {"five partitions",
       [](FakeNode& n) {
         n.addStick("sdb", 4096 * kMiB, 1024 * kMiB);
         // With the image this makes five partitions, at 3074 to 3077 MiB and 1 MiB each. About
         // 1018 MiB stay free behind them, so the count is what causes the refusal, not the space.
         for (int i = 2; i <= 5; ++i) n.addPart({"sdb" + std::to_string(i), "sdb", "", "", (3072u + i) * kMiB, kMiB});
       },
       "partition layout contains an unusually large number of partitions; refusing to guess the free tail",
       "ambiguous partition layout"},
      {"two candidate sticks",
       [](FakeNode& n) {
         // Neither stick is labelled, so the label cannot decide and both qualify as removable USB
         // disks.
         n.addStick("sdb", 4096 * kMiB, 300 * kMiB, false);
         n.addStick("sdc", 8192 * kMiB, 300 * kMiB, false);
       },
       "more than one candidate boot medium found; refusing to guess", "ambiguous boot medium"},
      {"label on an internal disk",
       [](FakeNode& n) {
         // The boot label alone is not enough: this disk is neither removable nor attached by USB.
         n.addDisk({"nvme0n1", "Samsung", 256ULL << 30, "nvme", false});
         n.addPart({"nvme0n1p1", "nvme0n1", "VESBOOT", "ext4", kMiB, kMiB});
       },
       "resolved device is not confirmed as the removable/USB boot medium", "boot medium not confirmed"},
      {"no disks listed",
       [](FakeNode& n) {
         // Both listings fail, and the expected text is that of the disk listing. The failed label
         // lookup does not end the run by itself.
         n.failures["lsblk -b -J -l -o NAME,PKNAME,LABEL,TYPE"] = "exit status 1: boom";
         n.failures["lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN"] = "exit status 1: boom";
       },
       "cannot enumerate disks: lsblk: lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 1: boom",
       "lsblk: lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 1: boom"},
      {"unreadable partition table",
       [](FakeNode& n) {
         n.addStick("sdb", 4096 * kMiB, 300 * kMiB);
         n.failures["parted -m -s /dev/sdb unit B print"] = "exit status 1: Error: Could not stat device";
       },
       "failed to read partition table: parted -m -s /dev/sdb unit B print: exit status 1: Error: Could not stat "
       "device",
       "parted -m -s /dev/sdb unit B print: exit status 1: Error: Could not stat device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    c.setup(node);
    const InitRun r = runInit(node);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message(), c.error);
    EXPECT_TRUE(r.result.Degraded);
    EXPECT_EQ(r.result.DegradedReason, c.reason);
    EXPECT_FALSE(r.result.Mounted);
    for (const auto& call : node.calls) {
      // Looked for anywhere in the recorded line. Reading is allowed, so `sgdisk -v` may appear
      // while `sgdisk -e`, which moves the backup table, may not.
      for (const char* writer : {"mkpart", "mkfs", "tune2fs", "mount ", "sgdisk -e", "losetup -f"}) {
        EXPECT_EQ(call.find(writer), std::string::npos) << call;
      }
    }
  }
}

// An ISO9660 filesystem that reaches past the last registered partition
// moves the new partition to its end.
TEST(Init, IsoEndPastLastPartitionMovesTheStart) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 600 * kMiB);
  node.isoBytes = 3600 * kMiB + 5;
  const InitRun r = runInit(node);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(node.calls, ::testing::Contains("parted -s -a optimal /dev/sdb mkpart primary ext4 " +
                                              std::to_string(3601 * kMiB) + "B 100%"));
  EXPECT_EQ(node.part("sdb2")->start, 3601 * kMiB);
}

// parted commonly fails to tell the kernel about the new partition; what
// counts is whether the kernel lists it.
TEST(Init, PartedFailureWithThePartitionRegisteredGoesOn) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  node.mkpartFails = true;
  const InitRun r = runInit(node);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(r.result.Created);
  EXPECT_EQ(node.part("sdb2")->label, "VESSTATE");
}

// The counterpart of the test above: the same parted error, but the partition is not listed
// either. The returned error names the timeout, and parted's own text is kept in the reason for
// the operator.
TEST(Init, PartitionThatNeverRegistersTimesOutWithPartedsError) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  node.mkpartFails = true;
  node.mkpartRegisters = false;
  const InitRun r = runInit(node);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "timed out waiting for new partition");
  EXPECT_THAT(r.result.DegradedReason,
              ::testing::StartsWith("new partition device node never appeared: parted -s -a optimal /dev/sdb mkpart"));
}

// Power lost after formatting: the next run finds "VESSTATE-PENDING",
// resumes, lays out the tree and relabels.
TEST(Init, ResumesPendingPartition) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  node.addPart({"sdb2", "sdb", "VESSTATE-PENDING", "ext4", 3796 * kMiB, 300 * kMiB});
  const InitRun r = runInit(node);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(r.result.Created);
  EXPECT_EQ(node.part("sdb2")->label, "VESSTATE");
  EXPECT_THAT(r.stages, ElementsAreArray(std::vector<Reported>{
                            {"identifying", "Identified boot USB: SanDisk Ultra (4294967296 bytes)"},
                            {"formatting", "Resuming interrupted setup..."},
                            {"initializing", "Initializing Veskarine identity and Minion store..."},
                        }));
  EXPECT_TRUE(IsInitialized(node.paths.persistentMount));
}

// A second run after a finished setup only mounts; it changes no label and
// puts hand-changed modes back without recreating what was removed.
TEST(Init, SecondRunOnlyMounts) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  ASSERT_TRUE(runInit(node).err);
  const std::string mp = node.paths.persistentMount;
  // As after a reboot: nothing mounted, the tree on the partition.
  node.calls.clear();
  std::ofstream(node.paths.proc + "/self/mountinfo") << "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
  ::chmod((mp + "/agent").c_str(), 0755);
  fs::remove(mp + "/recovery");

  const InitRun r = runInit(node);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_FALSE(r.result.Created);
  EXPECT_TRUE(r.result.Mounted);
  EXPECT_THAT(r.stages, ElementsAreArray(std::vector<Reported>{
                            {"identifying", "Identified boot USB: SanDisk Ultra (4294967296 bytes)"},
                            {"mounting", "Mounting persistent Minion storage..."},
                        }));
  for (const auto& call : node.calls) {
    EXPECT_EQ(call.find("tune2fs"), std::string::npos) << call;
    EXPECT_EQ(call.find("mkfs"), std::string::npos) << call;
  }
  EXPECT_EQ(modeOf(mp + "/agent"), 0700u);
  EXPECT_FALSE(fs::exists(mp + "/recovery"));
}

// The final label promises a finished tree, so a missing marker means something unexpected
// happened to the data. Init must stop there instead of treating the partition as new.
TEST(Init, CompleteLabelWithoutMarkerIsRefusedAndStaysMounted) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  node.addPart({"sdb2", "sdb", "VESSTATE", "ext4", 3796 * kMiB, 300 * kMiB});
  const InitRun r = runInit(node);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "uninitialized VESSTATE");
  EXPECT_EQ(r.result.DegradedReason,
            "VESSTATE partition exists but is missing its version marker; refusing to reformat automatically");
  // The mount is the last command: the marker can be looked for only once the partition is
  // mounted, and after the refusal nothing is unmounted or changed. The loop is loop9 because no
  // formatting took a number before it.
  EXPECT_EQ(node.calls.back(), "mount /dev/loop9 " + node.paths.persistentMount);
}

// With the mount point already mounted, the label is set on the partition
// itself and no buffers need flushing.
TEST(Init, AlreadyMountedPendingIsRelabelledThroughThePartition) {
  FakeNode node;
  node.addStick("sdb", 4096 * kMiB, 300 * kMiB);
  node.addPart({"sdb2", "sdb", "VESSTATE-PENDING", "ext4", 3796 * kMiB, 300 * kMiB});
  fs::create_directories(node.paths.persistentMount);
  // /dev/loop3 was not handed out by this node, so the model has no mapping for it. A relabelling
  // through it would reach no partition.
  std::ofstream(node.paths.proc + "/self/mountinfo", std::ios::app)
      << "90 22 7:9 / " << node.paths.persistentMount << " rw - ext4 /dev/loop3 rw\n";
  const InitRun r = runInit(node);
  ASSERT_TRUE(r.err) << r.err.error().message();
  // Counted from the end, where the run closes with tune2fs, sync, the udev trigger and one more
  // command. Checking neighbouring positions shows that no blockdev call slipped in between.
  EXPECT_EQ(node.calls[node.calls.size() - 4], "tune2fs -L VESSTATE /dev/sdb2");
  EXPECT_EQ(node.calls[node.calls.size() - 3], "sync");
  EXPECT_EQ(node.calls[node.calls.size() - 2], "udevadm trigger --action=change /dev/sdb2");
}

TEST(Layout, InitLayoutSetsModesWhateverTheUmask) {
  testutil::TempDir dir("layout");
  // Under this umask a plain mkdir with 0755 would yield 0700, so the modes below hold only if
  // they are set explicitly. The umask belongs to the whole process and is put back right after
  // the call.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(InitLayout(dir.path()));
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "minions/packages"), 0755u);
  EXPECT_EQ(modeOf(dir / "minions/data"), 0755u);
  EXPECT_TRUE(IsInitialized(dir.path()));
  // Under a regular file nothing can be created.
  testutil::TempDir other("layout");
  // A regular file already bears the name of a directory the layout needs. The error must name the
  // entry, and the version marker must not be written for a tree that is incomplete.
  writeFile(other / "agent", "");
  auto bad = InitLayout(other.path());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("create agent: "));
  EXPECT_FALSE(IsInitialized(other.path()));
}

// A leading /dev is replaced by the configured device directory, and a path elsewhere is returned
// as it is. Sizes are printed in binary units with one decimal.
TEST(Layout, DeviceNodeAndFormatBytes) {
  core::HostPaths paths;
  paths.dev = "/tmp/x/dev";
  EXPECT_EQ(deviceNode(paths, "/dev/sdb2"), "/tmp/x/dev/sdb2");
  EXPECT_EQ(deviceNode(paths, "/other/loop1"), "/other/loop1");
  EXPECT_EQ(formatBytes(256 * kMiB), "256.0 MiB");
}

}  // namespace
}  // namespace veskarine::vesstate
