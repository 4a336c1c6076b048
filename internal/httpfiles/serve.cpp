#include "internal/httpfiles/serve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/core/io.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/httpfiles/conditional.hpp"
#include "internal/httpfiles/date.hpp"
#include "internal/httpfiles/ranges.hpp"

namespace veskarine::httpfiles {

namespace http = core::http;

namespace {

// length bytes at offset, or nullopt when the file cannot deliver them
// (it ended early or a read failed).
std::optional<std::string> readAt(const File& f, std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = core::retryEintr([&] {
      return ::pread(f.fd.get(), out.data() + done, out.size() - done,
                     static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// The body of a 200 or 206 answer as it is put together: its bytes (none
// for HEAD, which only announces the length) and its length.
struct Body {
  const File& file;
  bool head = false;
  std::string bytes;
  std::int64_t length = 0;

  void text(std::string_view s) {
    length += static_cast<std::int64_t>(s.size());
    if (!head) bytes += s;
  }
  // The file's bytes [offset, offset + n); false when it cannot deliver them.
  bool fileBytes(std::int64_t offset, std::int64_t n) {
    length += n;
    if (head) return true;
    auto read = readAt(file, offset, n);
    if (!read) return false;
    bytes += *read;
    return true;
  }
};

// ".../index.html" is answered as its directory: a redirect to "./".
bool redirectIndex(http::ResponseWriter& w, const http::Request& r) {
  if (!r.path().ends_with("/index.html")) return false;
  std::string location = "./";
  if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
  w.header().set("Location", location);
  w.writeHeader(301);
  return true;
}

void writeNotModified(http::ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.writeHeader(304);
}

// Answers the preconditions that stop the request; false when it goes on.
bool answerPreconditions(http::ResponseWriter& w, const http::Request& r, const File& f) {
  switch (CheckPreconditions(r, f.mtime)) {
    case Precondition::Proceed: return false;
    case Precondition::NotModified: writeNotModified(w); return true;
    case Precondition::Failed: w.writeHeader(412); return true;
  }
  return false;
}

// The ranges to send (none for the whole file), or nullopt once a Range
// header that cannot be satisfied has been answered with 416.
std::optional<std::vector<ByteRange>> rangesToSend(http::ResponseWriter& w, const http::Request& r, const File& f) {
  std::string_view header = r.header("Range");
  if (!header.empty() && !RangeApplies(r, f.mtime)) header = {};
  RangeRequest asked = ParseRanges(header, f.size);
  switch (asked.outcome) {
    case RangeRequest::Ranges: return std::move(asked.ranges);
    case RangeRequest::WholeFile: return std::vector<ByteRange>{};
    case RangeRequest::NoOverlap:
      w.header().set("Content-Range", fmt::format("bytes */{}", f.size));
      http::writeText(w, 416, "invalid range: failed to overlap");
      return std::nullopt;
    case RangeRequest::Invalid: break;
  }
  http::writeText(w, 416, "invalid range");
  return std::nullopt;
}

// One range: its Content-Range and its bytes.
bool singleRange(http::ResponseWriter& w, Body& body, const ByteRange& range) {
  w.header().set("Content-Range", range.ContentRange(body.file.size));
  return body.fileBytes(range.start, range.length);
}

// Several ranges: a multipart/byteranges body whose parts carry their own
// Content-Range and the file's Content-Type.
bool multipartRanges(http::ResponseWriter& w, Body& body, const std::vector<ByteRange>& ranges) {
  const std::string partType(w.header().get("Content-Type"));
  const std::string boundary = core::hexEncode(core::randomBytes(30));
  bool ok = true;
  for (std::size_t i = 0; i < ranges.size() && ok; ++i) {
    body.text(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n", boundary,
                          ranges[i].ContentRange(body.file.size), partType));
    ok = body.fileBytes(ranges[i].start, ranges[i].length);
  }
  body.text("\r\n--" + boundary + "--\r\n");
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  return ok;
}

}  // namespace

std::optional<File> RegularFile(core::Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  File f;
  f.fd = std::move(fd);
  f.size = st.st_size;
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) f.mtime = st.st_mtim.tv_sec;
  return f;
}

void ServeFile(http::ResponseWriter& w, const http::Request& r, const File& f) {
  if (redirectIndex(w, r)) return;
  if (f.mtime) w.header().set("Last-Modified", FormatDate(*f.mtime));
  if (answerPreconditions(w, r, f)) return;
  auto ranges = rangesToSend(w, r, f);
  if (!ranges) return;

  Body body{.file = f, .head = r.method() == "HEAD"};
  bool ok = true;
  if (ranges->size() == 1) {
    ok = singleRange(w, body, ranges->front());
  } else if (ranges->size() > 1) {
    ok = multipartRanges(w, body, *ranges);
  } else {
    ok = body.fileBytes(0, f.size);
  }
  if (!ok) {
    w.header().del("Content-Range");
    http::writeText(w, 500, "internal error");
    return;
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(body.length));
  w.writeHeader(ranges->empty() ? 200 : 206);
  if (!body.head) (void)w.write(body.bytes);
}

}  // namespace veskarine::httpfiles
