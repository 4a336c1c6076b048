// Serving one opened file as the answer to a GET or HEAD.
//
// The caller decides which file a request names and opens it (how it is
// found safely is the caller's business: see the panel in package api);
// this serves it with the usual static-file rules: a request path ending
// in "/index.html" is redirected to its directory, Last-Modified from the
// file's time, conditional requests (conditional.hpp), single and multiple
// byte ranges (ranges.hpp), HEAD without body. Size and time come from
// fstat of the descriptor, the bytes from pread on it, so a file renamed or
// replaced while it is served is still the one that was opened.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "internal/core/fd.hpp"
#include "internal/core/http.hpp"

namespace veskarine::httpfiles {

// A regular file opened for serving.
struct File {
  core::Fd fd;
  std::int64_t size = 0;
  std::optional<std::time_t> mtime;  // none when the file carries no time
};

// fd as a File when fstat says it is a regular file; nullopt otherwise (a
// directory, a device, a pipe, or fstat failed). A file stamped with the
// Unix epoch, as reproducible package builds do, carries no usable time.
std::optional<File> RegularFile(core::Fd fd);

// Answers r with f. The caller has set Content-Type (which the parts of a
// multipart answer repeat) and any headers of its own; they go out with
// every answer, the 304 Not Modified excepted, which drops Content-Type,
// Content-Length and Content-Encoding. The answers:
//   301 to "./" (with r's query)     r's path ends in "/index.html"
//   412                              a precondition failed
//   304                              not modified
//   416 "invalid range"              a Range header that does not parse
//   416 "invalid range: failed to overlap", Content-Range "bytes */size"
//                                    no range starts within the file
//   206 with Content-Range           one range
//   206 multipart/byteranges         several ranges
//   200 with the whole file          no range, or ranges not honoured
//   500 "internal error"             the file could not deliver its bytes
// 200 and 206 carry Accept-Ranges "bytes" and Content-Length; a HEAD gets
// the same headers and no body.
void ServeFile(core::http::ResponseWriter& w, const core::http::Request& r, const File& f);

}  // namespace veskarine::httpfiles
