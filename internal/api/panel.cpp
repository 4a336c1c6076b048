// Panel access: short-lived tokens and the static files of a package's
// web panel.
//
// A browser cannot sign requests, so the controller asks (signed) for a
// panel token and opens the panel under
// /api/v2/minions/deployments/{id}/panel/{token}/; the panel's pages refer
// to their other files with relative URLs, which stay under the same token.
//
// The files come from an installed package, which is untrusted content: a
// package keeps its symbolic links, absolute ones included, the files are
// read as root, and the minion may change its package's directories while
// a request is served. So no file is ever named by a path: the package
// directory is opened beneath the store's packages directory with no link
// on the way, and the panel file is resolved beneath that descriptor in
// one openat2 call that refuses every step out of the package (an absolute
// link, a ".." above it, a magic link). Links that stay inside the package
// keep working, also those that lead out of panel/; anything else is
// answered like a missing file. Size, time and type come from fstat of the
// opened descriptor, the bytes from pread on it.
//
// Serving follows the usual static-file rules: Last-Modified from the
// file's modification time, conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), single
// and multiple byte ranges, HEAD without body. The panel has no ETags.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/api/app.hpp"
#include "internal/api/httputil.hpp"
#include "internal/core/path.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/minion/install.hpp"
#include "internal/pairing/pairing.hpp"

namespace veskarine::api {

namespace http = core::http;

namespace {

constexpr std::string_view kPanelCSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// ---- media types -----------------------------------------------------------

// The built-in table, extended (never overridden) by the system's
// /etc/mime.types, so the common web types are the same on every node.
std::map<std::string, std::string> loadMediaTypes(const std::string& mimeTypesFile) {
  std::map<std::string, std::string> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::ifstream in(mimeTypesFile);
  std::string line;
  while (std::getline(in, line)) {
    auto f = core::fields(line);
    if (f.size() < 2 || f[0].starts_with("#")) continue;
    std::string type(f[0]);
    if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (f[i].starts_with("#")) break;
      types.emplace("." + core::toLower(f[i]), type);
    }
  }
  return types;
}

// The media type for a file name's extension (from the last "." of its
// final element), or "application/octet-stream".
std::string mediaTypeOf(std::string_view path) {
  static const std::map<std::string, std::string> types = loadMediaTypes("/etc/mime.types");
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(core::toLower(base.substr(dot)));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// ---- HTTP dates ------------------------------------------------------------

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A small cursor over a date text; every reader fails the whole parse.
struct DateScanner {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int digits(std::size_t n) {
    int v = 0;
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // One of names; returns its index.
  template <std::size_t N>
  int oneOf(const char* const (&names)[N]) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(std::string_view(names[i]).size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void clock(std::tm& tm) {
    tm.tm_hour = digits(2);
    literal(":");
    tm.tm_min = digits(2);
    literal(":");
    tm.tm_sec = digits(2);
  }
};

std::optional<std::time_t> toUnix(std::tm tm, bool ok) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
  return timegm(&tm);
}

// The three date forms HTTP/1.1 accepts: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  {
    DateScanner d{text};
    std::tm tm{};
    d.oneOf(kDays);
    d.literal(", ");
    tm.tm_mday = d.digits(2);
    d.literal(" ");
    tm.tm_mon = d.oneOf(kMonths);
    d.literal(" ");
    tm.tm_year = d.digits(4) - 1900;
    d.literal(" ");
    d.clock(tm);
    d.literal(" GMT");
    if (d.ok && d.s.empty()) return toUnix(tm, true);
  }
  {
    DateScanner d{text};
    std::tm tm{};
    d.oneOf(kLongDays);
    d.literal(", ");
    tm.tm_mday = d.digits(2);
    d.literal("-");
    tm.tm_mon = d.oneOf(kMonths);
    d.literal("-");
    const int yy = d.digits(2);
    tm.tm_year = yy < 69 ? yy + 100 : yy;
    d.literal(" ");
    d.clock(tm);
    d.literal(" GMT");
    if (d.ok && d.s.empty()) return toUnix(tm, true);
  }
  {
    DateScanner d{text};
    std::tm tm{};
    d.oneOf(kDays);
    d.literal(" ");
    tm.tm_mon = d.oneOf(kMonths);
    d.literal(" ");
    if (d.ok && d.s.starts_with(" ")) {
      d.literal(" ");
      tm.tm_mday = d.digits(1);
    } else {
      tm.tm_mday = d.digits(2);
    }
    d.literal(" ");
    d.clock(tm);
    d.literal(" ");
    tm.tm_year = d.digits(4) - 1900;
    if (d.ok && d.s.empty()) return toUnix(tm, true);
  }
  return std::nullopt;
}

// ---- conditional requests --------------------------------------------------

enum class Cond { None, True, False };

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entity tag at the start of s ("text" or W/"text") and what follows
// it; an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// How a list of entity tags (If-Match, If-None-Match) fares against a
// resource without an entity tag: only "*" can match it.
bool listMatchesNoETag(std::string_view list) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

// A date condition: None when absent, unparsable or the file has no time;
// otherwise whether the file (to the second) is no newer than the date.
Cond notNewerThan(std::string_view header, std::optional<std::time_t> mtime) {
  if (header.empty() || !mtime) return Cond::None;
  auto t = parseHTTPDate(header);
  if (!t) return Cond::None;
  return *mtime <= *t ? Cond::True : Cond::False;
}

// ---- byte ranges -----------------------------------------------------------

struct ByteRange {
  std::int64_t start = 0, length = 0;
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// What a Range header asks for: the ranges in out (None; empty when there
// is no header), a header that does not parse (Invalid), ranges that all
// start past the end (NoOverlap), or ranges not worth honouring (Ignore:
// more than kMaxRanges of them, or two that overlap), which are answered
// with the whole file as the usual static servers do, so that a short
// header can never ask for an answer many times the file's size.
enum class RangeError { None, Invalid, NoOverlap, Ignore };

constexpr std::size_t kMaxRanges = 16;

// A non-negative decimal; an optional "+" is accepted, as HTTP libraries do.
std::optional<std::int64_t> parseOffset(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The ranges of a Range header ("bytes=0-99,200-,-50") over a file of
// size bytes, in the order asked. Ranges that start past the end are
// dropped; when that leaves none, the answer is NoOverlap. Counting stops
// at the first range past kMaxRanges, so a long header costs no more than
// a short one.
RangeError parseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeError::None;
  if (!header.starts_with("bytes=")) return RangeError::Invalid;
  bool noOverlap = false;
  std::size_t count = 0;
  for (std::string_view rest = header.substr(6); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view ra = trimOWS(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (ra.empty()) continue;
    if (++count > kMaxRanges) {
      out.clear();
      return RangeError::Ignore;
    }
    const std::size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::Invalid;
    const std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The last N bytes.
      if (last.empty() || last.front() == '-') return RangeError::Invalid;
      auto n = parseOffset(last);
      if (!n) return RangeError::Invalid;
      // The last zero bytes are no bytes at all.
      if (*n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      const std::int64_t take = std::min(*n, size);
      r.start = size - take;
      r.length = take;
    } else {
      auto start = parseOffset(first);
      if (!start) return RangeError::Invalid;
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseOffset(last);
        if (!end || r.start > *end) return RangeError::Invalid;
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  std::vector<ByteRange> sorted = out;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) {
      out.clear();
      return RangeError::Ignore;
    }
  }
  return RangeError::None;
}

// ---- the file --------------------------------------------------------------

// An open panel file.
struct PanelFile {
  core::Fd fd;
  std::int64_t size = 0;
  std::optional<std::time_t> mtime;  // none when the file carries no time
};

// The package directory packages/<id>/<version>, opened beneath the
// store's packages directory with no symbolic link on the way.
core::Result<core::Fd> openPackageDir(const minion::Store& store, const minion::Deployment& dep) {
  auto packages = fsutil::OpenRoot(store.PackagesDir());
  if (!packages) return packages.error();
  return fsutil::OpenDirBeneath(packages->get(), dep.PackageID + "/" + dep.Version, {.links = fsutil::Links::None});
}

// Opens rel (relative to the package directory) for serving when it
// resolves beneath packageDir to a regular file; nullopt otherwise
// (missing, a directory, not a plain file, or a link leading out of the
// package). O_NONBLOCK keeps a named pipe from holding the open.
std::optional<PanelFile> openPanelFile(int packageDir, const std::string& rel) {
  auto fd = fsutil::OpenBeneath(packageDir, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, {.links = fsutil::Links::Beneath});
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  PanelFile f;
  f.fd = std::move(*fd);
  f.size = st.st_size;
  // A file stamped with the Unix epoch (as reproducible package builds do)
  // carries no usable time.
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) f.mtime = st.st_mtim.tv_sec;
  return f;
}

// length bytes at offset, or nullopt when the file cannot deliver them.
std::optional<std::string> readAt(const PanelFile& f, std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(f.fd.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

void writeNotModified(http::ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.writeHeader(304);
}

// Answers r with the file: redirect of ".../index.html", preconditions,
// ranges, HEAD. The Content-Type is already set.
void serveFile(http::ResponseWriter& w, http::Request& r, const PanelFile& f) {
  if (r.path().ends_with("/index.html")) {
    std::string location = "./";
    if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
    w.header().set("Location", location);
    w.writeHeader(301);
    return;
  }

  if (f.mtime) w.header().set("Last-Modified", httpDate(*f.mtime));
  const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";

  Cond match = Cond::None;
  if (std::string_view im = r.header("If-Match"); !im.empty()) {
    match = listMatchesNoETag(im) ? Cond::True : Cond::False;
  } else {
    match = notNewerThan(r.header("If-Unmodified-Since"), f.mtime);
  }
  if (match == Cond::False) {
    w.writeHeader(412);
    return;
  }
  if (std::string_view inm = r.header("If-None-Match"); !inm.empty()) {
    if (listMatchesNoETag(inm)) {
      if (getOrHead) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return;
    }
  } else if (getOrHead && notNewerThan(r.header("If-Modified-Since"), f.mtime) == Cond::True) {
    writeNotModified(w);
    return;
  }

  std::string_view rangeHeader = r.header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    // A range only applies to the version the client names in If-Range.
    if (std::string_view ir = r.header("If-Range"); !ir.empty()) {
      bool same = false;
      if (scanETag(ir).first.empty() && f.mtime) {
        auto t = parseHTTPDate(ir);
        same = t && *t == *f.mtime;
      }
      if (!same) rangeHeader = {};
    }
  }

  std::vector<ByteRange> ranges;
  switch (parseRanges(rangeHeader, f.size, ranges)) {
    case RangeError::None:
    case RangeError::Ignore: break;
    case RangeError::NoOverlap:
      w.header().set("Content-Range", fmt::format("bytes */{}", f.size));
      http::writeText(w, 416, "invalid range: failed to overlap");
      return;
    case RangeError::Invalid: http::writeText(w, 416, "invalid range"); return;
  }
  const bool head = r.method() == "HEAD";
  int status = 200;
  std::string body;
  std::int64_t bodySize = f.size;
  auto read = [&](std::int64_t offset, std::int64_t length) -> bool {
    if (head) return true;
    auto bytes = readAt(f, offset, length);
    if (!bytes) return false;
    body += *bytes;
    return true;
  };

  bool ok = true;
  if (ranges.size() == 1) {
    status = 206;
    w.header().set("Content-Range", ranges[0].contentRange(f.size));
    bodySize = ranges[0].length;
    ok = read(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string partType(w.header().get("Content-Type"));
    const std::string boundary = core::hexEncode(core::randomBytes(30));
    bodySize = 0;
    for (std::size_t i = 0; i < ranges.size() && ok; ++i) {
      std::string partHead = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                         i == 0 ? "" : "\r\n", boundary, ranges[i].contentRange(f.size), partType);
      bodySize += static_cast<std::int64_t>(partHead.size()) + ranges[i].length;
      if (!head) body += partHead;
      ok = read(ranges[i].start, ranges[i].length);
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    bodySize += static_cast<std::int64_t>(closing.size());
    if (!head) body += closing;
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    ok = read(0, f.size);
  }
  if (!ok) {
    w.header().del("Content-Range");
    http::writeText(w, 500, "internal error");
    return;
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(bodySize));
  w.writeHeader(status);
  if (!head) (void)w.write(body);
}

std::optional<std::string> absolutePath(const std::string& p) {
  if (p.starts_with("/")) return core::cleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return core::joinPath(cwd, p);
}

}  // namespace

void App::handlePanelToken(http::ResponseWriter& w, http::Request& r) {
  const std::string_view id = r.pathValue("id");
  if (!findDeployment(id).dep) {
    writeJSONError(w, 404, "unknown deployment");
    return;
  }
  auto token = Pairing->IssuePanelToken(controllerFromRequest(r), id);
  if (!token) {
    writeJSONError(w, 500, token.error().message());
    return;
  }
  core::json::Object o;
  o["token"] = *token;
  writeJSON(w, 200, o);
}

void App::handlePanel(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.pathValue("id"));
  const std::string_view token = r.pathValue("token");
  if (token.empty() || Pairing == nullptr || !Pairing->VerifyPanelToken(id, token)) {
    http::writeText(w, 401, "panel access token missing or invalid");
    return;
  }
  auto found = findDeployment(id);
  if (!found.dep) {
    http::writeText(w, 404, "unknown deployment");
    return;
  }
  auto loaded = Store->LoadManifest(found.dep->PackageID, found.dep->Version);
  if (!loaded.manifest) {
    http::writeText(w, 500, "package unavailable");
    return;
  }
  auto root = absolutePath(core::joinPath(loaded.dir, "panel"));
  if (!root) {
    http::writeText(w, 500, "internal error");
    return;
  }

  std::string requested(r.pathValue("path"));
  if (requested.empty()) requested = "index.html";
  if (requested.find("..") != std::string::npos) {
    http::writeText(w, 400, "invalid path");
    return;
  }
  const std::string joined = core::joinPath(*root, requested);
  const std::string rootPrefix = *root == "/" ? *root : *root + "/";
  if (joined != *root && !joined.starts_with(rootPrefix)) {
    http::writeText(w, 400, "path escapes panel root");
    return;
  }

  std::optional<PanelFile> file;
  if (auto pkg = openPackageDir(*Store, *found.dep)) {
    const std::string below = joined == *root ? "" : joined.substr(rootPrefix.size());
    file = openPanelFile(pkg->get(), core::joinPath("panel", below));
  }
  if (!file) {
    http::writeText(w, 404, "not found");
    return;
  }

  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", kPanelCSP);
  w.header().set("Content-Type", mediaTypeOf(joined));
  serveFile(w, r, *file);
}

}  // namespace veskarine::api
