/*
 * Runs WriteAtomic, RemoveTemporaries and RemoveDurably on a real file system, inside scratch
 * directories. A typical test puts an old state in place, makes the call, then reads back the
 * content, the mode or the names left in the directory. Where an error is returned, the tests pin
 * its message and its errno and look at what is left on disk. The file size limit and its signal
 * belong to the whole process, so a change to them has to be undone before later tests run.
 */
#include "internal/fsutil/atomic.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/killed_writer.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using veskarine::fsutil::WriteAtomic;

namespace {

using veskarine::testutil::readFileText;
using veskarine::testutil::TempDir;

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  // The stream is a temporary and is closed by now, so even mode 0400 can be set after writing.
  // chmod ignores the umask, which makes the starting mode exact. A failed assertion here returns
  // from the helper only; the calling test goes on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Keeps the permission, set-id and sticky bits and drops the file type, so 0100600 becomes 0600. A
// failed stat gives 0, which no test expects, so a missing file shows up as a wrong mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in dir that look like our temporary files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Looks for the marker anywhere in the name, which is looser than the pattern
    // RemoveTemporaries uses, so a malformed temporary name is still reported. A target used with
    // this check must not contain the marker itself.
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(WriteAtomic, CreatesMissingDirectoriesPrivate) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "a/b/audit.json";

  auto res = WriteAtomic(target, "{}\n", 0600);
  ASSERT_TRUE(res.ok()) << res.error().message();

  EXPECT_EQ(readFileText(target), "{}\n");
  EXPECT_EQ(modeOf(target), 0600u);
  // Both new levels are checked, because a private last directory below an open parent would
  // otherwise pass.
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_THAT(leftovers(tmp / "a/b"), ::testing::IsEmpty());
}

TEST(WriteAtomic, ExistingDirectoryKeepsItsMode) {
  TempDir tmp{"fsutil-test"};
  // 0755 differs from the 0700 given to directories that WriteAtomic creates, so tightening an
  // existing one would be noticed.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(WriteAtomic(tmp / "f", "x", 0600).ok());
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
}

TEST(WriteAtomic, ResultHasExactlyTheRequestedMode) {
  struct Case {
    mode_t before;
    mode_t wanted;
  };
  // The pairs tighten and widen the mode. The last one asks for 0666, which a umask of 022 would
  // cut to 0644 if the mode were only passed at creation. It also starts from a target that its
  // owner may not write.
  const Case cases[] = {{0644, 0600}, {0600, 0640}, {0777, 0400}, {0400, 0666}};
  for (const Case& c : cases) {
    TempDir tmp{"fsutil-test"};
    const std::string target = tmp / "record.json";
    // The length matters: writing "new" over this text in place without truncating would leave
    // "new content that is..." behind.
    writeFile(target, "old content that is longer than the new one", c.before);

    auto res = WriteAtomic(target, "new", c.wanted);
    ASSERT_TRUE(res.ok()) << res.error().message();

    EXPECT_EQ(modeOf(target), c.wanted) << std::oct << c.before << " -> " << c.wanted;
    EXPECT_EQ(readFileText(target), "new");
    EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
  }
}

TEST(WriteAtomic, EmptyDataGivesEmptyFile) {
  TempDir tmp{"fsutil-test"};
  writeFile(tmp / "f", "something", 0600);
  // With no bytes to write, the old content must still be replaced, not left alone as if there
  // were nothing to do.
  ASSERT_TRUE(WriteAtomic(tmp / "f", "", 0600).ok());
  EXPECT_EQ(readFileText(tmp / "f"), "");
}

TEST(WriteAtomic, BinaryDataIsWrittenUnchanged) {
  TempDir tmp{"fsutil-test"};
  std::string data(200000, '\0');
  // 7 is odd, so the low byte of i * 7 runs through all 256 values every 256 positions. The data
  // starts with a zero byte and has newlines and bytes above 0x7f, so handling it as a C string or
  // as text would change it.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteAtomic(tmp / "blob", data, 0600).ok());
  EXPECT_EQ(readFileText(tmp / "blob"), data);
}

TEST(WriteAtomic, RenameOntoDirectoryFailsAndKeepsTheTarget) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "target";
  // A regular file cannot be renamed onto a directory, so the failure comes at the last step, when
  // the temporary file already exists and has to be cleaned up.
  fs::create_directory(target);
  writeFile(target + "/inside", "keep", 0600);

  auto res = WriteAtomic(target, "data", 0600);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(),
              MatchesRegex("rename " + tmp.path() + "/\\.target\\.tmp-[0-9]+ -> " + target + ": is a directory"));
  EXPECT_EQ(veskarine::core::errnoOf(res.error()), EISDIR);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(readFileText(target + "/inside"), "keep");
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
}

TEST(WriteAtomic, DirectoryBlockedByAFile) {
  TempDir tmp{"fsutil-test"};
  writeFile(tmp / "file", "x", 0600);

  auto res = WriteAtomic(tmp / "file/sub/record.json", "data", 0600);
  ASSERT_FALSE(res.ok());
  // The message names the directory that could not be made, not the record the caller asked for.
  EXPECT_EQ(res.error().message(), "create " + (tmp / "file/sub") + ": not a directory");
  EXPECT_EQ(veskarine::core::errnoOf(res.error()), ENOTDIR);
  EXPECT_EQ(readFileText(tmp / "file"), "x");
}

TEST(WriteAtomic, TemporaryFileThatCannotBeCreated) {
  TempDir tmp{"fsutil-test"};
  // The temporary name adds ".", ".tmp-" and digits to the base name, so
  // a base name near the limit of 255 bytes cannot be created.
  const std::string target = tmp / std::string(250, 'n');

  auto res = WriteAtomic(target, "data", 0600);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "create temp file in " + tmp.path() + ": file name too long");
  EXPECT_EQ(veskarine::core::errnoOf(res.error()), ENAMETOOLONG);
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
}

TEST(WriteAtomic, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "state.json";
  writeFile(target, "old", 0600);

  // A file size limit makes the write itself fail (EFBIG) after a partial
  // write, the case that must never reach the target.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, write returns EFBIG
  // instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto res = WriteAtomic(target, std::string(8192, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  // Checked only after the limit and the handler are restored, since a failed ASSERT leaves the
  // test at once and would pass the small limit on to later tests.
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(),
              MatchesRegex("write " + tmp.path() + "/\\.state\\.json\\.tmp-[0-9]+: file too large"));
  EXPECT_EQ(veskarine::core::errnoOf(res.error()), EFBIG);
  EXPECT_EQ(readFileText(target), "old");
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
}

// Both threads share one process id, so temporary names built from that alone would collide. The
// contents differ in letter and in length: a mixture, or a short write of either, equals neither
// string.
TEST(WriteAtomic, ConcurrentWritersLeaveOneCompleteContent) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "shared.json";
  const std::string a(100000, 'a');
  const std::string b(50000, 'b');
  auto writer = [&](const std::string& content) {
    // The assertion returns from this lambda only, so a failure ends one writer while the other
    // runs on.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteAtomic(target, content, 0600).ok());
  };
  // std::thread copies its arguments unless they are wrapped. The strings outlive both threads
  // because of the joins below.
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  ta.join();
  tb.join();

  const std::string got = readFileText(target);
  // Either writer may be last. The size is printed instead of up to 100000 characters.
  EXPECT_TRUE(got == a || got == b) << "size " << got.size();
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
}

// What a writer that died before its rename leaves is recognised by name:
// hidden, the target's base name, ".tmp-" and digits; nothing else goes.
TEST(RemoveTemporaries, RemovesOnlyTheWritersTemporaryFiles) {
  using veskarine::fsutil::RemoveTemporaries;
  struct Case {
    std::string base;
    std::vector<std::string> removed;
  };
  // Each name breaks the pattern in one way: not a temporary name at all, no digits, a letter
  // after the digits, no leading dot, no base name, or letters where digits belong.
  const std::vector<std::string> kept = {"a.json",        ".a.json.tmp-", ".a.json.tmp-12x",
                                         "a.json.tmp-12", ".tmp-12",      ".a.json.tmp-dir-1"};
  // An empty base takes the temporaries of every target. With "a.json" the expected count is 1,
  // which shows that the file of b.json was not taken.
  for (const Case& c : {Case{"", {".a.json.tmp-1", ".b.json.tmp-4294967295"}}, Case{"a.json", {".a.json.tmp-1"}}}) {
    TempDir tmp{"fsutil-test"};
    for (const char* name : {".a.json.tmp-1", ".b.json.tmp-4294967295"}) writeFile(tmp / name, "x", 0600);
    for (const std::string& name : kept) writeFile(tmp / name, "x", 0600);
    fs::create_directory(tmp / ".c.json.tmp-7");  // not a file the writer makes
    EXPECT_EQ(RemoveTemporaries(tmp.path(), c.base), static_cast<int>(c.removed.size())) << c.base;
    for (const std::string& name : c.removed) EXPECT_FALSE(fs::exists(tmp / name)) << c.base << " " << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << c.base << " " << name;
    EXPECT_TRUE(fs::exists(tmp / ".c.json.tmp-7"));
  }
  // A directory that does not exist counts as nothing removed. The base is left out here, so its
  // default is used.
  EXPECT_EQ(RemoveTemporaries("/nonexistent-dir-for-test"), 0);
}

// A write that dies between creating its temporary file and renaming it
// (the agent killed mid-write) leaves the target as it was; the leftover
// is what RemoveTemporaries clears.
TEST(RemoveTemporaries, ClearsWhatAKilledWriterLeft) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "rec.json";
  ASSERT_TRUE(WriteAtomic(target, "old", 0600).ok());
  // Past the file size limit the kernel kills the writer inside write(2),
  // after the temporary file exists and before any rename.
  EXPECT_TRUE(veskarine::testutil::killedPastFileSize(
      4096, [&] { (void)WriteAtomic(target, std::string(1 << 20, 'n'), 0600); }));
  EXPECT_EQ(readFileText(target), "old");
  // Exactly one leftover must exist first; otherwise the removal below would prove nothing.
  ASSERT_EQ(leftovers(tmp.path()).size(), 1u);
  EXPECT_EQ(veskarine::fsutil::RemoveTemporaries(tmp.path(), "rec.json"), 1);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// A removal that must stay done: the file goes, a file already gone is no
// error, and what unlink refuses (a directory) keeps its errno.
TEST(RemoveDurably, RemovesTheFileAndToleratesOneAlreadyGone) {
  TempDir tmp{"fsutil-test"};
  const std::string target = tmp / "rec.json";
  ASSERT_TRUE(WriteAtomic(target, "x", 0600).ok());
  ASSERT_TRUE(veskarine::fsutil::RemoveDurably(target).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(veskarine::fsutil::RemoveDurably(target).ok());

  // The directory is not empty, so the last check shows that a refused removal does not descend
  // into it either.
  fs::create_directories(tmp / "dir.json/inside");
  auto r = veskarine::fsutil::RemoveDurably(tmp / "dir.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remove " + (tmp / "dir.json") + ": is a directory");
  EXPECT_EQ(veskarine::core::errnoOf(r.error()), EISDIR);
  EXPECT_TRUE(fs::exists(tmp / "dir.json/inside"));
}

}  // namespace
