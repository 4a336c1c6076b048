/*
 * Drives the disk and partition listing with scripted command output, so that results do not
 * depend on the machine's devices; the last test runs the real programs. The parsers take lsblk's
 * JSON text directly, while the functions that run commands get a ScriptedRunner holding command
 * lines paired with their answers, each either output or an error. ListDisks joins the two: lsblk
 * lists the disks, findmnt names the source of "/", and a second lsblk call traces that source to
 * its disk, whose name then helps to decide which disk is a boot medium.
 */
#include "internal/discovery/disks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/fileio.hpp"
#include "tests/discovery/scripted_runner.hpp"

namespace veskarine::discovery {
namespace {

using testutil::ScriptedRunner;

// -b prints sizes in bytes instead of with unit suffixes, and -J prints JSON.
constexpr const char* kListDisks = "lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN";
constexpr const char* kFindRoot = "findmnt -n -o SOURCE /";
// -l gives a flat list instead of a tree, with PKNAME naming the parent of an entry. -p prints
// full paths, so these names already begin with /dev/; the disk listing goes without it, and
// ParseLsblkDisks puts /dev/ in front itself.
constexpr const char* kListPartitions = "lsblk -b -J -l -p -o NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE";
// Without -p the names are bare, so the boot disk comes out as loop0 and not as /dev/loop0.
constexpr const char* kListBootDisk = "lsblk -b -J -l -o NAME,PKNAME,LABEL,TYPE";

// Outputs captured on a test machine by fixtures/capture.sh: its own
// disks vda (holding "/") and zram0, and two loop-device images, loop0
// (VesBoot, " vesstate", swap) and loop1 (VESSTATE2 mounted at
// "/run/media/my data", VESSTATE-PENDING, unformatted).
std::string fixture(const std::string& name) {
  // The fixtures are found beside this source file through __FILE__, so the source tree must still
  // be where it was compiled.
  auto text = core::readFile((std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string());
  // A failed read is reported but does not end the test, which goes on with empty text. The
  // streamed error is evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(text.ok()) << name << ": " << text.error().message();
  return text.valueOr("");
}

std::string lsblkTree(const std::string& source) {
  // -s inverts the tree: it starts at the source and goes down to the devices it rests on, so a
  // partition's disk appears below the partition.
  return "lsblk -s -n -o NAME,TYPE " + source;
}

// The error a runner gives for a failed command; the functions under test put their own prefix in
// front of it.
core::Error commandFailed(const std::string& line) {
  return core::Error(line + ": exit status 1: something went wrong");
}

// One lsblk entry of type "disk" with these extra members.
std::string oneDisk(const std::string& members) {
  // The text before members ends in a comma, so members must not be empty or the JSON would be
  // invalid.
  return R"({"blockdevices": [{"name": "sdb", "type": "disk", )" + members + "}]}";
}

TEST(FlexibleJSONScalar, TextOfEachKind) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Null becomes empty text, true and false become 1 and 0, and strings are passed on untrimmed.
  // The two largest numbers exceed the int64 maximum, 9223372036854775807, and must keep all their
  // digits.
  for (const Case& c :
       {Case{"null", ""}, Case{R"("")", ""}, Case{R"(" sda \n")", " sda \n"}, Case{"true", "1"}, Case{"false", "0"},
        Case{"0", "0"}, Case{"512", "512"}, Case{"9223372036854775808", "9223372036854775808"},
        Case{"18446744073709551615", "18446744073709551615"}}) {
    auto v = core::json::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    auto got = flexibleJSONScalar(*v);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // The error names the value as compact JSON text.
  for (const Case& c : {Case{"-1", R"("-1")"}, Case{"1.5", R"("1.5")"}, Case{"[1]", R"("[1]")"},
                        Case{R"({"a":"b"})", R"("{\"a\":\"b\"}")"}}) {
    auto v = core::json::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    auto got = flexibleJSONScalar(*v);
    ASSERT_FALSE(got.ok()) << c.json;
    // The JSON text is quoted once more in the message, so quotes inside an object or array come
    // out escaped.
    EXPECT_EQ(got.error().message(), std::string("unsupported lsblk JSON scalar ") + c.want);
  }
}

TEST(ParseLsblkDisks, TypedAndAllStringsOutputReadTheSame) {
  // In the order of the output, not sorted: vda, the root disk passed to the parser, stays second.
  const std::vector<Disk> want = {
      {.Device = "/dev/zram0", .Model = "", .SizeBytes = 0, .IsBootMedium = false},
      {.Device = "/dev/vda", .Model = "", .SizeBytes = 274877906944, .IsBootMedium = true},
  };
  for (const char* name : {"lsblk_disks.json", "lsblk_disks_strings.json"}) {
    auto disks = ParseLsblkDisks(fixture(name), "vda");
    ASSERT_TRUE(disks.ok()) << name << ": " << disks.error().message();
    EXPECT_EQ(*disks, want) << name;
    // With no root disk given, vda loses its mark, so the mark above came from the name alone.
    auto noRoot = ParseLsblkDisks(fixture(name), "");
    ASSERT_TRUE(noRoot.ok());
    EXPECT_FALSE((*noRoot)[1].IsBootMedium) << name;
  }
  auto disks = ParseLsblkDisks(fixture("lsblk_disks.json"), "vda");
  EXPECT_EQ(core::json::encode((*disks)[1].toJSON()),
            R"({"device":"/dev/vda","model":"","size_bytes":274877906944,"is_boot_medium":true})");
}

TEST(ParseLsblkDisks, EntriesAndBootMedium) {
  struct Case {
    std::string members;  // besides "name": "sdb", "type": "disk"
    std::string rootDisk;
    Disk want;
  };
  // A bare true reads as 1 and marks the disk, but the string "true" stays as it is and does not.
  // The transport is compared without regard to case. The root name has to match in full: sdb1
  // does not mark sdb.
  const std::vector<Case> cases = {
      // An internal disk that does not hold "/" is not a boot medium.
      {R"("model": "  Samsung SSD 870  ", "size": 500107862016, "rm": false, "tran": "sata")",
       "sda",
       {"/dev/sdb", "Samsung SSD 870", 500107862016, false}},
      {R"("rm": "0", "tran": "nvme")", "", {"/dev/sdb", "", 0, false}},
      // Removable or USB disks are, whether or not the node booted from them.
      {R"("rm": true)", "sda", {"/dev/sdb", "", 0, true}},
      {R"("rm": "1")", "", {"/dev/sdb", "", 0, true}},
      {R"("tran": "usb")", "", {"/dev/sdb", "", 0, true}},
      {R"("tran": "USB", "rm": false)", "", {"/dev/sdb", "", 0, true}},
      {R"("rm": "true")", "", {"/dev/sdb", "", 0, false}},
      // The disk holding "/" is.
      {R"("rm": false)", "sdb", {"/dev/sdb", "", 0, true}},
      {R"("rm": false)", "sdb1", {"/dev/sdb", "", 0, false}},
      // Sizes that cannot be read are 0.
      {R"("size": null)", "", {"/dev/sdb", "", 0, false}},
      {R"("size": "")", "", {"/dev/sdb", "", 0, false}},
      {R"("size": "12G")", "", {"/dev/sdb", "", 0, false}},
      {R"("size": "-512")", "", {"/dev/sdb", "", 0, false}},
      {R"("size": "18446744073709551616")", "", {"/dev/sdb", "", 0, false}},
      {R"("size": "18446744073709551615")", "", {"/dev/sdb", "", 18446744073709551615ull, false}},
      {R"("size": 18446744073709551615)", "", {"/dev/sdb", "", 18446744073709551615ull, false}},
      // Keys that are not read may hold anything.
      {R"("children": [{"name": "sdb1", "type": "part"}], "hotplug": [true], "size": "4096")",
       "",
       {"/dev/sdb", "", 4096, false}},
  };
  // Sizes are held as uint64, so 18446744073709551615 is the largest that is read; one more gives
  // 0, like text that is no number.
  for (const Case& c : cases) {
    auto disks = ParseLsblkDisks(oneDisk(c.members), c.rootDisk);
    ASSERT_TRUE(disks.ok()) << c.members << ": " << disks.error().message();
    // Fatal, because the next line would read past the end of an empty list.
    ASSERT_EQ(disks->size(), 1u) << c.members;
    EXPECT_EQ((*disks)[0], c.want) << c.members << " root " << c.rootDisk;
  }
}

TEST(ParseLsblkDisks, OnlyWholeDisksInOutputOrder) {
  // The type must be exactly "disk": the capitalised Disk is passed over just like rom, loop and
  // raid1. The disks that remain keep their order.
  auto disks = ParseLsblkDisks(R"({"blockdevices": [
      {"name": "sr0", "type": "rom", "rm": true},
      {"name": "nvme0n1", "type": "disk"},
      {"name": "loop0", "type": "loop"},
      {"name": "md0", "type": "raid1"},
      {"name": "sdz", "type": "Disk"},
      {"name": "sda", "type": "disk", "tran": "usb"}]})",
                               "");
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  EXPECT_EQ(*disks, (std::vector<Disk>{{"/dev/nvme0n1", "", 0, false}, {"/dev/sda", "", 0, true}}));

  // An unnamed disk is not taken for the root disk when there is none.
  auto unnamed = ParseLsblkDisks(R"({"blockdevices": [{"name": "", "type": "disk"}]})", "");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_FALSE((*unnamed)[0].IsBootMedium);

  // An empty, missing or null list is an answer without disks, not an error.
  for (const char* none : {R"({"blockdevices": []})", "{}", R"({"blockdevices": null})"}) {
    auto empty = ParseLsblkDisks(none, "sda");
    ASSERT_TRUE(empty.ok()) << none << ": " << empty.error().message();
    EXPECT_TRUE(empty->empty()) << none;
  }
}

TEST(ParseLsblkDisks, Errors) {
  struct Case {
    std::string json, want;
  };
  // A bare negative size fails the whole listing, while the string "-512" in the table of entries
  // above is an accepted scalar and merely reads as size 0.
  const std::vector<Case> cases = {
      {oneDisk(R"("size": -1)"), R"(parse lsblk output: unsupported lsblk JSON scalar "-1")"},
      {oneDisk(R"("size": 1.5)"), R"(parse lsblk output: unsupported lsblk JSON scalar "1.5")"},
      // Every key that is read must be a scalar, even one not used.
      {oneDisk(R"("partlabel": ["x"])"), R"(parse lsblk output: unsupported lsblk JSON scalar "[\"x\"]")"},
      {R"({"blockdevices": {}})",
       R"(parse lsblk output: json: cannot unmarshal object into field "blockdevices" of type list)"},
      {R"({"blockdevices": ["sda"]})", "parse lsblk output: json: cannot unmarshal string into lsblk device"},
      {"[]", "parse lsblk output: json: cannot unmarshal array into lsblk output"},
  };
  for (const Case& c : cases) {
    auto disks = ParseLsblkDisks(c.json, "");
    ASSERT_FALSE(disks.ok()) << c.json;
    EXPECT_EQ(disks.error().message(), c.want);
  }
  // Text that is no JSON at all, such as a complaint from lsblk; only the prefix of the message is
  // checked.
  auto garbage = ParseLsblkDisks("lsblk: unknown column: TRAN\n", "");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().message().starts_with("parse lsblk output: ")) << garbage.error().message();
}

TEST(RootDiskDevice, FromFindmntAndTheDependencyTree) {
  struct Case {
    std::string name;
    std::vector<ScriptedRunner::Step> script;
    std::string want;
  };
  // The lookup has two steps: findmnt gives the source of "/", then the inverted lsblk tree is
  // searched for a line of type disk. Without such a line, or when lsblk fails, the source's own
  // name without /dev/ stands in. A source that names no device gives an empty result, and its
  // script holds no lsblk step.
  std::vector<Case> cases;
  cases.push_back({"root on a whole disk",
                   {{kFindRoot, fixture("findmnt_root.txt")}, {lsblkTree("/dev/vda"), fixture("lsblk_s_vda.txt")}},
                   "vda"});
  cases.push_back({"root on a partition, tree prefix removed",
                   {{kFindRoot, std::string("/dev/sda2\n")}, {lsblkTree("/dev/sda2"), fixture("lsblk_s_sda2.txt")}},
                   "sda"});
  // The blanks around findmnt's answer are trimmed before the source goes into the lsblk command.
  // The line for sdb has indentation and ASCII branch marks before the name, and both are
  // stripped.
  cases.push_back(
      {"ASCII tree of a non-UTF-8 locale, deeper level",
       {{kFindRoot, std::string("  /dev/mapper/vg-root \n")},
        {lsblkTree("/dev/mapper/vg-root"), std::string("vg-root    lvm\n`-sdb3     part\n  `-sdb    disk\n")}},
       "sdb"});
  // On the line for sda the vertical bar stands apart as a field of its own, which makes three
  // fields. The search goes on to sdb, whose line has just two: the marked name and the type.
  cases.push_back({"a line with more fields is passed over",
                   {{kFindRoot, std::string("/dev/md0\n")},
                    {lsblkTree("/dev/md0"),
                     std::string("md0       raid1\n├─sda1    part\n│ └─sda   disk\n└─sdb1    part\n  └─sdb   disk\n")}},
                   "sdb"});
  // A loop device has the type loop, so nothing in the tree counts as a disk. The answer is then
  // the partition's own name, loop0p2, not that of its parent.
  cases.push_back(
      {"no disk in the tree: the source's name",
       {{kFindRoot, std::string("/dev/loop0p2\n")}, {lsblkTree("/dev/loop0p2"), fixture("lsblk_s_loop_part.txt")}},
       "loop0p2"});
  cases.push_back({"no disk in the ASCII tree either",
                   {{kFindRoot, std::string("/dev/loop0p2\n")},
                    {lsblkTree("/dev/loop0p2"), fixture("lsblk_s_loop_part_ascii.txt")}},
                   "loop0p2"});
  cases.push_back({"lsblk fails: the source's name",
                   {{kFindRoot, std::string("/dev/nvme0n1\n")},
                    {lsblkTree("/dev/nvme0n1"), commandFailed(lsblkTree("/dev/nvme0n1"))}},
                   "nvme0n1"});
  // A root below the top of its filesystem (bind mount, btrfs subvolume)
  // names the directory in brackets; the device is what lies before them.
  cases.push_back({"bind-mounted root",
                   {{kFindRoot, fixture("findmnt_bind.txt")},
                    {lsblkTree("/dev/loop1p1"), commandFailed(lsblkTree("/dev/loop1p1"))}},
                   "loop1p1"});
  // The bracketed part has to go before lsblk is called: the scripted command names plain
  // /dev/sda2.
  cases.push_back(
      {"btrfs subvolume root",
       {{kFindRoot, std::string("/dev/sda2[/@rootfs]\n")}, {lsblkTree("/dev/sda2"), fixture("lsblk_s_sda2.txt")}},
       "sda"});
  // The failure is not passed on: an unknown root disk is simply an empty name.
  cases.push_back({"findmnt fails", {{kFindRoot, commandFailed(kFindRoot)}}, ""});
  cases.push_back({"overlay root", {{kFindRoot, std::string("overlay\n")}}, ""});
  cases.push_back({"RAM root", {{kFindRoot, std::string("rootfs\n")}}, ""});
  cases.push_back({"network root", {{kFindRoot, std::string("server:/export/node\n")}}, ""});
  cases.push_back({"empty answer", {{kFindRoot, std::string("")}}, ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is moved into the runner, which is why the loop variable is not const.
    ScriptedRunner runner(std::move(c.script));
    EXPECT_EQ(RootDiskDevice(runner), c.want);
  }
}

TEST(ListDisks, RunsLsblkAndMarksTheRootDisk) {
  // The root lookup goes through the same runner as the listing: findmnt leads to /dev/vda, its
  // tree gives vda, and that name marks the second disk. Neither removable nor USB transport is
  // needed for the mark.
  ScriptedRunner runner({{kListDisks, fixture("lsblk_disks.json")},
                         {kFindRoot, fixture("findmnt_root.txt")},
                         {lsblkTree("/dev/vda"), fixture("lsblk_s_vda.txt")}});
  auto disks = ListDisks(runner);
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  EXPECT_EQ(*disks, (std::vector<Disk>{{"/dev/zram0", "", 0, false}, {"/dev/vda", "", 274877906944, true}}));
}

TEST(ListDisks, Failures) {
  {
    // Without a root disk the disks are marked by the removable and USB
    // tests alone.
    ScriptedRunner runner({{kListDisks, oneDisk(R"("tran": "usb")")}, {kFindRoot, commandFailed(kFindRoot)}});
    auto disks = ListDisks(runner);
    ASSERT_TRUE(disks.ok()) << disks.error().message();
    EXPECT_EQ(*disks, (std::vector<Disk>{{"/dev/sdb", "", 0, true}}));
  }
  {
    // A failed listing ends the call with an error, so no findmnt step is scripted. This differs
    // from a failed findmnt, after which the disks are still returned.
    ScriptedRunner runner({{kListDisks, commandFailed(kListDisks)}});
    auto disks = ListDisks(runner);
    ASSERT_FALSE(disks.ok());
    EXPECT_EQ(disks.error().message(), std::string("lsblk: ") + kListDisks + ": exit status 1: something went wrong");
  }
  {
    // The parser takes the root disk's name as an argument, so findmnt is asked before the listing
    // is parsed, and the script holds both commands although parsing fails.
    ScriptedRunner runner({{kListDisks, oneDisk(R"("size": -4096)")}, {kFindRoot, std::string("overlay\n")}});
    auto disks = ListDisks(runner);
    ASSERT_FALSE(disks.ok());
    EXPECT_EQ(disks.error().message(), R"(parse lsblk output: unsupported lsblk JSON scalar "-4096")");
  }
}

TEST(IsProtectedLabel, TrimmedAndUpperCased) {
  struct Case {
    const char* label;
    bool want;
  };
  // Blanks around the label and its case are ignored, but the rest must match in full: VESSTATE2
  // and VESBOOT-OLD are not protected, and a blank inside the label is not removed.
  for (const Case& c :
       {Case{"VESBOOT", true}, Case{"VESSTATE", true}, Case{"VESSTATE-PENDING", true}, Case{" vesstate ", true},
        Case{"\tVesBoot\n", true}, Case{"vesstate-pending", true}, Case{"VESSTATE2", false}, Case{"VES STATE", false},
        Case{"VESBOOT-OLD", false}, Case{"", false}, Case{"data", false}}) {
    EXPECT_EQ(IsProtectedLabel(c.label), c.want) << '"' << c.label << '"';
  }
}

TEST(ParsePartitions, CapturedListing) {
  auto parts = ParsePartitions(fixture("lsblk_partitions.json"));
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  // The values stand for device, parent, label, filesystem, mountpoint, size in bytes, browsable
  // and protected, in that order. loop0p1 holds ext4 and would be browsable but for its label,
  // which protects it.
  const std::vector<Partition> want = {
      {"/dev/loop0p1", "/dev/loop0", "VesBoot", "ext4", "", 16777216, false, true},
      // The label stays as reported, blanks and all.
      {"/dev/loop0p2", "/dev/loop0", " vesstate", "ext4", "", 25165824, false, true},
      {"/dev/loop0p3", "/dev/loop0", "", "swap", "", 24100352, false, false},
      {"/dev/loop1p1", "/dev/loop1", "VESSTATE2", "ext2", "/run/media/my data", 16777216, true, false},
      {"/dev/loop1p2", "/dev/loop1", "VESSTATE-PENDING", "ext4", "", 16777216, false, true},
      {"/dev/loop1p3", "/dev/loop1", "", "", "", 15711744, false, false},
  };
  EXPECT_EQ(*parts, want);
  EXPECT_EQ(core::json::encode((*parts)[3].toJSON()),
            R"({"device":"/dev/loop1p1","parent":"/dev/loop1","label":"VESSTATE2","filesystem":"ext2",)"
            R"("mountpoint":"/run/media/my data","size_bytes":16777216,"browsable":true,"protected":false})");
  // A partition that is not mounted has no mountpoint key at all, rather than an empty one.
  EXPECT_EQ(core::json::encode((*parts)[0].toJSON()),
            R"({"device":"/dev/loop0p1","parent":"/dev/loop0","label":"VesBoot","filesystem":"ext4",)"
            R"("size_bytes":16777216,"browsable":false,"protected":true})");
}

TEST(ParsePartitions, BrowsableFilesystems) {
  struct Case {
    const char* fstype;
    const char* label;
    const char* filesystem;
    bool browsable, isProtected;
  };
  // Browsable needs both a known file system and a label that is not protected: ext4 is browsable
  // without a label but not as VESSTATE. The type is lowered before it is compared and reported,
  // so EXT4 counts as ext4, while the label is returned as given.
  for (const Case& c : {Case{"EXT4", "", "ext4", true, false}, Case{"Vfat", "USB", "vfat", true, false},
                        Case{"fat", "", "fat", true, false}, Case{"exfat", "", "exfat", true, false},
                        Case{"ntfs", "", "ntfs", true, false}, Case{"ntfs3", "", "ntfs3", true, false},
                        Case{"xfs", "", "xfs", true, false}, Case{"btrfs", "", "btrfs", true, false},
                        Case{"ext3", "", "ext3", true, false}, Case{"ext4", "VESSTATE", "ext4", false, true},
                        Case{"vfat", " vesboot ", "vfat", false, true}, Case{"swap", "", "swap", false, false},
                        Case{"", "", "", false, false}, Case{"zfs_member", "", "zfs_member", false, false},
                        Case{"crypto_LUKS", "", "crypto_luks", false, false}}) {
    // Doubled braces are fmt's way to write literal ones; the two single pairs take the type and
    // the label. Both go in unescaped, so the table must not use quotes or backslashes in them.
    std::string json = fmt::format(
        R"({{"blockdevices": [{{"name": "/dev/sdc1", "pkname": "/dev/sdc", "type": "part", "fstype": "{}", "label": "{}"}}]}})",
        c.fstype, c.label);
    auto parts = ParsePartitions(json);
    ASSERT_TRUE(parts.ok()) << json << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    const Partition& p = (*parts)[0];
    EXPECT_EQ(p.Filesystem, c.filesystem) << c.fstype;
    EXPECT_EQ(p.Browsable, c.browsable) << c.fstype << " " << c.label;
    EXPECT_EQ(p.Protected, c.isProtected) << c.fstype << " " << c.label;
    EXPECT_EQ(p.Label, c.label);
  }
}

TEST(ParsePartitions, StringsSizesAndErrors) {
  // The entry of type disk is left out of the result. Sizes may be strings here too, and a null
  // size reads as 0.
  auto parts = ParsePartitions(R"({"blockdevices": [
      {"name": "/dev/sdc", "type": "disk", "size": "1000"},
      {"name": "/dev/sdc1", "pkname": "/dev/sdc", "type": "part", "size": "512", "mountpoint": "/mnt"},
      {"name": "/dev/sdc2", "pkname": "/dev/sdc", "type": "part", "size": null}]})");
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(*parts, (std::vector<Partition>{{"/dev/sdc1", "/dev/sdc", "", "", "/mnt", 512, false, false},
                                            {"/dev/sdc2", "/dev/sdc", "", "", "", 0, false, false}}));

  // As with disks, one bare negative size fails the whole listing, but the message has the prefix
  // of the partition parser.
  auto bad = ParsePartitions(R"({"blockdevices": [{"name": "/dev/sdc1", "type": "part", "size": -1}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(parse partitions: unsupported lsblk JSON scalar "-1")");
  // Empty output is not valid JSON and gives an error, unlike an empty list of devices.
  auto garbage = ParsePartitions("");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().message().starts_with("parse partitions: ")) << garbage.error().message();
}

TEST(ListPartitions, RunsLsblk) {
  {
    ScriptedRunner runner({{kListPartitions, fixture("lsblk_partitions.json")}});
    auto parts = ListPartitions(runner);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->size(), 6u);
  }
  {
    ScriptedRunner runner({{kListPartitions, commandFailed(kListPartitions)}});
    auto parts = ListPartitions(runner);
    ASSERT_FALSE(parts.ok());
    // This prefix differs from the plain "lsblk: " of ListDisks and BootDiskDevice, so the message
    // tells which listing failed.
    EXPECT_EQ(parts.error().message(),
              std::string("lsblk partitions: ") + kListPartitions + ": exit status 1: something went wrong");
  }
}

TEST(BootDiskDevice, ParentOfTheFirstProtectedPartition) {
  struct Case {
    std::string name;
    // Either the command's output or its failure, so that one table covers both.
    core::Result<std::string> output;
    std::string want, wantError;
  };
  // The first match in the order of the output wins, whichever of the protected labels it has: sdb
  // is returned because its VESSTATE entry precedes the VESBOOT one on sda. In the last case the
  // type false is an accepted scalar, read as 0, so the error is about the label 0.5.
  const std::vector<Case> cases = {
      // loop0 (VesBoot) comes before loop1 (VESSTATE-PENDING).
      {"captured", fixture("lsblk_bootdisk.json"), "loop0", ""},
      {"order decides", std::string(R"({"blockdevices": [
           {"name": "sdb1", "pkname": "sdb", "label": "VESSTATE", "type": "part"},
           {"name": "sda1", "pkname": "sda", "label": "VESBOOT", "type": "part"}]})"),
       "sdb", ""},
      {"only partitions count, and only with a parent", std::string(R"({"blockdevices": [
           {"name": "sdc", "pkname": null, "label": "VESBOOT", "type": "disk"},
           {"name": "sdd1", "pkname": "", "label": "VESBOOT", "type": "part"},
           {"name": "sde1", "pkname": "sde", "label": "vesstate ", "type": "part"}]})"),
       "sde", ""},
      {"none",
       std::string(R"({"blockdevices": [{"name": "sda1", "pkname": "sda", "label": "VESSTATE2", "type": "part"}]})"),
       "", "no VESBOOT/VESSTATE partition found"},
      {"lsblk fails", commandFailed(kListBootDisk), "",
       std::string("lsblk: ") + kListBootDisk + ": exit status 1: something went wrong"},
      {"undecodable", std::string(R"({"blockdevices": [{"name": "sda1", "type": false, "label": 0.5}]})"), "",
       R"(parse lsblk output: unsupported lsblk JSON scalar "0.5")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner({{kListBootDisk, c.output}});
    auto disk = BootDiskDevice(runner);
    // An empty wantError marks a case that has to succeed.
    if (c.wantError.empty()) {
      ASSERT_TRUE(disk.ok()) << disk.error().message();
      EXPECT_EQ(*disk, c.want);
    } else {
      ASSERT_FALSE(disk.ok());
      EXPECT_EQ(disk.error().message(), c.wantError);
    }
  }
}

// The real programs accept the arguments given and print what the parsers
// read, on whatever devices this machine has.
TEST(RealCommands, ListingsOfThisMachine) {
  // Runs real commands, so lsblk must be installed. A failing findmnt does no harm, since
  // ListDisks then goes on without a root disk.
  cmdrunner::Exec exec;
  auto parts = ListPartitions(exec);
  EXPECT_TRUE(parts.ok()) << parts.error().message();
  auto boot = BootDiskDevice(exec);
  // A machine need not have such a partition, so this one error is accepted; a failed command or
  // output that cannot be parsed still fails the test.
  if (!boot.ok()) {
    EXPECT_EQ(boot.error().message(), "no VESBOOT/VESSTATE partition found");
  }
  auto disks = ListDisks(exec);
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  for (const Disk& d : *disks) EXPECT_TRUE(d.Device.starts_with("/dev/")) << d.Device;
}

}  // namespace
}  // namespace veskarine::discovery
