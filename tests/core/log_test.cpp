/*
 * Checks the log lines down to the byte: the time stamp, the level word, the closing newline and
 * the journal form with its priority. Most tests install a sink that collects lines in memory,
 * then split each line into prefix and body; one writes to the real standard error through a pipe.
 * The sink, the TZ variable and standard error belong to the whole process, so each test that
 * changes one has to put it back.
 */
#include "internal/core/log.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "internal/core/fd.hpp"

namespace veskarine::core {
namespace {

// Collects lines for as long as it lives. The sink keeps a pointer to this object, so the
// destructor has to remove it before the members go away.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      // Taken both here and in lines(), so a line logged from another thread cannot collide with a
      // copy being made.
      std::lock_guard lock(mu_);
      // Copies the text, because the sink is handed only a view of it.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Ends with the blank after the seconds, so the match suffix is exactly the message body. The six
// groups run from year to second.
const std::regex kPrefix(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");

// A newline is added only when the message lacks one, so no line ends in two. 2.25 is exact in
// binary, and the tie rounds to the even digit, giving 2.2.
TEST(Log, LineFormat) {
  LogCapture capture;
  logLine("hello world");
  logLine("already terminated\n");
  logLine("");
  logf("{} of {}: {:.1f}", 3, "four", 2.25);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string bodies[] = {"hello world\n", "already terminated\n", "\n", "3 of four: 2.2\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kPrefix)) << lines[i];
    EXPECT_EQ(m.suffix().str(), bodies[i]);
  }
}

TEST(Log, PrefixIsLocalTime) {
  // A fixed zone five hours east of UTC (POSIX writes the offset inverted).
  const char* oldTZ = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = oldTZ != nullptr ? oldTZ : "";
  setenv("TZ", "XYZ-5", 1);
  tzset();

  LogCapture capture;
  // The log's own clock: time() may read a coarser clock that lags it by
  // a tick, which puts a line stamped at a second's start "after" it.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::time_t before = now();
  logLine("x");
  const std::time_t after = now();

  // Restored ahead of the assertions below, because a failing ASSERT leaves the function and later
  // tests would inherit the zone.
  if (oldTZ != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, kPrefix)) << lines[0];
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm takes the fields as UTC although they are local time five hours ahead, so 18000 seconds
  // come off: a stamp of 05:00:00 means 00:00:00 UTC.
  const std::time_t logged = timegm(&tm) - 5 * 3600;
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

// Lines written by many threads to the real standard error arrive whole.
TEST(Log, ConcurrentLinesToStandardErrorStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  // Keeps the real standard error reachable while descriptor 2 points at the pipe.
  Fd savedErr(dup(STDERR_FILENO));
  ASSERT_GE(savedErr.get(), 0);
  ASSERT_EQ(dup2(writeEnd.get(), STDERR_FILENO), STDERR_FILENO);
  // From here descriptor 2 is the only write end, so the reader can reach end of file once it is
  // replaced.
  writeEnd.reset();

  std::string captured;
  // Has to drain the pipe while the writers run: 1600 lines of over 300 bytes are far more than a
  // pipe normally buffers, and the writers would block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(readEnd.get(), buf, sizeof buf)) > 0) captured.append(buf, static_cast<std::size_t>(n));
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'p');
  {
    // The jthreads join at the end of this scope, so all lines are written before standard error
    // is switched back.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, payload);
      });
    }
  }
  dup2(savedErr.get(), STDERR_FILENO);  // closes the last write end: the reader sees EOF
  savedErr.reset();
  reader.join();
  readEnd.reset();

  // Matches one whole line with exactly 300 payload characters, so two interleaved lines cannot
  // pass.
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ p{300})");
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = captured.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = captured.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  // The text must end right after a newline, with no partial line left over.
  EXPECT_EQ(start, captured.size());
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// The level word, and the time stamp only where the journal does not add
// its own; under the journal a leveled line starts with its priority.
TEST(Log, FormatByStyleAndLevel) {
  const char* oldTZ = std::getenv("TZ");
  const std::string saved = oldTZ != nullptr ? oldTZ : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  // The 0.9 seconds are cut off and not rounded, so the stamp shows 07 and not 08.
  const timespec at{.tv_sec = 1797947107, .tv_nsec = 900'000'000};  // 2026-12-22 13:45:07 UTC
  struct Case {
    LogStyle style;
    std::optional<LogLevel> level;
    std::string_view message;
    std::string want;
  };
  const Case cases[] = {
      {LogStyle::Stamped, std::nullopt, "plain", "2026/12/22 13:45:07 plain\n"},
      {LogStyle::Stamped, LogLevel::Info, "minion dep-1 started", "2026/12/22 13:45:07 info: minion dep-1 started\n"},
      {LogStyle::Stamped, LogLevel::Warning, "w\n", "2026/12/22 13:45:07 warning: w\n"},
      {LogStyle::Stamped, LogLevel::Error, "e", "2026/12/22 13:45:07 error: e\n"},
      {LogStyle::Journal, std::nullopt, "plain", "plain\n"},
      {LogStyle::Journal, std::nullopt, "", "\n"},
      {LogStyle::Journal, LogLevel::Info, "minion dep-1 started", "<6>info: minion dep-1 started\n"},
      {LogStyle::Journal, LogLevel::Warning, "w", "<4>warning: w\n"},
      {LogStyle::Journal, LogLevel::Error, "e\n", "<3>error: e\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLogLine(c.style, c.level, c.message, at), c.want) << c.want;
  if (oldTZ != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The level word follows the time stamp, and the arguments are formatted in the same way as for
// logf.
TEST(Log, LeveledLinesThroughTheSink) {
  LogCapture capture;
  logInfo("minion {} started", "dep-1");
  logWarning("w {}", 2);
  logError("e");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string bodies[] = {"info: minion dep-1 started\n", "warning: w 2\n", "error: e\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kPrefix)) << lines[i];
    EXPECT_EQ(m.suffix().str(), bodies[i]);
  }
}

// JOURNAL_STREAM counts only when it names the very file standard error
// is open on: a child that inherited it but writes elsewhere keeps its
// time stamps.
TEST(Log, JournalOnlyWhenTheStreamMatches) {
  char path[] = "/tmp/log-style-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_GE(file.get(), 0);
  ::unlink(path);
  Fd other(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  // The expected form is device, colon, inode, both in decimal. The file is already unlinked, but
  // the open descriptor keeps its inode valid.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_EQ(logStyleFor(mine, file.get()), LogStyle::Journal);
  const std::string wrongInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string wrongDevice = std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
  // One wrong half is enough to reject the value, and so is anything that is not exactly two
  // numbers and a colon, including a blank in front or text behind.
  for (const std::string& value :
       {wrongInode, wrongDevice, std::string(), std::string(":"), mine + "x", std::string(" ") + mine,
        std::to_string(st.st_ino), std::string("-1:") + std::to_string(st.st_ino)}) {
    EXPECT_EQ(logStyleFor(value, file.get()), LogStyle::Stamped) << value;
  }
  EXPECT_EQ(logStyleFor(mine, other.get()), LogStyle::Stamped);
  // A descriptor that cannot be examined falls back to stamped lines.
  EXPECT_EQ(logStyleFor(mine, -1), LogStyle::Stamped);
}

}  // namespace
}  // namespace veskarine::core
