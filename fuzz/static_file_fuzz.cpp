// Fuzzes the static-file rules of package httpfiles with arbitrary
// requests for one file. The first byte chooses the file (its size, and
// whether it carries a time); the rest is a request line ("GET /path")
// and header fields ("Range: bytes=0-9"), one a line. Nothing may crash,
// and beyond that:
//  - every header value that parses as an HTTP date writes back to the
//    same second and reads again to it;
//  - the ranges of a Range header that are honoured lie inside the file,
//    are at most kMaxRanges and do not overlap;
//  - a 200 or 206 answer announces the length of the body it sends (HEAD:
//    of the body GET would send), a 200 is the whole file, a single range
//    is those bytes of it, and no answer is larger than kMaxRanges times
//    the file plus the multipart framing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/core/http.hpp"
#include "internal/core/text.hpp"
#include "internal/httpfiles/date.hpp"
#include "internal/httpfiles/ranges.hpp"
#include "internal/httpfiles/serve.hpp"

namespace {

using namespace veskarine;

constexpr std::int64_t kSizes[] = {0, 1, 100, 1000};

// The file's bytes: its offsets in decimal, over and over.
const std::string& content() {
  static const std::string* bytes = [] {
    auto* s = new std::string;
    for (int i = 0; s->size() < 1000; ++i) *s += std::to_string(i) + " ";
    s->resize(1000);
    return s;
  }();
  return *bytes;
}

// The file, once per process.
int fileFd() {
  static const int fd = [] {
    const int f = ::memfd_create("static-file-fuzz", MFD_CLOEXEC);
    if (f < 0 || ::write(f, content().data(), content().size()) != static_cast<ssize_t>(content().size())) {
      std::abort();
    }
    return f;
  }();
  return fd;
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void checkDate(std::string_view value) {
  auto t = httpfiles::ParseDate(value);
  if (!t) return;
  const std::string again = httpfiles::FormatDate(*t);
  if (httpfiles::ParseDate(again) != t) fail("date does not read back", value);
}

void checkRanges(std::string_view value, std::int64_t size) {
  const httpfiles::RangeRequest r = httpfiles::ParseRanges(value, size);
  if (r.outcome != httpfiles::RangeRequest::Ranges && !r.ranges.empty()) fail("ranges with a refusal", value);
  if (r.ranges.size() > httpfiles::kMaxRanges) fail("too many ranges", value);
  for (std::size_t i = 0; i < r.ranges.size(); ++i) {
    const auto& a = r.ranges[i];
    if (a.start < 0 || a.length < 1 || a.start + a.length > size) fail("range outside the file", value);
    for (std::size_t j = 0; j < i; ++j) {
      const auto& b = r.ranges[j];
      if (a.start < b.start + b.length && b.start < a.start + a.length) fail("ranges overlap", value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::int64_t fileSize = kSizes[data[0] % 4];
  const bool dated = (data[0] & 4) == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto lines = core::split(text, "\n");
  const std::string_view requestLine = lines[0];
  const std::size_t space = requestLine.find(' ');
  std::string method(requestLine.substr(0, space));
  std::string target = space == std::string_view::npos ? "/" : std::string(requestLine.substr(space + 1));
  if (method.empty()) method = "GET";
  if (!target.starts_with("/")) target = "/" + target;
  core::http::MemoryRequest r(method, target);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (value.starts_with(" ")) value.remove_prefix(1);
    r.mutableHeaders().add(lines[i].substr(0, colon), value);
    checkDate(value);
    checkRanges(value, fileSize);
  }

  httpfiles::File f;
  f.fd = core::Fd(::dup(fileFd()));
  f.size = fileSize;
  if (dated) f.mtime = 1700000000;
  core::http::MemoryResponse w;
  w.header().set("Content-Type", "application/octet-stream");
  httpfiles::ServeFile(w, r, f);

  const std::string& body = w.body();
  const std::string_view file = std::string_view(content()).substr(0, static_cast<std::size_t>(fileSize));
  const bool head = method == "HEAD";
  const int status = w.status();
  if (status == 200 || status == 206) {
    const std::string length(w.sentHeaders().get("Content-Length"));
    if (!head && length != std::to_string(body.size())) fail("Content-Length is not the body's", length);
    if (head && !body.empty()) fail("HEAD with a body", body);
  }
  if (status == 200 && !head && body != file) fail("200 is not the whole file", target);
  if (status == 206 && !head && !w.sentHeaders().get("Content-Type").starts_with("multipart/")) {
    auto range = w.sentHeaders().get("Content-Range");
    std::int64_t first = 0, last = 0;
    if (std::sscanf(std::string(range).c_str(), "bytes %ld-%ld/", &first, &last) != 2 ||
        body != file.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1))) {
      fail("206 is not the range it names", range);
    }
  }
  if (body.size() > httpfiles::kMaxRanges * (static_cast<std::size_t>(fileSize) + 300) + 100) {
    fail("answer larger than the ranges allow", target);
  }
  return 0;
}
