#include "internal/fsutil/handover.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/error.hpp"
#include "internal/fsutil/beneath.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace veskarine::fsutil;
using veskarine::core::errnoOf;
using veskarine::testutil::TempDir;

namespace {

constexpr uid_t kMinion = 20777;

struct Made {
  const char* rel;
  char kind;  // 'd' directory, 'f' file, 'p' fifo
  mode_t mode;
};

void make(const std::string& root, const Made& m) {
  const std::string p = root + "/" + m.rel;
  if (m.kind == 'd') {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  } else if (m.kind == 'f') {
    std::ofstream(p) << "x";
  } else {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  }
  ASSERT_EQ(::chown(p.c_str(), kMinion, kMinion), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), m.mode), 0) << p;
}

struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
  TempDir tmp{"handover"};
};

// What a minion could leave: writable and set-id files and directories, a
// fifo, links that lead out of the tree; everything inside becomes root's
// without group or other write and without set-id and sticky bits, and
// nothing outside changes.
TEST_F(HandOver, EverythingInsideBecomesTheNewOwnersAndNothingOutside) {
  const std::string root = tmp / "tree";
  const std::string outside = tmp / "outside";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::chown(root.c_str(), kMinion, kMinion), 0);
  std::ofstream(outside) << "o";
  ASSERT_EQ(::chown(outside.c_str(), kMinion, kMinion), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);

  const Made tree[] = {
      {"open", 'd', 0777},    {"open/setgid", 'd', 02777},      {"open/sticky", 'd', 01777}, {"open/file", 'f', 0666},
      {"setuid", 'f', 04777}, {"open/setgid/both", 'f', 06755}, {"private", 'f', 0600},      {"fifo", 'p', 0666},
  };
  for (const Made& m : tree) ASSERT_NO_FATAL_FAILURE(make(root, m));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/open/out").c_str()), 0);
  ASSERT_EQ(::lchown((root + "/open/out").c_str(), kMinion, kMinion), 0);
  ASSERT_EQ(::symlink("..", (root + "/open/up").c_str()), 0);

  auto fd = OpenRoot(root);
  ASSERT_TRUE(fd) << fd.error().message();
  auto r = HandOverTree(fd->get(), 0, 0, 07022);
  ASSERT_TRUE(r) << r.error().message();

  struct Want {
    std::string rel;
    mode_t mode;
  } want[] = {{".", 0755},         {"open", 0755},   {"open/setgid", 0755},      {"open/sticky", 0755},
              {"open/file", 0644}, {"setuid", 0755}, {"open/setgid/both", 0755}, {"private", 0600},
              {"fifo", 0644}};
  for (const Want& w : want) {
    const struct stat st = lstatOf(root + "/" + w.rel);
    EXPECT_EQ(st.st_uid, 0u) << w.rel;
    EXPECT_EQ(st.st_gid, 0u) << w.rel;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
  }
  const struct stat link = lstatOf(root + "/open/out");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_uid, 0u);
  const struct stat out = lstatOf(outside);
  EXPECT_EQ(out.st_uid, kMinion);
  EXPECT_EQ(out.st_mode & 07777, 0666u);
}

// Only the owner changes when nothing is to be cleared; set-id bits of a
// directory, which the kernel keeps on a change of owner, stay too.
TEST_F(HandOver, ClearsOnlyWhatItIsAskedTo) {
  const std::string root = tmp / "kept";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const Made tree[] = {{"media", 'd', 02770}, {"media/song", 'f', 0640}};
  for (const Made& m : tree) ASSERT_NO_FATAL_FAILURE(make(root, m));
  auto fd = OpenRoot(root);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(HandOverTree(fd->get(), 0, 0, 0));
  EXPECT_EQ(lstatOf(root + "/media").st_mode & 07777, 02770u);
  EXPECT_EQ(lstatOf(root + "/media/song").st_mode & 07777, 0640u);
  EXPECT_EQ(lstatOf(root + "/media/song").st_uid, 0u);
}

// A mount below is not entered (its files keep their owner) and a chain
// deeper than the limit is handed over down to the limit; both are
// reported, and the rest of the tree is handed over all the same.
TEST_F(HandOver, NeitherEntersAMountNorGoesDeeperThanTheLimit) {
  if (auto why = veskarine::testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  const std::string root = tmp / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_NO_FATAL_FAILURE(make(root, {"mnt", 'd', 0777}));
  ASSERT_EQ(::mount("handover-test", (root + "/mnt").c_str(), "tmpfs", 0, "mode=0777"), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(make(root, {"mnt/theirs", 'f', 0666}));
  ASSERT_NO_FATAL_FAILURE(make(root, {"zfile", 'f', 0666}));

  auto deep = OpenRoot(root);
  ASSERT_TRUE(deep);
  for (int i = 0; i <= kHandOverMaxDepth + 1; ++i) {
    ASSERT_EQ(::mkdirat(deep->get(), "d", 0777), 0);
    auto next = OpenDirBeneath(deep->get(), "d");
    ASSERT_TRUE(next);
    ASSERT_EQ(::fchown(next->get(), kMinion, kMinion), 0);
    *deep = std::move(*next);
  }

  auto fd = OpenRoot(root);
  ASSERT_TRUE(fd);
  auto r = HandOverTree(fd->get(), 0, 0, 07022);
  const struct stat theirs = lstatOf(root + "/mnt/theirs");
  ::umount2((root + "/mnt").c_str(), MNT_DETACH);
  EXPECT_EQ(theirs.st_uid, kMinion);
  EXPECT_EQ(theirs.st_mode & 07777, 0666u);
  ASSERT_FALSE(r);
  const int err = errnoOf(r.error());
  EXPECT_TRUE(err == EXDEV || err == ELOOP) << r.error().message();
  EXPECT_EQ(lstatOf(root + "/zfile").st_uid, 0u);
  EXPECT_EQ(lstatOf(root + "/zfile").st_mode & 07777, 0644u);

  // The level at the limit is handed over, the one below it is not.
  std::string atLimit = root;
  for (int i = 0; i < kHandOverMaxDepth; ++i) atLimit += "/d";
  EXPECT_EQ(lstatOf(atLimit).st_uid, 0u);
  EXPECT_EQ(lstatOf(atLimit + "/d").st_uid, kMinion);
}

}  // namespace
