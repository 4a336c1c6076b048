/*
 * Tests the audit log as a bounded list in memory backed by a file. LoadPersistent reads the file
 * and hands back a log together with an optional error, Record adds to memory and appends a line,
 * and Recent returns records oldest first. On each 64th Record call after loading, the file is
 * rewritten from memory, which is why counts such as 63, 64 and 130 recur below. Many tests load
 * the same path a second time to see what a restart would find.
 */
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

// Encodes the record with its default Time, so the text differs from the line Record would write
// for the same number.
std::string lineOf(int n) { return core::json::encode(rec(n).toJSON()); }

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
  // Actor, Action and Detail come back with escape sequences removed, controls turned into spaces
  // and the ends trimmed. DeployID and PackageID keep their bytes unchanged.
  log->Record(Record{.Actor = "\x1b[1mctl\x1b[0m ", .Action = "a.b\n", .Detail = "bad\tdetail\x1b",
                     .DeployID = " dep\t1 ", .PackageID = "pkg\x1b[0m"});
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
  // The record had no time, so Record must have taken it from the clock between the two readings.
  EXPECT_LE(before, got[0].Time);
  EXPECT_LE(got[0].Time, after);
  EXPECT_TRUE(got[0].Time.formatRFC3339Nano().ends_with("Z"));
  EXPECT_EQ(got[1].Time, *given);
  // A given time is kept as an instant and printed in UTC: 03:04:05.678 at +01:00 becomes
  // 02:04:05.678Z.
  EXPECT_EQ(got[1].Time.formatRFC3339Nano(), "2020-01-02T02:04:05.678Z");
}

TEST_F(AuditLog, RingAndRecent) {
  auto log = NewLog(500);
  // One record more than the list holds, so record 1 is dropped.
  for (int i = 1; i <= 501; ++i) log->Record(rec(i));
  struct Case {
    int n;
    std::vector<std::string> want;
  };
  // Zero, a negative number or more than is held gives the whole list; a smaller number gives the
  // newest n, still oldest first.
  const Case cases[] = {
      {0, range(2, 501)}, {-1, range(2, 501)}, {501, range(2, 501)},
      {1000000, range(2, 501)}, {500, range(2, 501)}, {3, range(499, 501)}, {1, range(501, 501)},
  };
  for (const Case& c : cases) EXPECT_EQ(details(log->Recent(c.n)), c.want) << "n=" << c.n;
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
  // A maximum of 2000 holds all 1616 records, while 300 makes the list drop old ones as the
  // threads write.
  for (Case c : {Case{2000}, Case{300}}) {
    SCOPED_TRACE("max " + std::to_string(c.max));
    fs::remove(path_);
    auto [log, err] = LoadPersistent(c.max, path_);
    ASSERT_FALSE(err);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The numbers do not overlap between threads: thread 3 at i = 5 writes 3 * 101 + 5 =
          // 308.
          log->Record(Record{.Actor = "t" + std::to_string(t), .Action = "test.concurrent",
                             .Detail = std::to_string(t * kPerThread + i)});
        }
      });
    }
    for (auto& th : threads) th.join();

    std::vector<Record> memory = log->Recent(0);
    ASSERT_EQ(memory.size(), static_cast<std::size_t>(std::min(c.max, kThreads * kPerThread)));
    // Only a complete list can be checked this way; with 300 kept, a thread's first records may be
    // gone and its count would not start at 0.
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
    // Gives 1616 lines for a maximum of 2000, and 316 for 300.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::min(c.max, 1600) + 16));
    for (const std::string& l : lines) {
      auto v = core::json::parse(l);
      ASSERT_TRUE(v.ok() && v->is_object()) << l;
    }
    // Loading 316 lines with a maximum of 300 drops the oldest 16, which must leave the same
    // records in the same order as in memory.
    EXPECT_EQ(reload(c.max), memory);
  }
}

}  // namespace
}  // namespace veskarine::audit
