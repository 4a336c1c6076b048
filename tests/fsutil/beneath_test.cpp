/*
 * Checks that OpenBeneath and MkdirAllBeneath, given a descriptor from OpenRoot, cannot be led out
 * of that root by links, dot-dot or absolute paths. Each test builds its own Tree, whose outside
 * directory is a real, reachable target, so a refusal comes from the confinement and not from a
 * missing file.
 */
#include "internal/fsutil/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/error.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace veskarine::fsutil;
using veskarine::core::errnoOf;
using veskarine::testutil::TempDir;

namespace {

// root/ holds a file, a directory, a link inside, a link out, an absolute
// link; outside/secret sits beside it.
struct Tree {
  // Declared before root, whose initialiser uses it; members are initialised in this order.
  TempDir tmp{"beneath"};
  std::string root = tmp / "root";
  Tree() {
    fs::create_directories(root + "/dir");
    fs::create_directories(tmp / "outside");
    std::ofstream(root + "/dir/file") << "in";
    std::ofstream(tmp / "outside/secret") << "out";
    fs::create_directory_symlink("dir", root + "/inlink");
    fs::create_directory_symlink("../outside", root + "/outlink");
    fs::create_directory_symlink(tmp / "outside", root + "/abslink");
  }
};

TEST(OpenBeneath, StaysInsideTheRoot) {
  Tree t;
  auto root = OpenRoot(t.root);
  ASSERT_TRUE(root) << root.error().message();
  // Links::None refuses a link with ELOOP even when it stays inside, as inlink does.
  // Links::Beneath follows inlink but gives EXDEV once resolution leaves the root.
  struct Case {
    const char* rel;
    Links links;
    int wantErrno;  // 0: opens
  } cases[] = {
      {"dir/file", Links::None, 0},
      {"dir/file", Links::Beneath, 0},
      {"inlink/file", Links::Beneath, 0},
      {"inlink/file", Links::None, ELOOP},
      {"outlink/secret", Links::Beneath, EXDEV},
      {"outlink/secret", Links::None, ELOOP},
      {"abslink/secret", Links::Beneath, EXDEV},
      {"../outside/secret", Links::Beneath, EXDEV},
      {"dir/../../outside/secret", Links::None, EXDEV},
      {"/etc/passwd", Links::Beneath, EXDEV},
      {"dir/missing", Links::None, ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root->get(), c.rel, O_RDONLY, {.links = c.links});
    if (c.wantErrno == 0) {
      EXPECT_TRUE(fd) << c.rel << ": " << fd.error().message();
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(errnoOf(fd.error()), c.wantErrno) << c.rel << ": " << fd.error().message();
    }
  }
}

TEST(MkdirAllBeneath, MakesMissingDirectoriesAndNeverEntersALink) {
  Tree t;
  auto root = OpenRoot(t.root);
  ASSERT_TRUE(root);
  auto made = MkdirAllBeneath(root->get(), "dir/a/b", 0750);
  ASSERT_TRUE(made) << made.error().message();
  // Inspects the returned descriptor itself, which must refer to a directory.
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fs::is_directory(t.root + "/dir/a/b"));
  // Again: everything exists already.
  EXPECT_TRUE(MkdirAllBeneath(root->get(), "dir/a/b", 0750));

  // inlink leads to dir, inside the root, and is refused as well: creation enters no link,
  // wherever it points.
  for (const char* rel : {"outlink/x", "abslink/x", "inlink/x", "../outside/x"}) {
    auto r = MkdirAllBeneath(root->get(), rel, 0750);
    EXPECT_FALSE(r) << rel;
  }
  // Three of the paths would have created outside/x and inlink/x would have created dir/x, so a
  // call that failed only after making something is caught too.
  EXPECT_FALSE(fs::exists(t.tmp / "outside/x"));
  EXPECT_FALSE(fs::exists(t.root + "/dir/x"));
}

}  // namespace
