// The vespack binary: exit statuses, output lines, one-line failures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/vespack/fixture.hpp"

extern char** environ;

namespace veskarine::vespack {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct Run {
  int status = -1;
  std::string out, err;
};

Run vespack(const testutil::TempDir& tmp, std::vector<std::string> args) {
  const std::string outFile = tmp / ".stdout", errFile = tmp / ".stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, tmp.path().c_str());
  args.insert(args.begin(), VESPACK_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, VESPACK_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  int ws = 0;
  EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = testutil::readFileText(outFile);
  r.err = testutil::readFileText(errFile);
  ::unlink(outFile.c_str());
  ::unlink(errFile.c_str());
  return r;
}

TEST(Cli, KeygenBuildSignInspect) {
  testutil::TempDir tmp("vespack-cli");
  testing::makeTree(tmp / "pkg");

  auto key = vespack(tmp, {"keygen", "-o", "k.pem"});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_THAT(key.out, MatchesRegex("[0-9a-f]{64}\n"));

  auto build = vespack(tmp, {"build", "pkg", "-o", "p.pkg"});
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_THAT(build.out, MatchesRegex("digest [0-9a-f]{64}\n"));
  const std::string digest = build.out.substr(7, 64);

  auto sign = vespack(tmp, {"sign", "p.pkg", "--key=k.pem"});
  EXPECT_EQ(sign.status, 0) << sign.err;
  EXPECT_THAT(sign.out, MatchesRegex("digest " + digest + "\nsignature [0-9a-f]{128}\n"));
  EXPECT_EQ(sign.err, "");

  auto inspect = vespack(tmp, {"inspect", "p.pkg"});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_THAT(inspect.out, StartsWith("dir       0755          0 bin/\n"));
  EXPECT_THAT(inspect.out,
              HasSubstr("\nid com.example.minion.hello\nversion 1.2.3\nname Hello\ndigest " + digest + "\n"));
}

TEST(Cli, UsageErrorsExitTwoAndFailuresExitOneWithOneLine) {
  testutil::TempDir tmp("vespack-cli");
  testing::makeTree(tmp / "pkg");
  testing::writeFile(tmp / "exists.pem", "keep me");

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"build", "-h"}}) {
    auto r = vespack(tmp, args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_THAT(r.out, StartsWith("usage: vespack COMMAND"));
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const std::vector<Case> cases = {
      {{}, 2, "vespack: no command given"},
      {{"frobnicate"}, 2, "vespack: unknown command \"frobnicate\""},
      {{"build", "pkg"}, 2, "vespack: build wants -o PKG"},
      {{"build", "-o", "p.pkg"}, 2, "vespack: build wants one DIR"},
      {{"build", "pkg", "-o"}, 2, "vespack: option -o needs a value"},
      {{"build", "pkg", "-o", "a", "--output", "b"}, 2, "vespack: option --output given twice"},
      {{"sign", "p.pkg", "-o", "x"}, 2, "vespack: unknown option -o"},
      {{"keygen"}, 2, "vespack: keygen wants -o KEYFILE"},
      {{"inspect"}, 2, "vespack: inspect wants one PKG"},
      {{"keygen", "-o", "exists.pem"}, 1, "vespack: exists.pem already exists; not replacing it"},
      {{"build", "nothere", "-o", "p.pkg"}, 1, "vespack: stat nothere: no such file or directory"},
      {{"inspect", "exists.pem"}, 1, "vespack: read package exists.pem: gzip: invalid header"},
      {{"sign", "exists.pem", "--key", "exists.pem"},
       1,
       "vespack: read key exists.pem: not an unencrypted PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::join(c.args, " "));
    auto r = vespack(tmp, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err + "\n");
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err + "\n"));
    }
  }
  EXPECT_EQ(testutil::readFileText(tmp / "exists.pem"), "keep me");
}

}  // namespace
}  // namespace veskarine::vespack
