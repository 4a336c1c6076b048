#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/console/console.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: only a broken console ever waits this long.
constexpr auto kWait = 30s;

using testutil::TempDir;

// An existing empty file in dir standing in for a terminal.
std::string terminal(const TempDir& dir, const std::string& name) {
  std::string p = dir / name;
  if (core::Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)).get() < 0) std::abort();
  return p;
}

std::string contents(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

void truncateFile(const std::string& path) {
  fs::resize_file(path, 0);
}

// How many of this process's descriptors refer to path.
int openDescriptorsTo(const std::string& path) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == fs::path(path)) ++n;
  }
  return n;
}

std::string dashboardFor(const State& s) {
  StringWriter w;
  drawDashboard(w, {}, s);
  return w.text;
}

State sample() {
  State s;
  s.Mode = "bootstrap";
  s.Version = "1.0.0";
  s.Hostname = "test-node";
  s.NodeID = "node-1";
  s.Port = 8443;
  s.Minions = {{"files", "running", "EPHEMERAL", "NO STORAGE"}};
  return s;
}

TEST(Console, DrawsTheSameBytesOnBothTerminalsAndClosesThem) {
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = terminal(dir, "tty1");
  paths.ttyS0 = terminal(dir, "ttyS0");
  auto c = New(paths);

  c->Update([](State& s) { s = sample(); });
  ASSERT_TRUE(c->WaitDrawn(kWait));

  const std::string tty1 = contents(paths.tty1);
  EXPECT_EQ(tty1, dashboardFor(sample()));
  EXPECT_EQ(contents(paths.ttyS0), tty1);
  EXPECT_EQ(openDescriptorsTo(paths.tty1), 0);
  EXPECT_EQ(openDescriptorsTo(paths.ttyS0), 0);
}

TEST(Console, OneTerminalMissingTheOtherStillDrawn) {
  TempDir dir{"console-test"};
  for (bool firstMissing : {true, false}) {
    core::HostPaths paths;
    paths.tty1 = firstMissing ? (dir / "absent") : terminal(dir, "tty1");
    paths.ttyS0 = firstMissing ? terminal(dir, "ttyS0") : (dir / "absent");
    auto c = New(paths);
    c->Update([](State& s) { s = sample(); });
    ASSERT_TRUE(c->WaitDrawn(kWait));
    EXPECT_EQ(contents(firstMissing ? paths.ttyS0 : paths.tty1), dashboardFor(sample())) << firstMissing;
    EXPECT_FALSE(fs::exists(dir / "absent"));
  }
}

TEST(Console, NoTerminalNothingHappens) {
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = dir / "no/tty1";
  paths.ttyS0 = dir / "ttyS0";
  auto c = New(paths);
  for (int i = 0; i < 3; ++i) {
    c->Update([&](State& s) { s.Hostname = "h" + std::to_string(i); });
    ASSERT_TRUE(c->WaitDrawn(kWait));
  }
  c->ShowBootProgress(BootProgress{});
  ASSERT_TRUE(c->WaitDrawn(kWait));
  EXPECT_GE(c->DrawCount(), 1u);
  // Terminals are never created.
  EXPECT_FALSE(fs::exists(paths.tty1));
  EXPECT_FALSE(fs::exists(paths.ttyS0));
}

// The outputs are written in order and a failing one ends the piece, so a
// terminal after a broken one misses everything and one before it misses
// nothing.
TEST(Console, WriteErrorEndsThePiece) {
  TempDir dir{"console-test"};
  const std::string file = terminal(dir, "tty");
  for (bool brokenFirst : {true, false}) {
    truncateFile(file);
    core::HostPaths paths;
    paths.tty1 = brokenFirst ? "/dev/full" : file;
    paths.ttyS0 = brokenFirst ? file : "/dev/full";
    auto c = New(paths);
    c->Update([](State& s) { s = sample(); });
    ASSERT_TRUE(c->WaitDrawn(kWait));
    EXPECT_EQ(contents(file), brokenFirst ? "" : dashboardFor(sample())) << brokenFirst;
  }
}

TEST(Outputs, FanOutInOrderAndCloses) {
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = terminal(dir, "a");
  paths.ttyS0 = terminal(dir, "b");
  {
    Outputs out = consoleOutputs(paths);
    ASSERT_EQ(out.size(), 2u);
    out.write("one ");
    out.write("two\n");
    Outputs moved = std::move(out);
    EXPECT_TRUE(out.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
    moved.write("three");
    EXPECT_EQ(openDescriptorsTo(paths.tty1), 1);
  }
  EXPECT_EQ(contents(paths.tty1), "one two\nthree");
  EXPECT_EQ(contents(paths.ttyS0), "one two\nthree");
  EXPECT_EQ(openDescriptorsTo(paths.tty1), 0);
  EXPECT_EQ(openDescriptorsTo(paths.ttyS0), 0);
}

TEST(Console, BootProgressReplacesTheDashboardFromACopy) {
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = terminal(dir, "tty1");
  paths.ttyS0 = dir / "absent";
  auto c = New(paths);
  c->Update([](State& s) { s = sample(); });
  ASSERT_TRUE(c->WaitDrawn(kWait));
  ASSERT_EQ(contents(paths.tty1), dashboardFor(sample()));

  BootProgress boot;
  boot.Steps = {{"Check the boot USB", StepStatus::Active}};
  truncateFile(paths.tty1);
  c->ShowBootProgress(boot);
  boot.Steps[0].Status = StepStatus::Done;  // not shown: the console holds its own copy
  boot.Steps.push_back({"Later", StepStatus::Pending});
  ASSERT_TRUE(c->WaitDrawn(kWait));
  StringWriter want;
  drawBootProgress(want, BootProgress{.Steps = {{"Check the boot USB", StepStatus::Active}}});
  EXPECT_EQ(contents(paths.tty1), want.text);

  // Updates to the model no longer bring the dashboard back.
  truncateFile(paths.tty1);
  c->Update([](State& s) { s.Hostname = "other"; });
  ASSERT_TRUE(c->WaitDrawn(kWait));
  EXPECT_EQ(contents(paths.tty1), want.text);

  truncateFile(paths.tty1);
  c->ShowBootProgress(boot);
  ASSERT_TRUE(c->WaitDrawn(kWait));
  StringWriter latest;
  drawBootProgress(latest, boot);
  EXPECT_EQ(contents(paths.tty1), latest.text);
}

// A named pipe stands in for a terminal that nobody reads: opening it
// blocks the draw task until the test opens the other end. So while the
// test makes its changes no draw can finish, which makes the coalescing
// exact: one draw stuck in progress plus one pending request at most.
TEST(Console, RedrawsCoalesceAndNeverHoldUpCallers) {
  // A second coalesced draw may still be writing into the FIFO when the
  // reader below closes it; the agent ignores SIGPIPE, and so does this
  // test (a terminal never raises it).
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = dir / "tty1";
  paths.ttyS0 = dir / "absent";
  ASSERT_EQ(::mkfifo(paths.tty1.c_str(), 0600), 0);
  auto c = New(paths);

  for (int i = 0; i < 100; ++i) {
    c->Update([i](State& s) { s.Hostname = "host-" + std::to_string(1000 + i); });
  }
  c->requestRedraw();
  // Nothing can be drawn yet; this is not a timing check, it can only be false.
  EXPECT_FALSE(c->WaitDrawn(20ms));
  EXPECT_EQ(c->DrawCount(), 0u);

  const core::Fd tty(::open(paths.tty1.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(tty.get(), 0);
  ASSERT_TRUE(c->WaitDrawn(kWait));
  EXPECT_GE(c->DrawCount(), 1u);
  EXPECT_LE(c->DrawCount(), 2u);

  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = core::readSome(tty.get(), buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t last = data.rfind("\033[2J\033[H");
  ASSERT_NE(last, std::string::npos);
  const std::string screen = data.substr(last);
  EXPECT_NE(screen.find("| Hostname      host-1099 "), std::string::npos) << screen;
}

TEST(Console, ConcurrentUpdatesAllLand) {
  TempDir dir{"console-test"};
  core::HostPaths paths;
  paths.tty1 = terminal(dir, "tty1");
  paths.ttyS0 = dir / "absent";
  auto c = New(paths);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 25; ++i) {
        c->Update([](State& s) { s.Minions.push_back({"m", "running", "EPHEMERAL", "NO STORAGE"}); });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(c->WaitDrawn(kWait));
  // Every draw has the same length here, so the file holds the last one whole.
  EXPECT_NE(contents(paths.tty1).find("| +94 more "), std::string::npos);
}

TEST(PrimaryIPv4, DottedQuadOrWaiting) {
  const std::string ip = primaryIPv4();
  if (ip == kWaitingForDHCP) return;
  in_addr addr{};
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
  const std::uint32_t a = ntohl(addr.s_addr);
  EXPECT_NE(a >> 24, 127u) << ip;
  EXPECT_NE(a >> 16, 0xA9FEu) << ip;
}

}  // namespace
}  // namespace veskarine::console
