// The vespack binary: exit statuses, output lines, help, one-line failures.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/testutil/run.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/vespack/fixture.hpp"

namespace veskarine::vespack {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs the built binary, whose path the build must supply as VESPACK_BINARY. The tests pass names
// such as pkg or k.pem relative to tmp and look at the same files through tmp, so they depend on
// the program running there.
testutil::RunResult vespack(const testutil::TempDir& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), VESPACK_BINARY);
  return testutil::runProgram(tmp.path(), std::move(args));
}

// Runs the commands in the order a user would, each on files left by the ones before: the key from
// keygen and the package from build go to sign, and inspect reads the package last. The digest
// printed by build has to reappear in the output of both sign and inspect, so signing must leave
// it unchanged.
TEST(Cli, KeygenBuildSignInspect) {
  testutil::TempDir tmp("vespack-cli");
  testing::makeTree(tmp / "pkg");

  auto key = vespack(tmp, {"keygen", "-o", "k.pem"});
  EXPECT_EQ(key.status, 0) << key.err;
  // MatchesRegex has to match the whole text, so this also rules out extra lines on standard
  // output.
  EXPECT_THAT(key.out, MatchesRegex("[0-9a-f]{64}\n"));

  auto build = vespack(tmp, {"build", "pkg", "-o", "p.pkg"});
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_THAT(build.out, MatchesRegex("digest [0-9a-f]{64}\n"));
  // "digest " takes 7 characters, and the 64 hex digits of the SHA-256 follow it.
  const std::string digest = build.out.substr(7, 64);

  // The key is given here in the joined form, --key=k.pem; the usage cases further down pass it as
  // a separate argument.
  auto sign = vespack(tmp, {"sign", "p.pkg", "--key=k.pem"});
  EXPECT_EQ(sign.status, 0) << sign.err;
  EXPECT_THAT(sign.out, MatchesRegex("digest " + digest + "\nsignature [0-9a-f]{128}\n"));
  EXPECT_EQ(sign.err, "");

  auto inspect = vespack(tmp, {"inspect", "p.pkg"});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  // Entries are sorted, so bin/ opens the listing. The manifest's fields follow the listing, and
  // the leading newline in the next check ties them to the start of a line.
  EXPECT_THAT(inspect.out, StartsWith("dir       0755          0 bin/\n"));
  EXPECT_THAT(inspect.out,
              HasSubstr("\nid com.example.minion.hello\nversion 1.2.3\nname Hello\ndigest " + digest + "\n"));
}

// vespack's help lists every command; each command's help shows its usage,
// options and an example; --version prints one line.
TEST(Cli, HelpOfVespackAndOfEveryCommandAndVersion) {
  testutil::TempDir tmp("vespack-cli");
  const std::vector<std::string> commands = {"keygen", "build", "sign", "inspect"};
  // The three spellings must give the same general help, on standard output and with status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = vespack(tmp, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Usage: vespack COMMAND [ARGS]\n"));
    for (const std::string& c : commands) EXPECT_THAT(r.out, HasSubstr("\n  " + c + " "));
    EXPECT_THAT(r.out, HasSubstr("\n  --version "));
  }

  struct Case {
    std::string command;
    std::string usage;
    std::string option;  // a line of its options
  };
  // The option text includes its two leading spaces and a trailing one, so it matches a line of
  // the option table and not a mention elsewhere in the help.
  const Case cases[] = {
      {"keygen", "vespack keygen -o KEYFILE", "  -o, --output KEYFILE "},
      {"build", "vespack build DIR -o PKG", "  -o, --output PKG "},
      {"sign", "vespack sign PKG --key KEYFILE", "  --key KEYFILE "},
      {"inspect", "vespack inspect PKG", "  -h, --help "},
  };
  for (const Case& c : cases) {
    // The last form shows that --help wins over everything else on the line: inspect and sign do
    // not know -o, and still print their help with status 0.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {c.command, "--help"}, {c.command, "-h"}, {"help", c.command}, {c.command, "x", "-o", "y", "--help"}}) {
      SCOPED_TRACE(core::join(args, " "));
      auto r = vespack(tmp, args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, StartsWith("Usage: " + c.usage + "\n\n"));
      EXPECT_THAT(r.out, HasSubstr("\nOptions:\n"));
      EXPECT_THAT(r.out, HasSubstr("\n" + c.option));
      EXPECT_THAT(r.out, HasSubstr("\nExample:\n  $ vespack " + c.command + " "));
    }
  }
  EXPECT_EQ(testutil::readFileText(tmp / "y"), "");  // help did nothing else

  // "help --all", the manual page's text: every command with its options
  // and example.
  auto all = vespack(tmp, {"help", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_THAT(all.out, StartsWith("Usage: vespack COMMAND [ARGS]\n"));
  for (const Case& c : cases) {
    EXPECT_THAT(all.out, HasSubstr("\n  " + c.usage + "\n")) << c.command;
    EXPECT_THAT(all.out, HasSubstr("\n  $ vespack " + c.command + " ")) << c.command;
    // The row for inspect names only the help option, so this check is for the commands that have
    // options of their own. The option text already begins with two spaces, so in this layout it
    // is expected nine columns in.
    if (c.command != "inspect") {
      EXPECT_THAT(all.out, HasSubstr("\n       " + c.option)) << c.command;
    }
  }

  auto v = vespack(tmp, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  // The version number is spelled out here and has to change together with the program's. The
  // commit may be any text without spaces or parentheses.
  EXPECT_THAT(v.out, MatchesRegex("vespack 1\\.337 \\(commit [^ ()]+\\)\n"));
}

// Status 2 means the command line was wrong and adds a second line pointing to the help that
// explains it; status 1 means the work itself failed and prints the message alone. In both cases
// standard output stays empty, so a script never takes an error for a result.
TEST(Cli, UsageErrorsExitTwoAndFailuresExitOneWithOneLine) {
  testutil::TempDir tmp("vespack-cli");
  testing::makeTree(tmp / "pkg");
  // One file serves several failures: keygen must not overwrite it, inspect finds no gzip data in
  // it, and sign finds no key in it.
  testing::writeFile(tmp / "exists.pem", "keep me");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the problem's line
    std::string see;  // the help that explains a usage error: "" for vespack's, else the command's
  };
  // Some rows also fix which problem is reported first. "sign p.pkg -o x" lacks a key too, but the
  // unknown option is named; with exists.pem as both package and key, sign complains about the
  // key. "-o a --output b" counts as the same option given twice.
  const std::vector<Case> cases = {
      // No command, or none known.
      {{}, 2, "vespack: no command given", ""},
      {{"frobnicate"}, 2, "vespack: unknown command \"frobnicate\"", ""},
      {{"--frobnicate"}, 2, "vespack: unknown option --frobnicate", ""},
      {{"help", "frobnicate"}, 2, "vespack: unknown command \"frobnicate\"", ""},
      // Missing arguments and values.
      {{"build", "pkg"}, 2, "vespack: build wants -o PKG", "build"},
      {{"build", "-o", "p.pkg"}, 2, "vespack: build wants one DIR", "build"},
      {{"build", "pkg", "-o"}, 2, "vespack: option -o needs a value", "build"},
      {{"build", "pkg", "--output="}, 2, "vespack: option --output needs a non-empty value", "build"},
      {{"build", "pkg", "-o", "a", "--output", "b"}, 2, "vespack: option --output given twice", "build"},
      {{"keygen"}, 2, "vespack: keygen wants -o KEYFILE", "keygen"},
      {{"keygen", "extra", "-o", "k.pem"}, 2, "vespack: keygen takes no arguments besides -o KEYFILE", "keygen"},
      {{"sign", "p.pkg"}, 2, "vespack: sign wants --key KEYFILE", "sign"},
      {{"sign", "--key", "k.pem"}, 2, "vespack: sign wants one PKG", "sign"},
      {{"inspect"}, 2, "vespack: inspect wants one PKG", "inspect"},
      // Unknown options, for every command.
      {{"keygen", "-k", "x"}, 2, "vespack: unknown option -k", "keygen"},
      {{"build", "pkg", "-o", "p.pkg", "--key", "k"}, 2, "vespack: unknown option --key", "build"},
      {{"sign", "p.pkg", "-o", "x"}, 2, "vespack: unknown option -o", "sign"},
      {{"inspect", "p.pkg", "--verbose"}, 2, "vespack: unknown option --verbose", "inspect"},
      {{"build", "--version"}, 2, "vespack: unknown option --version", "build"},
      // Failures: the message once.
      {{"keygen", "-o", "exists.pem"}, 1, "vespack: exists.pem already exists; not replacing it", ""},
      {{"build", "nothere", "-o", "p.pkg"}, 1, "vespack: stat nothere: no such file or directory", ""},
      {{"inspect", "exists.pem"}, 1, "vespack: read package exists.pem: gzip: invalid header", ""},
      {{"sign", "exists.pem", "--key", "exists.pem"},
       1,
       "vespack: read key exists.pem: not an unencrypted PEM private key",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::join(c.args, " "));
    auto r = vespack(tmp, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err + "\n");
    } else {
      // For example, see = "build" gives "see 'vespack build --help'", and an empty see gives "see
      // 'vespack --help'".
      EXPECT_EQ(r.err, c.err + "\nsee 'vespack " + (c.see.empty() ? "" : c.see + " ") + "--help'\n");
    }
  }
  // Checked once after all the cases, so it covers the refused keygen as well as the commands that
  // only read the file.
  EXPECT_EQ(testutil::readFileText(tmp / "exists.pem"), "keep me");
}

}  // namespace
}  // namespace veskarine::vespack
