#include "internal/audit/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/file.hpp"
#include "internal/core/json.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::audit {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and a path in it where no file exists yet. The members are
// initialised in the order declared, so tmp_ must stay ahead of dir_ and path_, which are derived
// from it.
class AuditLog : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the content is in the file when
  // this returns.
  void writeFile(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string readFile() const { return testutil::readFileText(path_); }
  std::vector<std::string> fileLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The file as the next start-up would load it.
  std::vector<Record> reload(int maxSize = 100000) const {
    // The default maximum is far above what the tests write, so the result shows all that the file
    // holds and not a trimmed tail.
    auto [log, err] = LoadPersistent(maxSize, path_);
    EXPECT_FALSE(err) << err->message();
    return log->Recent(0);
  }

  testutil::TempDir tmp_{"audit-test"};
  const fs::path dir_ = tmp_.fsPath();
  const std::string path_ = tmp_ / "audit.json";
};

// Leaves Time unset, so Record fills in the clock time; the number in Detail identifies the
// record.
Record rec(int n) {
  return Record{.Actor = "ctl", .Action = "test.event", .Detail = std::to_string(n), .Successful = true};
}

std::vector<std::string> details(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.Detail);
  return out;
}

// Both ends are included: range(1, 3) gives "1", "2", "3".
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string lineOf(int n) {
  return core::json::encode(rec(n).toJSON());
}

TEST_F(AuditLog, EmptyOrMissingFileLoadsEmptyWithoutError) {
  // The null pointer stands for a missing file. It needs the cast because a bare nullptr would
  // keep the list from having a single element type.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t\r\n "}) {
    fs::remove(path_);
    if (content) writeFile(content);
    auto [log, err] = LoadPersistent(500, path_);
    EXPECT_FALSE(err) << err->message();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->Recent(0).empty());
  }
}

TEST_F(AuditLog, LoadKeepsNewestRecords) {
  std::string content;
  for (int i = 1; i <= 600; ++i) content += lineOf(i) + "\n";
  writeFile(content);
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err) << err->message();
  // Of 600 lines the last 500 stay, so the first one kept is 600 - 500 + 1 = 101.
  EXPECT_EQ(details(log->Recent(0)), range(101, 600));
}

TEST_F(AuditLog, UnreadableFileGivesEmptyUsableLog) {
  // A directory in place of the file makes the read fail with EISDIR, whichever user runs the
  // test.
  fs::create_directory(path_);
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "read " + path_ + ": read " + path_ + ": is a directory");
  // The error code must remain reachable through the prefixes added to the message.
  EXPECT_EQ(core::errnoOf(*err), EISDIR);
  ASSERT_TRUE(log);
  log->Record(rec(1));
  EXPECT_EQ(details(log->Recent(0)), range(1, 1));
}

TEST_F(AuditLog, OverlongLineFailsLoadButLogRecordsAndWrites) {
  std::string longLine(kMaxLineBytes + 1, 'x');
  // The long line fails the parse, so neither of the valid records around it is loaded.
  writeFile(lineOf(1) + "\n" + longLine + "\n" + lineOf(2) + "\n");
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("parse " + path_ + ": ")) << err->message();
  EXPECT_TRUE(log->Recent(0).empty());

  // New records go after the old content until the first rewrite replaces
  // it with the new records only.
  log->Record(rec(10));
  EXPECT_EQ(fileLines().size(), 4u);
  // Compares with the record in memory and not with lineOf(10), because Record has set its time.
  EXPECT_EQ(fileLines().back(), core::json::encode(log->Recent(0)[0].toJSON()));
  // With record 10 this makes 64 calls, so record 73 triggers the rewrite. Records 1 and 2 and the
  // long line are then gone, and the file loads again.
  for (int i = 11; i <= 73; ++i) log->Record(rec(i));
  EXPECT_EQ(details(reload()), range(10, 73));
}

TEST_F(AuditLog, TornLastLineIsSkippedAndNotGluedToTheNextRecord) {
  writeFile(lineOf(1) + "\n" + lineOf(2) + "\n" + lineOf(3).substr(0, 30));
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(details(log->Recent(0)), range(1, 2));
  // The file ends in the middle of a line. The new record has to start on a line of its own, or it
  // would join the fragment and be skipped with it.
  log->Record(rec(4));
  EXPECT_EQ(details(reload()), (std::vector<std::string>{"1", "2", "4"}));
}

// A rewrite cut short by a crash leaves its temporary file beside the
// log; loading removes it (and only the log's own).
TEST_F(AuditLog, LoadRemovesInterruptedRewrites) {
  writeFile(lineOf(1) + "\n");
  std::ofstream(dir_ / ".audit.json.tmp-987654321") << lineOf(2) << "\n" << lineOf(3).substr(0, 10);
  std::ofstream(dir_ / ".other.json.tmp-1") << "{}";
  // Record 2 is complete in the temporary file but must not be taken from there.
  EXPECT_EQ(details(reload()), range(1, 1));
  EXPECT_FALSE(fs::exists(dir_ / ".audit.json.tmp-987654321"));
  EXPECT_TRUE(fs::exists(dir_ / ".other.json.tmp-1"));
}

TEST_F(AuditLog, ArrayFormIsReadAndRewrittenAsLines) {
  writeFile("[" + lineOf(1) + ",\n" + lineOf(2) + ",\n" + lineOf(3) + "]");
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(details(log->Recent(0)), range(1, 3));

  // Until the first rewrite the new lines follow the array; a restart in
  // between still reads everything.
  for (int i = 4; i <= 66; ++i) log->Record(rec(i));
  // Records 4 to 66 are 63 calls, one short of a rewrite, so the array still opens the file.
  EXPECT_EQ(readFile().front(), '[');
  EXPECT_EQ(details(reload()), range(1, 66));

  // This is the 64th call since loading; the three loaded records do not count towards it.
  log->Record(rec(67));
  std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 67u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = core::json::parse(lines[i]);
    ASSERT_TRUE(v.ok() && v->is_object()) << lines[i];
  }
  EXPECT_EQ(details(reload()), range(1, 67));
}

TEST_F(AuditLog, EveryRecordIsStoredAsGiven) {
  auto log = NewLog(10);
  core::Time before = core::Time::now();
  log->Record(Record{.Actor = "\x1b[1mctl\x1b[0m ",
                     .Action = "a.b\n",
                     .Detail = "bad\tdetail\x1b",
                     .DeployID = " dep\t1 ",
                     .PackageID = "pkg\x1b[0m"});
  core::Time after = core::Time::now();
  auto given = core::parseRFC3339("2020-01-02T03:04:05.678+01:00");
  ASSERT_TRUE(given.ok());
  log->Record(Record{.Time = *given, .Actor = "system", .Action = "x.y", .Successful = true});

  auto got = log->Recent(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Actor, "ctl");
  EXPECT_EQ(got[0].Action, "a.b");
  EXPECT_EQ(got[0].Detail, "bad detail");
  EXPECT_EQ(got[0].DeployID, " dep\t1 ");
  EXPECT_EQ(got[0].PackageID, "pkg\x1b[0m");
  EXPECT_LE(before, got[0].Time);
  EXPECT_LE(got[0].Time, after);
  EXPECT_TRUE(got[0].Time.formatRFC3339Nano().ends_with("Z"));
  EXPECT_EQ(got[1].Time, *given);
  EXPECT_EQ(got[1].Time.formatRFC3339Nano(), "2020-01-02T02:04:05.678Z");
}

TEST_F(AuditLog, RingAndRecent) {
  auto log = NewLog(500);
  for (int i = 1; i <= 501; ++i) log->Record(rec(i));
  struct Case {
    int n;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, range(2, 501)},   {-1, range(2, 501)},  {501, range(2, 501)}, {1000000, range(2, 501)},
      {500, range(2, 501)}, {3, range(499, 501)}, {1, range(501, 501)},
  };
  for (const Case& c : cases) EXPECT_EQ(details(log->Recent(c.n)), c.want) << "n=" << c.n;
}

TEST(Retention, TrafficIsWhatStrangersAndMinionsCauseInAnyNumber) {
  for (const char* action : {"gateway.request", "gateway.request_failed", "gateway.invalid_response", "log_line",
                             "pairing.confirm_failed"}) {
    EXPECT_EQ(RetentionOf(action), Retention::Traffic) << action;
  }
  for (const char* action :
       {"pairing.confirmed", "minion.installed", "minion.install_failed", "minion.started", "state_changed",
        "resource_limit_violation", "provision.started", "provision.completed", "share.created", "share.deleted",
        "gateway", "log_line.x", "pairing.confirm_failed_", ""}) {
    EXPECT_EQ(RetentionOf(action), Retention::Lasting) << action;
  }
}

// A stranger's flood of traffic (and a chatty minion's) pushes out older
// traffic only: the pairing, the install and the provisioning before it
// stay, in memory, in the views and in the file the next start reads.
TEST_F(AuditLog, TrafficNeverPushesOutLastingRecords) {
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err);
  std::vector<Record> lasting = {
      {.Actor = "ctl", .Action = "pairing.confirmed", .Detail = "Lab", .Successful = true},
      {.Actor = "ctl", .Action = "minion.installed", .DeployID = "dep-1", .PackageID = "p", .Successful = true},
      {.Actor = "ctl", .Action = "provision.completed", .Successful = true},
  };
  const char* traffic[] = {"gateway.request", "log_line", "pairing.confirm_failed"};
  log->Record(lasting[0]);
  log->Record(lasting[1]);
  for (int i = 0; i < 700; ++i) {
    log->Record({.Actor = "gateway", .Action = traffic[i % 3], .Detail = std::to_string(i), .DeployID = "dep-1"});
    if (i == 350) log->Record(lasting[2]);
  }
  // 703 records: the file was last rewritten at the 640th.
  const auto all = log->Recent(0);
  ASSERT_EQ(all.size(), 503u);
  std::vector<std::string> want;
  for (int i = 200; i < 700; ++i) {
    want.push_back(std::to_string(i));
    if (i == 350) want.push_back("");
  }
  want.insert(want.begin(), {"Lab", ""});
  EXPECT_EQ(details(all), want);
  EXPECT_EQ(all[0].Action, "pairing.confirmed");
  EXPECT_EQ(all[1].Action, "minion.installed");
  EXPECT_EQ(all[153].Action, "provision.completed");

  // The views: the newest n of each list, together in the order added.
  const auto three = log->Recent(3);
  ASSERT_EQ(three.size(), 6u);
  EXPECT_EQ(details(three), (std::vector<std::string>{"Lab", "", "", "697", "698", "699"}));

  // The file holds both lists and loads back into the same ones, before
  // and after the next rewrite.
  EXPECT_EQ(reload(500), all);
  for (int i = 700; i < 765; ++i) log->Record({.Actor = "gateway", .Action = "gateway.request", .Detail = "x"});
  EXPECT_EQ(fileLines().size(), 503u);
  EXPECT_EQ(reload(500), log->Recent(0));
}

TEST_F(AuditLog, LoadKeepsTheNewestOfEachList) {
  std::string content;
  for (int i = 1; i <= 600; ++i) {
    Record r = rec(i);
    r.Action = i % 100 == 0 ? "minion.started" : "gateway.request";
    content += core::json::encode(r.toJSON()) + "\n";
  }
  writeFile(content);
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err) << err->message();
  const auto got = log->Recent(0);
  // The six lasting records, and the newest 500 of the 594 others: 1 to
  // 94 are gone, but not 100 with them.
  EXPECT_EQ(details(got), range(95, 600));
}

// The memory-only log of a degraded node splits the same way, 200 each:
// failed pairing confirms, its only traffic, cannot push out the
// provisioning a degraded node is there for.
TEST_F(AuditLog, MemoryOnlyLogKeepsBothListsToo) {
  auto log = NewLog(200);
  log->Record({.Actor = "ctl", .Action = "provision.started"});
  for (int i = 1; i <= 300; ++i) {
    log->Record({.Actor = "x", .Action = "pairing.confirm_failed", .Detail = std::to_string(i)});
  }
  auto got = log->Recent(0);
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0].Action, "provision.started");
  got.erase(got.begin());
  EXPECT_EQ(details(got), range(101, 300));
  // Each list has its own 200.
  for (int i = 1; i <= 250; ++i) log->Record(rec(i));
  got = log->Recent(0);
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got[0].Detail, "101");
  EXPECT_EQ(got[200].Detail, "51");
}

// Texts of any length (a minion's error, a stranger's controller id) are
// cut so that each record's line fits kMaxRecordLineBytes, in memory as in
// the file, and the file always loads back.
TEST_F(AuditLog, LongTextsAreCutToFitTheLine) {
  const std::string euro = "\xe2\x82\xac";  // three bytes, written as they are
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += euro;
  struct Case {
    const char* name;
    std::string actor, detail;
    bool detailCut, actorCut;
  } cases[] = {
      {"short texts stay", "ctl", "fine", false, false},
      {"a detail of 2 MiB of characters written six times as long", "ctl", std::string(2 << 20, '<'), true, false},
      {"a detail cut between characters, never inside one", "ctl", euros, true, false},
      {"an actor of 60 KB with no detail", std::string(60000, '&'), "", false, true},
      {"both long: the detail goes first, then the actor", std::string(60000, '>'), std::string(60000, '>'), true,
       true},
  };
  auto [log, err] = LoadPersistent(500, path_);
  ASSERT_FALSE(err);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Record({.Actor = c.actor, .Action = "gateway.request_failed", .Detail = c.detail});
    const Record got = log->Recent(1).back();
    const std::string line = *encodeLine(got);
    EXPECT_LE(line.size(), kMaxRecordLineBytes);
    EXPECT_EQ(got.Detail.ends_with("...") && got.Detail != c.detail, c.detailCut);
    EXPECT_EQ(got.Actor.ends_with("...") && got.Actor != c.actor, c.actorCut);
    if (c.detailCut) {
      EXPECT_TRUE(c.detail.starts_with(got.Detail.substr(0, got.Detail.size() - 3)));
      EXPECT_EQ(Sanitize(got.Detail), got.Detail) << "valid UTF-8";
      EXPECT_GT(line.size(), kMaxRecordLineBytes - 64) << "cut no more than needed";
    }
    EXPECT_EQ(fileLines().back() + "\n", line);
  }
  EXPECT_EQ(reload(), log->Recent(0));
  // The same holds for a memory-only log.
  auto memory = NewLog(10);
  memory->Record({.Actor = "ctl", .Action = "log_line", .Detail = std::string(1 << 20, 'x')});
  EXPECT_LE(encodeLine(memory->Recent(0)[0])->size(), kMaxRecordLineBytes);
}

TEST_F(AuditLog, MaximumBelowOneMeans200) {
  for (int max : {0, -7}) {
    auto log = NewLog(max);
    for (int i = 1; i <= 250; ++i) log->Record(rec(i));
    EXPECT_EQ(details(log->Recent(0)), range(51, 250)) << max;
  }
}

TEST_F(AuditLog, EverySixtyFourthRecordRewritesTheFile) {
  const int max = 10;
  auto [log, err] = LoadPersistent(max, path_);
  ASSERT_FALSE(err);
  for (int i = 1; i <= 200; ++i) {
    log->Record(rec(i));
    std::size_t sinceRewrite = i % 64;
    std::vector<std::string> want;
    if (i < 64) {
      // Before the first rewrite the file only grows, even past the maximum of 10.
      want = range(1, i);
    } else {
      // For i = 70, 70 % 64 = 6, so the last rewrite was at 64 and kept 55 to 64; the six appends
      // after it make the range 55 to 70.
      int rewrittenAt = i - static_cast<int>(sinceRewrite);
      want = range(rewrittenAt - max + 1, i);
    }
    ASSERT_EQ(details(reload()), want) << "after record " << i;
    // The file is longest just before a rewrite: 10 kept lines and 63 appended ones.
    ASSERT_LE(fileLines().size(), static_cast<std::size_t>(max + 63));
  }
  // The rewrite is exactly the list in memory.
  log->Record(rec(201));  // no rewrite until 256
  for (int i = 202; i <= 256; ++i) log->Record(rec(i));
  // 256 is 4 * 64, so the file has just been rewritten and has no appended lines after the list.
  EXPECT_EQ(readFile(), *marshalJSONLines(log->Recent(0)));
}

TEST_F(AuditLog, FileHasMode0600) {
  auto [log, err] = LoadPersistent(10, path_);
  ASSERT_FALSE(err);
  log->Record(rec(1));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-ID and sticky bits, which must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (int i = 2; i <= 64; ++i) log->Record(rec(i));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Ten lines instead of 64 show that the rewrite took place, so the second mode check was made on
  // the rewritten file.
  EXPECT_EQ(fileLines().size(), 10u);
}

TEST_F(AuditLog, MemoryOnlyLogNeverCreatesAFile) {
  fs::path cwd = fs::current_path();
  // Working inside the empty directory means that a file created under a relative name would show
  // up there.
  fs::current_path(dir_);
  auto log = NewLog(10);
  // 130 calls pass both the 64th and the 128th, where a log with a file would rewrite it.
  for (int i = 1; i <= 130; ++i) log->Record(rec(i));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(log->Recent(0).size(), 10u);
}

TEST_F(AuditLog, WriteFailuresLoseNothingFromMemory) {
  // The path is a directory: no append or rewrite can succeed.
  {
    fs::create_directory(path_);
    auto [log, err] = LoadPersistent(500, path_);
    ASSERT_TRUE(err);
    for (int i = 1; i <= 130; ++i) log->Record(rec(i));
    EXPECT_EQ(details(log->Recent(0)), range(1, 130));
    fs::remove_all(path_);
  }
  // The directory disappears: appends fail, and the next rewrite, which
  // creates it again, puts the whole list back.
  {
    std::string nested = (dir_ / "state" / "audit.json").string();
    fs::create_directory(dir_ / "state");
    auto [log, err] = LoadPersistent(500, nested);
    ASSERT_FALSE(err);
    for (int i = 1; i <= 10; ++i) log->Record(rec(i));
    fs::remove_all(dir_ / "state");
    // Stops at 63, so only appends are tried, and they do not bring the directory back.
    for (int i = 11; i <= 63; ++i) log->Record(rec(i));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_EQ(details(log->Recent(0)), range(1, 63));
    log->Record(rec(64));
    auto [reloaded, rerr] = LoadPersistent(500, nested);
    ASSERT_FALSE(rerr);
    // The file holds the ten records deleted with the directory and the 53 whose appends failed,
    // all restored from memory.
    EXPECT_EQ(details(reloaded->Recent(0)), range(1, 64));
  }
}

// Many writers at once, across many rewrites: every record lands in memory
// and in the file exactly once, in the same order, whole.
TEST_F(AuditLog, ConcurrentRecordsAreNeitherLostNorTornNorDoubled) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 101;  // 1616 records: 25 rewrites, then appends
  struct Case {
    int max;
  };
  for (Case c : {Case{2000}, Case{300}}) {
    SCOPED_TRACE("max " + std::to_string(c.max));
    fs::remove(path_);
    auto [log, err] = LoadPersistent(c.max, path_);
    ASSERT_FALSE(err);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log->Record(Record{.Actor = "t" + std::to_string(t),
                             .Action = "test.concurrent",
                             .Detail = std::to_string(t * kPerThread + i)});
        }
      });
    }
    for (auto& th : threads) th.join();

    std::vector<Record> memory = log->Recent(0);
    ASSERT_EQ(memory.size(), static_cast<std::size_t>(std::min(c.max, kThreads * kPerThread)));
    if (c.max >= kThreads * kPerThread) {
      std::set<std::string> seen;
      for (const Record& r : memory) seen.insert(r.Detail);
      EXPECT_EQ(seen.size(), memory.size());
      // Each thread's records in its own order.
      std::vector<int> nextOf(kThreads, 0);
      for (const Record& r : memory) {
        int t = std::stoi(r.Actor.substr(1));
        EXPECT_EQ(std::stoi(r.Detail), t * kPerThread + nextOf[t]++);
      }
    }

    // The file: the last rewrite (the list as it was at the 1600th record)
    // followed by the 16 lines appended after it.
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::min(c.max, 1600) + 16));
    for (const std::string& l : lines) {
      auto v = core::json::parse(l);
      ASSERT_TRUE(v.ok() && v->is_object()) << l;
    }
    EXPECT_EQ(reload(c.max), memory);
  }
}

}  // namespace
}  // namespace veskarine::audit
