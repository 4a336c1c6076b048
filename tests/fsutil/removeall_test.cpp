#include "internal/fsutil/removeall.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using veskarine::core::Fd;
using veskarine::fsutil::RemoveAllAt;
using veskarine::fsutil::RemoveAllNoFollow;
using veskarine::testutil::readFileText;
using veskarine::testutil::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveAllNoFollow, RemovesTreesFilesAndLinks) {
  TempDir tmp{"removeall"};
  // A tree with every kind of entry, including directories without any
  // permission (root walks them anyway) and a link to a file outside.
  const std::string tree = tmp / "tree";
  fs::create_directories(tree + "/a/b/c");
  fs::create_directories(tree + "/empty");
  writeFile(tree + "/a/file", "x");
  writeFile(tree + "/a/b/c/deep", "y");
  writeFile(tmp / "outside", "keep");
  fs::create_symlink(tmp / "outside", tree + "/a/link");
  fs::create_symlink("missing-target", tree + "/dangling");
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0), 0);

  // A single file and a link to a directory, given as the path itself.
  writeFile(tmp / "single", "z");
  fs::create_directories(tmp / "target/sub");
  writeFile(tmp / "target/sub/f", "keep");
  fs::create_symlink(tmp / "target", tmp / "dirlink");

  for (const std::string& path : {tree, tmp / "single", tmp / "dirlink", tmp / "absent", tmp / "absent/below"}) {
    SCOPED_TRACE(path);
    auto res = RemoveAllNoFollow(path);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_FALSE(exists(path));
  }
  EXPECT_EQ(readFileText(tmp / "outside"), "keep");
  EXPECT_EQ(readFileText(tmp / "target/sub/f"), "keep");
}

TEST(RemoveAllNoFollow, LinkToDirectoryInsideTreeIsNotFollowed) {
  TempDir tmp{"removeall"};
  const std::string tree = tmp / "runtime";
  fs::create_directories(tree + "/sub");
  fs::create_directories(tmp / "victim/inner");
  writeFile(tmp / "victim/inner/data", "precious");
  // Links to the victim at two depths, and one with a trailing path the
  // walk could be tricked into (a link named like a directory).
  fs::create_symlink(tmp / "victim", tree + "/escape");
  fs::create_symlink(tmp / "victim/inner", tree + "/sub/escape2");
  fs::create_symlink("../../victim", tree + "/sub/relative");

  auto res = RemoveAllNoFollow(tree + "/");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(readFileText(tmp / "victim/inner/data"), "precious");
}

// Deeper than the walk keeps directories open, and with paths longer than
// PATH_MAX: built and checked relative to descriptors.
TEST(RemoveAllNoFollow, TreeDeeperThanPathMax) {
  TempDir tmp{"removeall"};
  const std::string tree = tmp / "deep";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  const std::string name(200, 'd');
  Fd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  for (int depth = 0; depth < 120; ++depth) {  // 24000 bytes of path
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    ASSERT_GE(Fd(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).get(), 0);
    dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
  }
  dir.reset();

  auto res = RemoveAllNoFollow(tree);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(exists(tree));
}

TEST(RemoveAllNoFollow, RefusesRootAndDots) {
  for (const char* path : {"/", ".", "..", "/tmp/..", ""}) {
    SCOPED_TRACE(path);
    auto res = RemoveAllNoFollow(path);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(veskarine::core::errnoOf(res.error()), EINVAL);
  }
}

// An entry of a directory the caller holds open: the tree goes wherever
// the directory has been moved meanwhile, and a name that is more than one
// entry is refused.
TEST(RemoveAllAt, RemovesAnEntryOfAnOpenDirectory) {
  TempDir tmp{"removeall"};
  fs::create_directories(tmp / "holder/tree/sub");
  writeFile(tmp / "holder/tree/sub/f", "x");
  fs::create_directories(tmp / "victim/tree");
  writeFile(tmp / "victim/tree/keep", "precious");
  Fd holder(::open((tmp / "holder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int fd = holder.get();
  ASSERT_GE(fd, 0);
  // The holder swapped for a link to the victim after it was opened.
  fs::rename(tmp / "holder", tmp / "moved");
  fs::create_directory_symlink(tmp / "victim", tmp / "holder");

  auto res = RemoveAllAt(fd, "tree", tmp / "holder/tree");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(exists(tmp / "moved/tree"));
  EXPECT_EQ(readFileText(tmp / "victim/tree/keep"), "precious");
  EXPECT_TRUE(RemoveAllAt(fd, "tree", tmp / "holder/tree").ok()) << "already gone";
  for (const char* name : {"", ".", "..", "a/b", "../victim"}) {
    SCOPED_TRACE(name);
    auto refused = RemoveAllAt(fd, name, tmp / ("holder/" + std::string(name)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(veskarine::core::errnoOf(refused.error()), EINVAL);
  }
  holder.reset();
  EXPECT_EQ(readFileText(tmp / "victim/tree/keep"), "precious");
}

class RemoveAllMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (const auto& why = veskarine::testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A tmpfs and a bind mount of a directory on the same file system (same
// device number, another mount) below the tree: neither is entered, and
// the removal fails on the mount point.
TEST_F(RemoveAllMounts, MountBelowIsNotEntered) {
  struct Case {
    const char* name;
    bool bind;
  };
  for (const Case& c : {Case{"tmpfs", false}, Case{"bind", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"removeall"};
    const std::string tree = tmp / "runtime";
    const std::string mnt = tree + "/volume/mnt";
    fs::create_directories(mnt);
    fs::create_directories(tmp / "source");
    if (c.bind) {
      ASSERT_EQ(::mount((tmp / "source").c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    }
    writeFile(mnt + "/data", "precious");

    auto res = RemoveAllNoFollow(tree);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "unlinkat " + mnt + ": device or resource busy");
    EXPECT_EQ(readFileText(mnt + "/data"), "precious");

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0);
    if (c.bind) {
      EXPECT_EQ(readFileText(tmp / "source/data"), "precious");
    }
    auto again = RemoveAllNoFollow(tree);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(exists(tree));
  }
}

TEST_F(RemoveAllMounts, PathThatIsAMountPointIsNotEmptied) {
  TempDir tmp{"removeall"};
  const std::string tree = tmp / "runtime";
  fs::create_directories(tree);
  ASSERT_EQ(::mount("tmpfs", tree.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  writeFile(tree + "/data", "precious");

  auto res = RemoveAllNoFollow(tree);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(veskarine::core::errnoOf(res.error()), EBUSY);
  EXPECT_EQ(readFileText(tree + "/data"), "precious");
  ASSERT_EQ(::umount2(tree.c_str(), 0), 0);
}

}  // namespace
