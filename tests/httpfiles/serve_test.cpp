// ServeFile against real files: the answers of the usual static-file
// rules, and files that cannot deliver what fstat promised.
#include "internal/httpfiles/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/tempdir.hpp"

namespace veskarine::httpfiles {
namespace {

using core::http::MemoryRequest;
using core::http::MemoryResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kHundred = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}();

struct ServeFixture : ::testing::Test {
  // A file of these bytes stamped with this time (seconds, nanoseconds).
  std::string make(const std::string& name, const std::string& bytes, timespec mtime = {1700000000, 250}) {
    const std::string path = tmp / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const timespec times[2] = {mtime, mtime};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  File open(const std::string& path, int flags = O_RDONLY) {
    auto f = RegularFile(core::Fd(::open(path.c_str(), flags | O_CLOEXEC)));
    EXPECT_TRUE(f.has_value()) << path;
    if (f) return std::move(*f);
    return File{.fd = core::Fd()};
  }
  MemoryResponse serve(const File& f, const std::string& method, const std::string& target,
                       const Headers& headers = {}) {
    MemoryRequest r(method, target);
    for (const auto& [k, v] : headers) r.mutableHeaders().set(k, v);
    MemoryResponse w;
    w.header().set("Content-Type", "application/x-test");
    w.header().set("X-Caller", "kept");
    ServeFile(w, r, f);
    return w;
  }

  testutil::TempDir tmp{"serve-test"};
};

TEST_F(ServeFixture, RegularFilesOnly) {
  const File f = open(make("hundred.bin", kHundred));
  EXPECT_EQ(f.size, 100);
  EXPECT_EQ(f.mtime, std::optional<std::time_t>(1700000000));

  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const char* path : {"/", "/dev/null"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(RegularFile(core::Fd(::open(path, O_RDONLY | O_CLOEXEC))).has_value());
  }
  EXPECT_FALSE(RegularFile(core::Fd(::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))).has_value());
  EXPECT_FALSE(RegularFile(core::Fd()).has_value());
}

TEST_F(ServeFixture, Answers) {
  const File f = open(make("hundred.bin", kHundred));
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
    Headers want;  // sent headers; "" for a field that must be absent
    std::string body;
    bool every = false;  // want lists every field sent, in order
  } cases[] = {
      {"GET",
       "GET",
       "/d/hundred.bin",
       {},
       200,
       {{"Content-Type", "application/x-test"},
        {"X-Caller", "kept"},
        {"Last-Modified", kLastModified},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "100"}},
       kHundred,
       true},
      {"HEAD", "HEAD", "/d/hundred.bin", {}, 200, {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}}, ""},
      {"one range",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=10-19"}},
       206,
       {{"Content-Type", "application/x-test"},
        {"X-Caller", "kept"},
        {"Last-Modified", kLastModified},
        {"Content-Range", "bytes 10-19/100"},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "10"}},
       "0123456789",
       true},
      {"one range, HEAD",
       "HEAD",
       "/d/hundred.bin",
       {{"Range", "bytes=-3"}},
       206,
       {{"Content-Range", "bytes 97-99/100"}, {"Content-Length", "3"}},
       ""},
      {"ranges not honoured",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=0-5,3-9"}},
       200,
       {{"Content-Range", ""}, {"Content-Length", "100"}},
       kHundred},
      {"If-Range of another version",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       {{"Content-Range", ""}},
       kHundred},
      {"If-Range of this version",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=0-1"}, {"If-Range", kLastModified}},
       206,
       {{"Content-Range", "bytes 0-1/100"}},
       "01"},
      {"no overlap",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=100-"}},
       416,
       {{"Last-Modified", kLastModified},
        {"Content-Range", "bytes */100"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Accept-Ranges", ""},
        {"Content-Length", ""}},
       "invalid range: failed to overlap\n"},
      {"invalid range",
       "GET",
       "/d/hundred.bin",
       {{"Range", "bytes=5-1"}},
       416,
       {{"Content-Range", ""}, {"Content-Type", "text/plain; charset=utf-8"}},
       "invalid range\n"},
      {"not modified",
       "GET",
       "/d/hundred.bin",
       {{"If-Modified-Since", kLastModified}, {"Range", "bytes=0-1"}},
       304,
       {{"X-Caller", "kept"}, {"Last-Modified", kLastModified}, {"Content-Type", ""}, {"Content-Range", ""}},
       ""},
      {"precondition failed",
       "GET",
       "/d/hundred.bin",
       {{"If-Match", "\"x\""}},
       412,
       {{"Content-Type", "application/x-test"}, {"Last-Modified", kLastModified}, {"Accept-Ranges", ""}},
       ""},
      {"index.html",
       "GET",
       "/d/index.html?a=1&b",
       {{"If-Match", "\"x\""}},
       301,
       {{"Content-Type", "application/x-test"}, {"X-Caller", "kept"}, {"Location", "./?a=1&b"}},
       "",
       true},
      {"index.html without a query", "HEAD", "/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"index.html in the query only", "GET", "/d/x?index.html", {}, 200, {{"Location", ""}}, kHundred},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve(f, c.method, c.target, c.headers);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(res.sentHeaders().get(name), value) << name;
      EXPECT_EQ(res.sentHeaders().values(name).size(), value.empty() ? 0u : 1u) << name;
    }
    if (c.every) {
      Headers sent(res.sentHeaders().fields().begin(), res.sentHeaders().fields().end());
      EXPECT_EQ(sent, c.want);
    }
  }
}

TEST_F(ServeFixture, SeveralRangesAreOneMultipartBody) {
  const File f = open(make("hundred.bin", kHundred));
  auto res = serve(f, "GET", "/hundred.bin", {{"Range", "bytes=90-,0-1"}});
  ASSERT_EQ(res.status(), 206);
  const std::string type(res.sentHeaders().get("Content-Type"));
  ASSERT_THAT(type, ::testing::MatchesRegex("multipart/byteranges; boundary=[0-9a-f]{60}"));
  const std::string b = type.substr(type.find('=') + 1);
  const std::string want = "--" + b + "\r\nContent-Range: bytes 90-99/100\r\nContent-Type: application/x-test\r\n\r\n" +
                           kHundred.substr(90) + "\r\n--" + b +
                           "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/x-test\r\n\r\n01\r\n--" + b +
                           "--\r\n";
  EXPECT_EQ(res.body(), want);
  EXPECT_EQ(res.sentHeaders().get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(res.sentHeaders().has("Content-Range"));

  // Each answer has a boundary of its own; HEAD announces the same length.
  auto head = serve(f, "HEAD", "/hundred.bin", {{"Range", "bytes=90-,0-1"}});
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body(), "");
  EXPECT_NE(head.sentHeaders().get("Content-Type"), type);
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), std::to_string(want.size()));
}

TEST_F(ServeFixture, AFileStampedWithTheEpochHasNoTime) {
  const File f = open(make("undated.bin", kHundred, {0, 0}));
  EXPECT_EQ(f.mtime, std::nullopt);
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"plain", {}, 200},
      {"If-Modified-Since", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"If-Unmodified-Since", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"If-Range", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"Range", {{"Range", "bytes=0-1"}}, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve(f, "GET", "/undated.bin", c.headers);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_FALSE(res.sentHeaders().has("Last-Modified"));
  }
  // A time of a few nanoseconds past the epoch is a time.
  EXPECT_EQ(open(make("early.bin", "x", {0, 1})).mtime, std::optional<std::time_t>(0));
}

TEST_F(ServeFixture, AFileThatCannotDeliverItsBytesIsAnInternalError) {
  const std::string path = make("shrinking.bin", kHundred);
  const File shrunk = open(path);
  ASSERT_EQ(::truncate(path.c_str(), 50), 0);  // after fstat said 100
  const File writeOnly = open(make("write-only.bin", kHundred), O_WRONLY);
  struct Case {
    const char* name;
    const File& file;
    Headers headers;
  } cases[] = {
      {"shrunk, whole", shrunk, {}},
      {"shrunk, the lost part", shrunk, {{"Range", "bytes=60-69"}}},
      {"shrunk, a part of the lost part", shrunk, {{"Range", "bytes=0-1,60-"}}},
      {"not readable", writeOnly, {}},
      {"not readable, a range", writeOnly, {{"Range", "bytes=0-1"}}},
      {"not readable, ranges", writeOnly, {{"Range", "bytes=0-1,5-6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve(c.file, "GET", "/f", c.headers);
    EXPECT_EQ(res.status(), 500);
    EXPECT_EQ(res.body(), "internal error\n");
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res.sentHeaders().has("Content-Range"));
    EXPECT_FALSE(res.sentHeaders().has("Content-Length"));
  }
  // The part that is still there is served; HEAD reads nothing.
  EXPECT_EQ(serve(shrunk, "GET", "/f", {{"Range", "bytes=0-1"}}).body(), "01");
  auto head = serve(shrunk, "HEAD", "/f");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), "100");
}

}  // namespace
}  // namespace veskarine::httpfiles
