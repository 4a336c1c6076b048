// NormalizeSHA256, FileSHA256 and ReceiveAndVerify.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/extract/transfer.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace veskarine;
using extract::testing::sha256Hex;
using ::testing::MatchesRegex;
using testutil::TempDir;

namespace {

// Checks the digest helpers and the staging of a downloaded archive: the size limits, the digest
// comparison and what is left on disk afterwards. Source plays the download and records how far it
// was read, which shows whether a refusal came before or after touching the stream. names() lists
// the staging directory, so a leftover file shows up in the failure cases. The error texts are
// compared in full, and core::is and core::errnoOf check that the cause can still be recognised by
// code.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A stream over data that records how much was taken from it and how
// often it was asked.
struct Source {
  // The reader holds a pointer to this object, so the Source must outlive it and must not be moved
  // while it is in use.
  std::string data;
  std::size_t pos = 0;
  int calls = 0;
  extract::Reader reader() {
    return [this](char* buf, std::size_t n) -> core::Result<std::size_t> {
      // Counted before anything is copied, so a call that only finds the end of the data counts
      // too, and calls == 0 proves that the stream was never asked.
      ++calls;
      const std::size_t k = std::min(n, data.size() - pos);
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    };
  }
};

// The other two limits are set generously, so that the archive size is the one that decides in
// these tests.
extract::Limits limitOf(std::int64_t maxArchive) {
  extract::Limits l;
  l.MaxArchiveBytes = maxArchive;
  l.MaxExtractedBytes = 4 * maxArchive;
  l.MaxEntries = 100000;
  return l;
}

TEST(NormalizeSHA256, AcceptsAndRefuses) {
  // Upper-case input and surrounding blanks must all come out as the same lower-case digest.
  const std::string upper = core::toUpper(kAbc);
  // The "g" case keeps the length at 64, so it passes the length check and fails on the character
  // itself; the shorter, longer and empty inputs fail on length.
  struct Case {
    std::string in;
    std::string want;  // normalised digest, or the error message
    bool ok;
  } cases[] = {
      {kAbc, kAbc, true},
      {upper, kAbc, true},
      {"  " + upper + "\n", kAbc, true},
      {"\t" + kAbc + "\r\n", kAbc, true},
      {kAbc.substr(1), "sha256 must contain exactly 64 hexadecimal characters", false},
      {kAbc + "0", "sha256 must contain exactly 64 hexadecimal characters", false},
      {"", "sha256 must contain exactly 64 hexadecimal characters", false},
      {"g" + kAbc.substr(1), "sha256 is not valid hexadecimal: encoding/hex: invalid byte: \"g\"", false},
  };
  for (const auto& c : cases) {
    auto got = extract::NormalizeSHA256(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(FileSHA256, HashesContentAndPassesErrorsOn) {
  TempDir tmp{"extract-sha"};
  std::ofstream(tmp / "abc", std::ios::binary) << "abc";
  auto got = extract::FileSHA256(tmp / "abc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, kAbc);

  // Larger than one read buffer.
  const std::string big(3 * (1 << 20) + 17, 'x');
  std::ofstream(tmp / "big", std::ios::binary) << big;
  got = extract::FileSHA256(tmp / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha256Hex(big));

  got = extract::FileSHA256(tmp / "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + (tmp / "missing") + ": no such file or directory");
  // The system error stays attached beneath the message, so callers can test for ENOENT without
  // parsing text.
  EXPECT_EQ(core::errnoOf(got.error()), ENOENT);
}

TEST(ReceiveAndVerify, StagesPrivateFileAndCleansUp) {
  TempDir tmp{"extract-recv"};
  // The umask belongs to the whole process, so it is put back right after the call and before the
  // first assertion, which could leave the test early.
  const mode_t old = ::umask(0);  // the staging file is 0600 whatever the umask
  Source src{std::string(5000, 'a')};
  auto staged = extract::ReceiveAndVerify(src.reader(), 5000, sha256Hex(src.data), tmp.path(), limitOf(5000));
  ::umask(old);
  ASSERT_TRUE(staged.ok()) << staged.error().message();

  const auto files = names(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(*files.begin(), MatchesRegex(R"(\.veskarine-archive-.+\.tar\.gz)"));
  // The returned path must name the one file that is there, directly in the staging directory.
  EXPECT_EQ(staged->path, tmp / *files.begin());
  struct stat st {};
  ASSERT_EQ(::stat(staged->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testutil::readFileText(staged->path), src.data);

  // On success the file stays until the caller runs cleanup(); the failure tests below expect it
  // to be gone already when the call returns.
  staged->cleanup();
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(ReceiveAndVerify, SizeLimits) {
  const std::int64_t limit = 1000;
  // A declared size of -1 means that the length is unknown. The last case declares 10 bytes but
  // sends 1000000, and the error names the limit of 1000: a small declared size does not replace
  // the count of bytes that really arrive.
  struct Case {
    const char* what;
    std::size_t streamBytes;
    std::int64_t declared;
    std::string error;  // "" when accepted
  } cases[] = {
      {"exactly the limit, declared", 1000, 1000, ""},
      {"exactly the limit, undeclared", 1000, -1, ""},
      {"empty", 0, 0, ""},
      {"declared one byte over", 1001, 1001,
       "archive exceeds the configured size limit: declared 1001 bytes (limit 1000)"},
      {"undeclared one byte over", 1001, -1,
       "archive exceeds the configured size limit: exceeds compressed size limit of 1000 bytes"},
      {"declared small, sends more", 1000000, 10,
       "archive exceeds the configured size limit: exceeds compressed size limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp{"extract-recv"};
    Source src{std::string(c.streamBytes, 'z')};
    // The digest is always the right one for the data, so a refusal can only be due to size.
    auto staged = extract::ReceiveAndVerify(src.reader(), c.declared, sha256Hex(src.data), tmp.path(), limitOf(limit));
    if (c.error.empty()) {
      ASSERT_TRUE(staged.ok()) << staged.error().message();
      EXPECT_EQ(testutil::readFileText(staged->path), src.data);
      staged->cleanup();
      continue;
    }
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_TRUE(core::is(staged.error(), extract::ErrArchiveTooLarge));
    EXPECT_TRUE(names(tmp.path()).empty()) << "staging file left behind";
    // A declared size over the limit is refused without a single read. Otherwise the reader may
    // take 1001 bytes at most: the one extra byte is what tells a stream of exactly 1000 from a
    // longer one.
    if (c.declared > limit) {
      EXPECT_EQ(src.calls, 0) << "read before refusing the declared size";
    } else {
      EXPECT_LE(src.pos, static_cast<std::size_t>(limit + 1)) << "read past limit + 1";
    }
  }
}

TEST(ReceiveAndVerify, DigestMismatchNamesBothAndLeavesNothing) {
  TempDir tmp{"extract-recv"};
  Source src{"actual content"};
  const std::string want = sha256Hex("expected content");
  // The expected digest is passed in upper case, yet the message shows it in lower case, so it is
  // normalised before it is compared and reported.
  auto staged = extract::ReceiveAndVerify(src.reader(), -1, core::toUpper(want), tmp.path(), limitOf(1000));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(),
            "archive SHA-256 does not match the expected digest: got " + sha256Hex(src.data) + ", want " + want);
  EXPECT_TRUE(core::is(staged.error(), extract::ErrArchiveDigestMismatch));
  // The two causes must stay distinct, so that a caller can tell a wrong archive from one that is
  // too large.
  EXPECT_FALSE(core::is(staged.error(), extract::ErrArchiveTooLarge));
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(ReceiveAndVerify, FailuresBeforeAndDuringTheCopy) {
  TempDir tmp{"extract-recv"};
  // A bad digest is refused before anything is read or created.
  Source src{"x"};
  auto staged = extract::ReceiveAndVerify(src.reader(), 1, "nope", tmp.path(), limitOf(1000));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "sha256 must contain exactly 64 hexadecimal characters");
  EXPECT_EQ(src.calls, 0);

  // A failing stream: its error is attached and the file removed.
  int calls = 0;
  extract::Reader failing = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
    // Two calls deliver 10 bytes each and the third fails, so the copy breaks off after data has
    // already arrived. The stream's error must be reported, not a digest mismatch over the 20
    // bytes.
    if (++calls < 3) {
      std::fill_n(buf, std::min<std::size_t>(n, 10), 'q');
      return std::min<std::size_t>(n, 10);
    }
    return core::Error("connection reset by peer");
  };
  staged = extract::ReceiveAndVerify(failing, -1, kAbc, tmp.path(), limitOf(1000));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "read archive body: connection reset by peer");
  EXPECT_TRUE(names(tmp.path()).empty());

  // A staging directory that does not exist.
  staged = extract::ReceiveAndVerify(src.reader(), -1, kAbc, tmp / "missing", limitOf(1000));
  ASSERT_FALSE(staged.ok());
  // No file name was ever made up, so the message shows the pattern with its asterisk.
  EXPECT_EQ(staged.error().message(), "create staging file: open " + (tmp / "missing") +
                                          "/.veskarine-archive-*.tar.gz: no such file or directory");
}

}  // namespace
