/*
 * Checks a log of output lines that keeps a bounded tail and lets readers follow it. Lines go in
 * through Add; Last returns a snapshot with the number of the next line and the current run, and
 * WaitAfter takes those two values to carry on from there without repeating a line. BeginRun,
 * EndRun and Drop settle when a follow counts as ended. The last test is about the places
 * TryFollow hands out, bounded per log and by a FollowerCount that several logs share.
 */
#include "internal/minion/outputlog.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veskarine::minion {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> texts(const std::vector<OutputLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Line);
  return out;
}

TEST(OutputLog, KeepsTheNewestWithinBothBounds) {
  const struct {
    const char* name;
    std::size_t lines;
    std::size_t bytes;  // of each line
    std::size_t kept;
  } cases[] = {
      {"few", 3, 10, 3},
      {"lines bound", kOutputLogLines + 5, 1, kOutputLogLines},
      {"bytes bound", 100, 32 << 10, kOutputLogBytes / (32 << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLog log;
    for (std::size_t i = 0; i < c.lines; ++i) {
      std::string line(c.bytes, 'x');
      line.replace(0, std::min(line.size(), std::to_string(i).size()), std::to_string(i));
      log.Add(line);
    }
    const OutputLog::Recent r = log.Last();
    ASSERT_EQ(r.lines.size(), c.kept);
    // next counts the lines added, not those kept: after kOutputLogLines + 5 lines it is 5 more
    // than the number held.
    EXPECT_EQ(r.next, c.lines);
    EXPECT_TRUE(r.lines.back().Line.starts_with(std::to_string(c.lines - 1).substr(0, c.bytes)));
    // A follower far behind gets the oldest kept, numbered on from there.
    const OutputLog::Followed f = log.WaitAfter(0, 0, 0ms);
    EXPECT_EQ(f.lines.size(), c.kept);
    EXPECT_EQ(f.next, c.lines);
  }
}

TEST(OutputLog, TailAndFollowingOneRun) {
  OutputLog log;
  log.Add("before");
  log.BeginRun();
  for (const char* l : {"a", "b", "c"}) log.Add(l);
  EXPECT_THAT(texts(log.Last(2).lines), ElementsAre("b", "c"));
  EXPECT_THAT(texts(log.Last(0).lines), ElementsAre());
  // Asking for more than is held gives all of it, and "before" shows that BeginRun keeps earlier
  // lines.
  EXPECT_THAT(texts(log.Last(99).lines), ElementsAre("before", "a", "b", "c"));
  const OutputLog::Recent r = log.Last();
  EXPECT_EQ(r.run, 1u);
  EXPECT_TRUE(r.running);

  // Nothing new: the wait ends at its limit with nothing.
  OutputLog::Followed f = log.WaitAfter(r.next, r.run, 1ms);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(f.ended);
  EXPECT_EQ(f.next, r.next);

  // A line from another thread wakes the follower.
  std::thread writer([&] { log.Add("d"); });
  // Starting at r.next makes the result the same whether "d" is added before or during the wait.
  f = log.WaitAfter(r.next, r.run, 10s);
  writer.join();
  EXPECT_THAT(texts(f.lines), ElementsAre("d"));
  EXPECT_FALSE(f.ended);

  // The end of the run ends the follow, with its last lines.
  log.Add("e");
  log.EndRun();
  f = log.WaitAfter(f.next, r.run, 10s);
  EXPECT_THAT(texts(f.lines), ElementsAre("e"));
  EXPECT_TRUE(f.ended);
  // A new run is not the followed one.
  log.BeginRun();
  EXPECT_TRUE(log.WaitAfter(f.next, r.run, 10s).ended);
  EXPECT_FALSE(log.WaitAfter(f.next, r.run + 1, 0ms).ended);

  log.Drop();
  // Drop is final: it ends the follow of the current run, and a later Add or BeginRun changes
  // nothing.
  EXPECT_TRUE(log.WaitAfter(f.next, r.run + 1, 10s).ended);
  log.Add("after");
  log.BeginRun();
  EXPECT_TRUE(log.Last().lines.empty());
  EXPECT_FALSE(log.Last().running);
}

TEST(OutputLog, FollowersAreBoundedPerLogAndAcrossLogs) {
  auto all = std::make_shared<FollowerCount>();
  std::vector<std::unique_ptr<OutputLog>> logs;
  std::vector<std::shared_ptr<void>> places;
  // The quotient is the number of logs that use up the shared bound; the extra log has all its own
  // places free, so only the shared count can refuse it.
  for (int i = 0; i < kMaxFollowers / kMaxFollowersPerLog + 1; ++i) logs.push_back(std::make_unique<OutputLog>(all));

  for (int i = 0; i < kMaxFollowersPerLog; ++i) places.push_back(logs[0]->TryFollow());
  for (const auto& p : places) EXPECT_NE(p, nullptr);
  EXPECT_EQ(logs[0]->TryFollow(), nullptr) << "one log's bound";
  places.pop_back();
  EXPECT_NE(places.emplace_back(logs[0]->TryFollow()), nullptr) << "a place given back is free again";

  for (std::size_t l = 1; l + 1 < logs.size(); ++l) {
    for (int i = 0; i < kMaxFollowersPerLog; ++i) places.push_back(logs[l]->TryFollow());
  }
  ASSERT_EQ(places.size(), static_cast<std::size_t>(kMaxFollowers));
  for (const auto& p : places) EXPECT_NE(p, nullptr);
  EXPECT_EQ(logs.back()->TryFollow(), nullptr) << "the bound of all logs together";
  places.clear();
  EXPECT_NE(logs.back()->TryFollow(), nullptr);
}

}  // namespace
}  // namespace veskarine::minion
