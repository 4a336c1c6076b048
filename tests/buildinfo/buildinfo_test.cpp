// The build's version and commit: the values the programs print, and the
// build step that writes them (cmake/buildinfo.cmake) run on scratch trees.
#include "internal/buildinfo/buildinfo.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/run.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::buildinfo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::runProgram;

TEST(BuildInfo, VersionAndCommitOfThisBuild) {
  EXPECT_EQ(Version(), "1.337");
  EXPECT_FALSE(Commit().empty());
  EXPECT_EQ(VersionLine("vespack"), "vespack 1.337 (commit " + std::string(Commit()) + ")");
}

class Script : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"buildinfo"};
  std::string out = tmp / "values.cpp";

  // The build step on `source`, with `fallback` as VESKARINE_COMMIT; the
  // commit the written source returns.
  std::string commitOf(const std::string& source, const std::string& fallback = "") {
    auto r = runProgram(tmp.path(), {VK_CMAKE_COMMAND, "-DOUT=" + out, "-DSOURCE_DIR=" + source, "-DVERSION=1.337",
                                     std::string("-DGIT=") + VK_GIT_EXECUTABLE, "-DFALLBACK_COMMIT=" + fallback, "-P",
                                     VK_BUILDINFO_SCRIPT});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = testutil::readFileText(out);
    EXPECT_THAT(text, HasSubstr("return \"1.337\";"));
    const std::string marker = "Commit() {\n  return \"";
    const auto at = text.find(marker);
    if (at == std::string::npos) return "<none>";
    const auto from = at + marker.size();
    return text.substr(from, text.find('"', from) - from);
  }
  void git(const std::string& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {VK_GIT_EXECUTABLE, "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto r = runProgram(tmp.path(), args, {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Script, OutsideACheckoutTakesTheConfiguredCommitElseUnknown) {
  const std::string tree = tmp / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  EXPECT_EQ(commitOf(tree), "unknown");
  EXPECT_EQ(commitOf(tree, "1234abcd5678"), "1234abcd5678");
  // Whatever it holds, it stays a C++ string literal.
  EXPECT_EQ(commitOf(tree, "a\"b\\c d"), "a_b_c_d");
}

TEST_F(Script, ACheckoutGivesTwelveDigitsAndDirtyWithChangesAndRewritesOnlyOnAChange) {
  if (std::string(VK_GIT_EXECUTABLE).empty()) GTEST_SKIP() << "git was not found when the build was configured";
  const std::string repo = tmp / "repo";
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  git(repo, {"init", "-q"});
  testutil::runProgram(repo, {"sh", "-c", "echo one > file"});
  git(repo, {"add", "file"});
  git(repo, {"commit", "-q", "-m", "one"});

  const std::string clean = commitOf(repo, "ignored-in-a-checkout");
  EXPECT_THAT(clean, MatchesRegex("[0-9a-f]{12}"));

  // Not rewritten when nothing changed, so nothing recompiles.
  const timespec old{1, 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
  EXPECT_EQ(commitOf(repo), clean);
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1);

  // An untracked file is no change; a changed tracked one is.
  testutil::runProgram(repo, {"sh", "-c", "echo new > untracked"});
  EXPECT_EQ(commitOf(repo), clean);
  testutil::runProgram(repo, {"sh", "-c", "echo two > file"});
  EXPECT_EQ(commitOf(repo), clean + "-dirty");
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1);

  git(repo, {"commit", "-q", "-a", "-m", "two"});
  const std::string next = commitOf(repo);
  EXPECT_THAT(next, MatchesRegex("[0-9a-f]{12}"));
  EXPECT_NE(next, clean);

  // A tree inside another checkout is not that checkout's commit.
  const std::string inner = repo + "/inner";
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  EXPECT_EQ(commitOf(inner, "given"), "given");
}

}  // namespace
}  // namespace veskarine::buildinfo
