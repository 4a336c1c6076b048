// DownloadAndVerify over libcurl.
//
// libcurl pushes the body into a write callback, so the download drives the
// staging file directly: the header callback watches each response's header
// block end, and only when the final answer is a 200 whose declared length
// (if any) fits the limit does it create the staging file. Redirect bodies
// never reach the callback; anything else aborts the transfer before a body
// byte is taken. One CURLOPT_TIMEOUT_MS covers connecting, the headers and
// the whole body.
#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/core/text.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

namespace {

constexpr long kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h != nullptr) curl_url_cleanup(h);
  }
};

// Whether the authority after "scheme://" names a host. libcurl reads
// "https:///x" as the host x; that URL has an empty host.
bool namesHost(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with("[")) return authority.size() > 2;  // an IPv6 literal
  return !authority.substr(0, authority.find(':')).empty();
}

// Whether the URL parses as an absolute http or https URL with a host.
bool parseDownloadURL(const std::string& url, UrlHandle& u) {
  if (u.h == nullptr || !namesHost(url)) return false;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = core::toLower(scheme);
    ok = (s == "http" || s == "https") && host[0] != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

struct Transfer {
  CURL* curl = nullptr;
  std::string stagingDir;
  std::int64_t limit = 0;

  // The response being received: its status text and declared length.
  long status = 0;
  std::string statusText;
  std::optional<std::int64_t> contentLength;
  bool chunked = false;

  std::optional<StagingFile> staging;  // set once the final 200 arrived
  std::optional<core::Error> failure;  // why a callback stopped the transfer
};

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string unexpectedStatus(const Transfer& t) {
  return t.statusText.empty() ? std::to_string(t.status) : t.statusText;
}

// The end of one response's header block: decide about the body.
bool headersDone(Transfer& t) {
  if (t.staging) return true;  // trailers after a chunked body
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 100 && t.status < 200) return true;  // interim answer
  if (t.status >= 300 && t.status < 400) return true;  // libcurl decides whether to follow
  if (t.status != 200) {
    t.failure = core::Error("download: unexpected status " + unexpectedStatus(t));
    return false;
  }
  if (!t.chunked && t.contentLength && *t.contentLength > t.limit) {
    t.failure = core::Error::sentinelf(ErrArchiveTooLarge,
                                       fmt::format("server reports {} bytes (limit {})", *t.contentLength, t.limit));
    return false;
  }
  auto staging = StagingFile::create(t.stagingDir, t.limit);
  if (!staging) {
    t.failure = staging.error();
    return false;
  }
  t.staging.emplace(std::move(*staging));
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t nitems, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * nitems;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const std::size_t sp = line.find(' ');
    t.statusText = sp == std::string_view::npos ? "" : std::string(trimLine(line.substr(sp + 1)));
    t.contentLength.reset();
    t.chunked = false;
    return n;
  }
  if (trimLine(line).empty()) return headersDone(t) ? n : 0;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = core::toLower(trimLine(line.substr(0, colon)));
  const std::string_view value = trimLine(line.substr(colon + 1));
  if (name == "content-length") {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size() && v >= 0) t.contentLength = v;
  } else if (name == "transfer-encoding") {
    t.chunked = core::toLower(value).find("chunked") != std::string::npos;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t nitems, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * nitems;
  if (!t.staging) {
    // A body of an answer that is not the final 200 (a redirect that is
    // not followed): it is never staged.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    t.failure = core::Error("download: unexpected status " + unexpectedStatus(t));
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = t.staging->append(data, n); !r) {
    t.failure = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

core::Result<StagedArchive> DownloadAndVerify(const std::string& url, std::string_view expectedSHA256,
                                              const std::string& stagingDir, Limits limits) {
  globalInit();
  UrlHandle parsed;
  if (!parseDownloadURL(url, parsed)) {
    return core::errorf("url must be an absolute http(s) URL, got {}", core::quote(url));
  }
  auto expected = NormalizeSHA256(expectedSHA256);
  if (!expected) return expected.error();

  EasyHandle easy;
  if (easy.h == nullptr) return core::Error("create request: cannot create a transfer handle");
  Transfer t;
  t.curl = easy.h;
  t.stagingDir = stagingDir;
  t.limit = limits.MaxArchiveBytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = easy.h;
  bool setup = curl_easy_setopt(c, CURLOPT_CURLU, parsed.h) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  // A proxy tunnel's own "200 Connection established" must not look like
  // the answer.
  setup = setup && curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  setup = setup && curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (limits.DownloadTimeout.count() > 0) {
    setup =
        setup && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.DownloadTimeout.count())) == CURLE_OK;
  }
  if (!setup) {
    return core::wrap("create request", core::Error(errbuf[0] != '\0' ? errbuf : "unsupported transfer option"));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.failure) return *t.failure;  // the staging file, if any, goes with t
  if (rc != CURLE_OK) {
    const std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // Once the final answer's headers are in, the failure is the body's.
    return core::wrap(t.staging ? "read archive body" : "download", core::Error(cause));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200 || !t.staging) {
    return core::Error("download: unexpected status " + unexpectedStatus(t));
  }
  return t.staging->finish(*expected);
}

}  // namespace veskarine::extract
