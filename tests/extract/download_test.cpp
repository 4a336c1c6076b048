// DownloadAndVerify and DownloadAndExtractTarGz against a local server.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/extract/extract.hpp"
#include "internal/extract/transfer.hpp"
#include "tests/extract/testserver.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace veskarine;
using namespace veskarine::extract::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Downloads from a local server whose handler picks its behaviour by request path, and checks the
// staged file or the exact error that comes back. The fixture owns the staging directory and the
// server, and after each test it demands that the directory is empty. A test that stages a file
// successfully therefore has to call cleanup itself, while a failed download must leave nothing
// behind. The last test runs download and extraction together and looks at the destination
// directory instead.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The numbers 0 to 19999 written one after another: 10 + 180 + 2700 + 36000 + 50000 = 88890 bytes,
// well below the default limit of 1 MiB.
const std::string kPayload = [] {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += std::to_string(i);
  return s;
}();

// By default 1 MiB compressed, 4 MiB extracted and 30 seconds. The extracted limit follows the
// archive limit, so a test that changes one changes both.
extract::Limits limits(std::int64_t maxArchive = 1 << 20,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  extract::Limits l;
  l.MaxArchiveBytes = maxArchive;
  l.MaxExtractedBytes = 4 * maxArchive;
  l.MaxEntries = 1000;
  l.DownloadTimeout = timeout;
  return l;
}

// Answers by path:
//   /ok             200 with kPayload
//   /chain/<n>      a redirect to /chain/<n-1>, /chain/0 answers like /ok
//   /missing        404, /empty 204, /to-missing a redirect to /missing
//   /nowhere        302 without a Location
//   /huge           200 announcing 10 MiB, then stalls
//   /undeclared     200 without a length, 2 MiB, closed at the end
//   /stall          never answers
//   /stall-body     200 announcing 1000 bytes, sends 10, stalls
//   /archive        the gzip archive set in `archive`
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Local requests must not go to a proxy the environment may name.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  // Runs before the fixture's members are destroyed, so the directory still exists when it is
  // listed.
  void TearDown() override { EXPECT_TRUE(names(staging.path()).empty()) << "staging file left behind"; }

  testutil::TempDir staging{"extract-dl"};
  // Declared before the server, and so destroyed after it: the handler reads this string. It is
  // read at the time of the request, so a test can set a new archive between two downloads.
  std::string archive;
  TestServer server{[this](TestServer& s, int fd, const std::string& path) {
    // /chain/0 has to be caught here, before the general chain branch, which would redirect it to
    // /chain/-1.
    if (path == "/ok" || path == "/chain/0") {
      TestServer::respond(fd, "200 OK", kPayload);
    } else if (path.starts_with("/chain/")) {
      // Drops the seven characters of "/chain/", so "/chain/10" gives 10.
      const int n = std::stoi(path.substr(7));
      // Odd steps answer 302 and even ones 301, so a chain of two or more redirects covers both
      // kinds.
      TestServer::respond(fd, n % 2 ? "302 Found" : "301 Moved Permanently", "",
                          "Location: /chain/" + std::to_string(n - 1) + "\r\n");
    } else if (path == "/to-missing") {
      TestServer::respond(fd, "307 Temporary Redirect", "", "Location: /missing\r\n");
    } else if (path == "/nowhere") {
      TestServer::respond(fd, "302 Found", "a redirect without a location\n");
    } else if (path == "/missing") {
      TestServer::respond(fd, "404 Not Found", "no such thing\n");
    } else if (path == "/empty") {
      TestServer::send(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/huge") {
      // Ten times the default limit is announced and no body follows, so the refusal has to come
      // from the header alone.
      TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n");
      s.stall();
    } else if (path == "/undeclared") {
      TestServer::send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      // 2097152 bytes, twice the default limit. With no length announced, the excess shows only
      // while the body is read.
      TestServer::send(fd, std::string(2 << 20, 'u'));
    } else if (path == "/stall") {
      s.stall();
    } else if (path == "/stall-body") {
      // The headers and 10 of 1000 bytes arrive, so the deadline passes in the middle of the body.
      TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
      s.stall();
    } else if (path == "/archive") {
      TestServer::respond(fd, "200 OK", archive, "Content-Type: application/gzip\r\n");
    } else {
      // A path the handler does not know shows up as a status 500 and not as a hang.
      TestServer::respond(fd, "500 Internal Server Error", "");
    }
  }};
};

TEST_F(Download, StagesVerifiedFile) {
  for (const std::string& url : {server.url("/ok"), "HTTP://127.0.0.1" + server.url("/ok").substr(16)}) {
    SCOPED_TRACE(url);
    auto staged = extract::DownloadAndVerify(url, sha256Hex(kPayload), staging.path(), limits());
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(fs::path(staged->path).parent_path(), staging.fsPath());
    EXPECT_EQ(testutil::readFileText(staged->path), kPayload);
    struct stat st {};
    ASSERT_EQ(::stat(staged->path.c_str(), &st), 0);
    // The mask removes the file type and keeps the special bits, so this demands read and write
    // for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Without this the next round and TearDown would find the file still there.
    staged->cleanup();
  }
}

TEST_F(Download, FollowsUpToTenRedirects) {
  auto staged = extract::DownloadAndVerify(server.url("/chain/10"), sha256Hex(kPayload), staging.path(), limits());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  // Ten redirects and the final answer make 11 requests. The count runs on over the server's life,
  // so it is checked before the second download.
  EXPECT_EQ(server.requests(), 11);
  staged->cleanup();

  staged = extract::DownloadAndVerify(server.url("/chain/11"), sha256Hex(kPayload), staging.path(), limits());
  // One redirect more than allowed: /chain/11 would need eleven to reach the payload.
  ASSERT_FALSE(staged.ok());
  EXPECT_THAT(staged.error().message(), StartsWith("download: "));
  EXPECT_THAT(staged.error().message(), HasSubstr("redirects"));
}

TEST_F(Download, Refusals) {
  const std::string digest = sha256Hex(kPayload);
  struct Case {
    const char* what;
    std::string url;
    std::string error;
    // Null where the message alone identifies the failure.
    const core::Sentinel* sentinel;
  } cases[] = {
      {"not found", server.url("/missing"), "download: unexpected status 404 Not Found", nullptr},
      {"no content", server.url("/empty"), "download: unexpected status 204 No Content", nullptr},
      {"redirected to not found", server.url("/to-missing"), "download: unexpected status 404 Not Found", nullptr},
      {"redirected nowhere", server.url("/nowhere"), "download: unexpected status 302 Found", nullptr},
      {"announced too large", server.url("/huge"),
       "archive exceeds the configured size limit: server reports 10485760 bytes (limit 1048576)",
       &extract::ErrArchiveTooLarge},
      {"too large without announcing", server.url("/undeclared"),
       "archive exceeds the configured size limit: exceeds compressed size limit of 1048576 bytes",
       &extract::ErrArchiveTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto staged = extract::DownloadAndVerify(c.url, digest, staging.path(), limits());
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message(), c.error);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(core::is(staged.error(), *c.sentinel));
    }
    // Checked in the loop as well as in TearDown, so that a leftover file is reported with the
    // case that caused it.
    EXPECT_TRUE(names(staging.path()).empty());
  }

  // The download itself succeeds here; the digest is wrong. The message must name the computed
  // digest first and the wanted one second.
  auto staged = extract::DownloadAndVerify(server.url("/ok"), sha256Hex("other"), staging.path(), limits());
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(),
            "archive SHA-256 does not match the expected digest: got " + digest + ", want " + sha256Hex("other"));
  EXPECT_TRUE(core::is(staged.error(), extract::ErrArchiveDigestMismatch));
}

TEST_F(Download, RefusesBadURLsBeforeConnecting) {
  for (const char* url : {"ftp://127.0.0.1/x", "/just/a/path", "https:///x", "", "127.0.0.1:80/x", "http://[::1",
                          "http://user@:80/x", "https://?q"}) {
    auto staged = extract::DownloadAndVerify(url, sha256Hex(kPayload), staging.path(), limits());
    ASSERT_FALSE(staged.ok()) << url;
    EXPECT_EQ(staged.error().message(), "url must be an absolute http(s) URL, got " + core::quote(url));
  }
  auto staged = extract::DownloadAndVerify(server.url("/ok"), "xyz", staging.path(), limits());
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "sha256 must contain exactly 64 hexadecimal characters");
  // Covers the malformed digest too: neither kind of bad argument may cause a request.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Download, TransportFailuresAndDeadline) {
  const std::string digest = sha256Hex(kPayload);
  // A port nobody listens on.
  int port = 0;
  {
    // Started just to obtain a port; the server is destroyed at the end of the block, which leaves
    // the port without a listener.
    TestServer gone{[](TestServer&, int, const std::string&) {}};
    port = std::stoi(gone.url("").substr(17));
  }
  auto staged =
      extract::DownloadAndVerify("http://127.0.0.1:" + std::to_string(port) + "/x", digest, staging.path(), limits());
  ASSERT_FALSE(staged.ok());
  EXPECT_THAT(staged.error().message(), StartsWith("download: "));

  // One deadline covers everything: before the answer it is the download's,
  // during the body the body's.
  const auto shortLimits = limits(1 << 20, std::chrono::milliseconds(300));
  // No status line ever arrives, so the timeout is reported under "download: ".
  staged = extract::DownloadAndVerify(server.url("/stall"), digest, staging.path(), shortLimits);
  ASSERT_FALSE(staged.ok());
  EXPECT_THAT(staged.error().message(), StartsWith("download: "));
  EXPECT_THAT(staged.error().message(), HasSubstr("timed out"));

  staged = extract::DownloadAndVerify(server.url("/stall-body"), digest, staging.path(), shortLimits);
  ASSERT_FALSE(staged.ok());
  // The status and headers had arrived, so the same deadline is now reported as a failure to read
  // the body.
  EXPECT_THAT(staged.error().message(), StartsWith("read archive body: "));
  EXPECT_THAT(staged.error().message(), HasSubstr("timed out"));

  // A staging directory that is not there fails when the body begins.
  staged = extract::DownloadAndVerify(server.url("/ok"), digest, staging / "missing", limits());
  ASSERT_FALSE(staged.ok());
  EXPECT_THAT(staged.error().message(), StartsWith("create staging file: open " + (staging / "missing")));
}

TEST_F(Download, DownloadAndExtract) {
  testutil::TempDir parent{"extract-dl-dest"};
  const std::string dest = parent / "dest";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  archive = gzip(TarBuilder().dir("bin/").file("bin/tool", "tool", 0755).file("README", "hi").finish());
  // The digest is that of the gzip bytes as served, not of the tar inside.
  auto r = extract::DownloadAndExtractTarGz(server.url("/archive"), sha256Hex(archive), dest, limits());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The staged archive was removed again.
  EXPECT_EQ(names(dest), (std::set<std::string>{"README", "bin"}));
  EXPECT_EQ(testutil::readFileText(dest + "/bin/tool"), "tool");

  // A hostile archive: the extraction's error, and still no staged file.
  fs::remove_all(dest);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // The good entry comes first on purpose of the check below: it is extracted before the link is
  // refused, and it stays in the destination.
  archive = gzip(TarBuilder().file("ok", "x").symlink("evil", "../../..").finish());
  r = extract::DownloadAndExtractTarGz(server.url("/archive"), sha256Hex(archive), dest, limits());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              StartsWith(R"(extract verified archive: archive symlink "evil": link target "../../.." escapes)"));
  EXPECT_EQ(names(dest), (std::set<std::string>{"ok"}));

  // A download failure comes back unchanged, and nothing is extracted.
  fs::remove_all(dest);
  // A fresh, empty destination, so that the file left by the refused archive cannot be mistaken
  // for a new one.
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  r = extract::DownloadAndExtractTarGz(server.url("/archive"), sha256Hex("not it"), dest, limits());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), extract::ErrArchiveDigestMismatch));
  // The digest is checked before extraction, so not even the first entry is written.
  EXPECT_TRUE(names(dest).empty());
  // Nothing was left beside the destination by any of the three runs.
  EXPECT_EQ(names(parent.path()), (std::set<std::string>{"dest"}));
}

}  // namespace
