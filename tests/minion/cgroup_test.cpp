// Cgroups against a stand-in tree of plain directories and files: this
// machine's cgroup v2 has no memory controller, and the host's real tree is
// never written.
#include "internal/minion/cgroup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using veskarine::minion::Cgroup;
using veskarine::minion::CgroupsAvailable;
using veskarine::minion::NewCgroup;
using veskarine::testutil::readFileText;
using veskarine::testutil::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Both words must be in the list; their order and the other controllers do not matter. A missing
// file, as on a host without cgroup v2 at this path, counts as not available.
TEST(CgroupsAvailable, NeedsMemoryAndPidsControllers) {
  struct Case {
    const char* name;
    const char* controllers;  // nullptr: no file
    bool want;
  };
  for (const Case& c : {
           Case{"full list", "cpuset cpu io memory hugetlb pids rdma misc\n", true},
           Case{"exactly both", "memory pids", true},
           Case{"no pids", "cpuset cpu io memory hugetlb rdma misc\n", false},
           Case{"no memory", "cpu pids\n", false},
           Case{"empty", "", false},
           Case{"missing file", nullptr, false},
       }) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the "missing file" case does not see a file from an
    // earlier one.
    TempDir root{"cgroup"};
    if (c.controllers != nullptr) writeFile(root / "cgroup.controllers", c.controllers);
    EXPECT_EQ(CgroupsAvailable(root.path()), c.want);
  }
}

TEST(NewCgroup, WritesLimitsAndDelegation) {
  TempDir root{"cgroup"};
  auto group = NewCgroup(root.path(), "dep-1", 67108864);
  ASSERT_TRUE(group.ok()) << group.error().message();
  EXPECT_EQ(group->Path, root / "veskarine/dep-1");

  struct stat st {};
  ASSERT_EQ(::stat((root / "veskarine").c_str(), &st), 0);
  // The mask 07777 compares the special bits along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(group->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Delegated at the root and in the parent: the kernel refuses to enable
  // a controller in a group whose parent has not handed it down.
  EXPECT_EQ(readFileText(root / "cgroup.subtree_control"), "+memory +pids");
  EXPECT_EQ(readFileText(root / "veskarine/cgroup.subtree_control"), "+memory +pids");
  // The limit is written as plain decimal bytes without a newline.
  EXPECT_EQ(readFileText(group->Path + "/memory.max"), "67108864");
  // The process limit is fixed at 256; the caller chooses just the memory limit.
  EXPECT_EQ(readFileText(group->Path + "/pids.max"), "256");

  ASSERT_TRUE(group->AddProcess(4242).ok());
  EXPECT_EQ(readFileText(group->Path + "/cgroup.procs"), "4242");

  // A second group for the same name reuses the directory and rewrites
  // the limits.
  writeFile(group->Path + "/memory.max", "max");
  // Starting a deployment again with another limit has to replace the old value, here "max", with
  // the new 1 MiB.
  auto again = NewCgroup(root.path(), "dep-1", 1048576);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(readFileText(group->Path + "/memory.max"), "1048576");
}

// Each case blocks one step by putting a directory where a file is to be written, or a file where
// a directory is needed. This works for root too, which permission bits would not stop. The error
// must begin with the name of the blocked step.
TEST(NewCgroup, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& root);
    const char* prefix;
  };
  for (const Case& c : {
           Case{"root subtree_control is a directory",
                [](const std::string& r) { fs::create_directories(r + "/cgroup.subtree_control"); },
                "delegate cgroup controllers: open "},
           Case{"parent is a file", [](const std::string& r) { writeFile(r + "/veskarine", ""); },
                "create cgroup parent: mkdir "},
           Case{"subtree_control is a directory",
                [](const std::string& r) { fs::create_directories(r + "/veskarine/cgroup.subtree_control"); },
                "delegate cgroup controllers: open "},
           Case{"group is a file",
                [](const std::string& r) {
                  fs::create_directories(r + "/veskarine");
                  writeFile(r + "/veskarine/dep-1", "");
                },
                "create cgroup: mkdir "},
           Case{"memory.max is a directory",
                [](const std::string& r) { fs::create_directories(r + "/veskarine/dep-1/memory.max"); },
                "set memory.max: open "},
           Case{"pids.max is a directory",
                [](const std::string& r) { fs::create_directories(r + "/veskarine/dep-1/pids.max"); },
                "set pids.max: open "},
       }) {
    SCOPED_TRACE(c.name);
    TempDir root{"cgroup"};
    c.prepare(root.path());
    auto group = NewCgroup(root.path(), "dep-1", 1 << 20);
    ASSERT_FALSE(group.ok());
    // rfind from position 0 finds the prefix only at the start, so this tests "begins with"; the
    // path and system error after it are left open.
    EXPECT_EQ(group.error().message().rfind(c.prefix, 0), 0u) << group.error().message();
  }
}

TEST(Cgroup, RemoveTakesOnlyAnEmptyGroup) {
  TempDir root{"cgroup"};
  // Built from a path alone, with nothing on disk yet.
  Cgroup group{root / "veskarine/dep-1"};
  EXPECT_TRUE(group.Remove().ok()) << "a group that does not exist counts as removed";

  fs::create_directories(group.Path);
  // Removal is not recursive: a single file inside is enough to make it fail, and the file stays
  // for the next step to delete.
  writeFile(group.Path + "/leftover", "");
  auto busy = group.Remove();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "remove " + group.Path + ": directory not empty");

  fs::remove(group.Path + "/leftover");
  EXPECT_TRUE(group.Remove().ok());
  EXPECT_FALSE(fs::exists(group.Path));
}

// The whole content must be one decimal number, with white space allowed around it. "max", two
// numbers and an empty file are refused, as is 99999999999999999999, which is above the 64-bit
// limit of 9223372036854775807.
TEST(Cgroup, MemoryCurrentBytes) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    std::int64_t want;
  };
  for (const Case& c : {
           Case{"123456\n", true, 123456},
           Case{"  42 ", true, 42},
           Case{"0", true, 0},
           Case{"max\n", false, 0},
           Case{"12 34", false, 0},
           Case{"", false, 0},
           Case{"99999999999999999999", false, 0},
           Case{nullptr, false, 0},
       }) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    TempDir dir{"cgroup"};
    if (c.content != nullptr) writeFile(dir / "memory.current", c.content);
    // Starts at -1 to show that a failed read sets the result to 0 instead of leaving it alone.
    std::int64_t bytes = -1;
    EXPECT_EQ(Cgroup{dir.path()}.MemoryCurrentBytes(bytes), c.ok);
    EXPECT_EQ(bytes, c.want);
  }
}

// Looks for the line whose key is exactly oom_kill and asks whether its count is above zero.
TEST(Cgroup, OOMKilledFromMemoryEvents) {
  struct Case {
    const char* content;  // nullptr: no file
    bool want;
  };
  for (const Case& c : {
           Case{"low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\noom_group_kill 0\n", true},
           Case{"low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n", false},
           Case{"oom_kill 17", true},
           Case{"oom_group_kill 1\noom_kill 0\n", false},
           // Only the first well-formed oom_kill line counts.
           Case{"oom_kill 1 2\noom_kill 0\noom_kill 5\n", false},
           Case{"oom_kill x\noom_kill 1\n", false},
           Case{"oom 4\n", false},
           Case{"", false},
           Case{nullptr, false},
       }) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    TempDir dir{"cgroup"};
    if (c.content != nullptr) writeFile(dir / "memory.events", c.content);
    EXPECT_EQ(Cgroup{dir.path()}.OOMKilled(), c.want);
  }
}

}  // namespace
