/*
 * Starts real child processes through Exec and checks what comes back: the output bytes on
 * success, and on failure an error text made of the command line, the outcome and the trimmed
 * output. The fixture puts a temporary directory first in PATH, so a test can write a small shell
 * script there and run it by bare name. Other cases look at what a child inherits, such as
 * descriptors, environment and signal state. RunAll is driven both with real programs and with a
 * recording runner that starts none.
 */
#include "internal/cmdrunner/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
namespace core = veskarine::core;
using namespace veskarine::cmdrunner;

namespace {

// A temporary directory put in front of $PATH, holding stand-ins for the
// programs a test runs by name.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset PATH gives
    // null, which std::string must not be built from, so it becomes an empty string.
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The stream is a temporary, closed at the end of its statement, so the script is fully written
  // before chmod and before a run; executing a file still open for writing fails with ETXTBSY.
  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  veskarine::testutil::TempDir tmp_{"cmdrunner-test"};
  const std::string dir_ = tmp_.path();
  std::string oldPath_;
  Exec exec_;
};

TEST_F(RunnerTest, FailedCommandNamesCommandStatusAndOutput) {
  script("parted", "echo 'Error: Could not stat device /dev/sdz - No such file or directory.' >&2\nexit 1\n");
  const std::string want =
      "parted -s /dev/sdz: exit status 1: Error: Could not stat device /dev/sdz - No such file or directory.";

  auto run = exec_.Run("parted", {"-s", "/dev/sdz"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), want);
  EXPECT_EQ(exitStatusOf(run.error()), 1);

  auto out = exec_.Output("parted", {"-s", "/dev/sdz"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), want);
}

TEST_F(RunnerTest, CommandWithoutArgumentsHasEmptyArgumentPart) {
  script("noargs", "echo nope\nexit 2\n");
  auto res = exec_.Run("noargs", {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "noargs : exit status 2: nope");
}

TEST_F(RunnerTest, OutputIsTrimmedOnlyInTheErrorText) {
  // The shell's printf turns the escapes into real newlines, and the error drops these and the
  // spaces around "partial output"; the command part keeps backslash and n as typed.
  auto res = exec_.Output("sh", {"-c", "printf '\\n  partial output \\n\\n'; exit 4"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "sh -c printf '\\n  partial output \\n\\n'; exit 4: exit status 4: partial output");

  auto ok = exec_.Output("sh", {"-c", "printf '  x  \\n\\n'"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "  x  \n\n");
}

TEST_F(RunnerTest, ExitStatusStaysAttached) {
  for (int code : {1, 3, 127, 255}) {
    auto res = exec_.Run("sh", {"-c", "exit " + std::to_string(code)});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(exitStatusOf(res.error()), code);
    EXPECT_EQ(res.error().cause()->message(), "exit status " + std::to_string(code));
  }
  // The status is not read from the wording: an error that only looks the same gives -1.
  EXPECT_EQ(exitStatusOf(core::Error("exit status 3")), -1);
}

TEST_F(RunnerTest, ProgramsThatCannotStart) {
  struct Case {
    std::string name;
    std::string want;
    // 0 for a failed $PATH search, which attaches no errno. A name with a slash skips the search
    // and carries the errno of the failed start.
    int errnum;
    bool notFound;
  };
  script("not-executable", "exit 0\n");
  ASSERT_EQ(::chmod((dir_ + "/not-executable").c_str(), 0644), 0);
  const std::string noexec = dir_ + "/not-executable";
  const Case cases[] = {
      {"nosuchprog", "nosuchprog : exec: \"nosuchprog\": executable file not found in $PATH: ", 0, true},
      // Without execute permission a file on $PATH is passed over.
      {"not-executable", "not-executable : exec: \"not-executable\": executable file not found in $PATH: ", 0, true},
      {"/nonexistent/prog", "/nonexistent/prog : fork/exec /nonexistent/prog: no such file or directory: ", ENOENT,
       false},
      {noexec, noexec + " : fork/exec " + noexec + ": permission denied: ", EACCES, false},
  };
  for (const Case& c : cases) {
    auto res = exec_.Output(c.name, {});
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(core::errnoOf(res.error()), c.errnum) << c.name;
    EXPECT_EQ(core::is(res.error(), ErrNotFound), c.notFound) << c.name;
    EXPECT_EQ(exitStatusOf(res.error()), -1) << c.name;
  }
}

TEST_F(RunnerTest, EmptyPathEntryMeansWorkingDirectory) {
  script("here-prog", "echo from here\n");
  const fs::path cwd = fs::current_path();
  // PATH is replaced next, which removes the fixture's own entry: only the empty entry before the
  // colon can still lead to here-prog. The script needs no PATH, as /bin/sh is absolute and echo
  // is built in.
  fs::current_path(dir_);
  ::setenv("PATH", ":/nonexistent", 1);
  auto res = exec_.Output("here-prog", {});
  // Restored before the assertions, since a failed ASSERT returns at once and would leave later
  // tests in dir_.
  fs::current_path(cwd);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(*res, "from here\n");
}

TEST_F(RunnerTest, KilledBySignal) {
  struct Case {
    std::string sig;
    std::string want;
  };
  const Case cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"SEGV", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    // $$ is the pid of the shell Exec started, so that process itself dies by the signal; the
    // death of a child of the shell would reach Exec as a plain exit status.
    const std::string body = "echo before; kill -" + c.sig + " $$";
    auto res = exec_.Run("sh", {"-c", body});
    ASSERT_FALSE(res.ok()) << c.sig;
    // A shell killed by SIGSEGV may dump core; only the start matters.
    EXPECT_THAT(res.error().message(), ::testing::StartsWith("sh -c " + body + ": " + c.want)) << c.sig;
    EXPECT_THAT(res.error().message(), ::testing::EndsWith(": before"));
    EXPECT_EQ(exitStatusOf(res.error()), -1);
  }
}

TEST_F(RunnerTest, OutputKeepsBothStreamsInArrivalOrder) {
  // The order can only hold if both streams share one pipe; with two, the reader could not tell
  // which write came first.
  auto res = exec_.Output("sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(*res, "one\ntwo\nthree\nfour\n");
}

TEST_F(RunnerTest, LargeOutputIsCollectedWhole) {
  // Far more than a Linux pipe holds by default (64 KiB), so the output must be read while the
  // child runs; waiting for the exit first would block both sides for good.
  auto res = exec_.Output("head", {"-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->size(), 1000000u);
}

TEST_F(RunnerTest, ArgumentsArePassedUnchanged) {
  auto res = exec_.Output("printf", {"%s|", "a b", "", "'\"$HOME*", "\n"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(*res, "a b||'\"$HOME*|\n|");
}

TEST_F(RunnerTest, ChildSeesNullInputAndOnlyItsOwnPipe) {
  auto in = exec_.Output("readlink", {"/proc/self/fd/0"});
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(*in, "/dev/null\n");

  // Every descriptor of the shell that refers to the output pipe: only 1
  // and 2 may; a leaked read or write end would show up here.
  auto fds = exec_.Output("sh", {"-c",
                                 "p=$(readlink /proc/$$/fd/1); for f in /proc/$$/fd/*; do "
                                 "[ \"$(readlink $f)\" = \"$p\" ] && echo ${f##*/}; done; echo $p"});
  ASSERT_TRUE(fds.ok()) << fds.error().message();
  // $$ keeps the main shell's pid inside $(...), so p names the runner's pipe, not that of the
  // substitution. The glob is sorted, hence 1 before 2, and the last line proves that p was a
  // pipe.
  EXPECT_THAT(*fds, ::testing::MatchesRegex("1\n2\npipe:\\[[0-9]+\\]\n"));
}

// A descriptor the agent holds without close-on-exec (Asio's listening and
// accepted sockets are opened so) must not reach the program: it would keep
// the port bound after the agent died, or a connection open after the
// agent closed it.
TEST_F(RunnerTest, ChildDoesNotInheritTheAgentsInheritableDescriptors) {
  const core::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));  // no SOCK_CLOEXEC, as Asio does it
  ASSERT_GE(sock.get(), 3);
  // With the flag set, exec itself would close the descriptor and the test would pass without the
  // runner doing anything.
  ASSERT_EQ(::fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);
  auto seen =
      exec_.Output("sh", {"-c", "[ -e /proc/$$/fd/" + std::to_string(sock.get()) + " ] && echo kept || echo closed"});
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(*seen, "closed\n");
}

TEST_F(RunnerTest, EnvironmentAndWorkingDirectoryAreInherited) {
  ::setenv("VESKARINE_RUNNER_TEST", "inherited value", 1);
  auto env = exec_.Output("sh", {"-c", "echo \"$VESKARINE_RUNNER_TEST\""});
  ::unsetenv("VESKARINE_RUNNER_TEST");
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(*env, "inherited value\n");

  auto pwd = exec_.Output("pwd", {});
  ASSERT_TRUE(pwd.ok()) << pwd.error().message();
  EXPECT_EQ(*pwd, fs::current_path().string() + "\n");
}

TEST_F(RunnerTest, ChildDoesNotInheritIgnoredOrBlockedSignals) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t oldMask;
  // A blocked or ignored signal stays so across fork and exec, so without a reset in the child
  // both shells below would outlive their own kill and print "survived".
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  auto oldInt = ::signal(SIGINT, SIG_IGN);

  // Both results are stored and the signal state put back before any assertion, as a failed ASSERT
  // would leave this process with it changed.
  auto interrupted = exec_.Run("sh", {"-c", "kill -INT $$; echo survived"});
  auto terminated = exec_.Run("sh", {"-c", "kill -TERM $$; echo survived"});

  ::signal(SIGINT, oldInt);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().message(), "sh -c kill -INT $$; echo survived: signal: interrupt: ");
  ASSERT_FALSE(terminated.ok());
  EXPECT_EQ(terminated.error().message(), "sh -c kill -TERM $$; echo survived: signal: terminated: ");
}

TEST_F(RunnerTest, RunAllStopsAtTheFirstFailure) {
  const std::string marker = dir_ + "/third-ran";
  auto res = RunAll(exec_, {{"true"}, {"sh", "-c", "echo second failed; exit 7"}, {"touch", marker}});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "sh -c echo second failed; exit 7: exit status 7: second failed");
  EXPECT_EQ(exitStatusOf(res.error()), 7);
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(RunAll(exec_, {{"true"}, {"touch", marker}}).ok());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(RunAll(exec_, {}).ok());
}

// A scripted runner, as the storage code's tests use.
class ScriptedRunner : public Runner {
 public:
  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    auto res = Run(name, args);
    if (!res.ok()) return res.error();
    return std::string();
  }
  // Records the call before deciding its result, so a failing one is in calls too. Only the name
  // "fail" fails, with its first argument as the detail.
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    std::vector<std::string> call{name};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (name == "fail") return core::Error::sentinelf(kFailed, args.empty() ? "" : args.front());
    return core::ok();
  }

  static inline const core::Sentinel kFailed{"scripted failure"};
  std::vector<std::vector<std::string>> calls;
};

TEST(RunAll, ReturnsTheFailingCommandsErrorUnchanged) {
  ScriptedRunner runner;
  auto res = RunAll(runner, {{"mkfs.ext4", "-L", "VESSTATE", "/dev/sdb3"}, {"fail", "second"}, {"mount", "x"}});
  ASSERT_FALSE(res.ok());
  // RunAll adds no command line or status in front, and mount, which stands after the failure, is
  // missing from calls.
  EXPECT_EQ(res.error().message(), "scripted failure: second");
  EXPECT_TRUE(core::is(res.error(), ScriptedRunner::kFailed));
  using Calls = std::vector<std::vector<std::string>>;
  EXPECT_EQ(runner.calls, (Calls{{"mkfs.ext4", "-L", "VESSTATE", "/dev/sdb3"}, {"fail", "second"}}));
}

}  // namespace
