#include "internal/api/httputil.hpp"

namespace veskarine::api {

void writeJSON(core::http::ResponseWriter& w, int status, const core::json::Value& v) {
  writeJSONText(w, status, core::json::encode(v));
}

void writeJSONText(core::http::ResponseWriter& w, int status, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  (void)w.write(body);
}

void writeJSONError(core::http::ResponseWriter& w, int status, std::string_view message) {
  core::json::Object o;
  o["error"] = message;
  writeJSON(w, status, o);
}

void writeJSONErrorCode(core::http::ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  core::json::Object o;
  o["code"] = code;
  o["error"] = message;
  writeJSON(w, status, o);
}

bool decodeJSON(core::http::ResponseWriter& w, core::http::Request& r, core::json::Value& out, std::size_t limit) {
  if (r.contentLength() && *r.contentLength() > limit) {
    writeJSONError(w, 400, "invalid JSON body");
    return false;
  }
  // Feed the body to an incremental parser until the first value is
  // complete, so nothing after it is read and memory stays bounded by
  // the value itself.
  core::json::StreamParser p;
  char buf[16 * 1024];
  std::size_t left = limit;
  while (!p.done()) {
    auto n = left == 0 ? core::Result<std::size_t>(std::size_t{0}) : r.read(buf, std::min(sizeof buf, left));
    if (!n) break;
    left -= *n;
    if (*n == 0) {
      (void)p.finish();
      break;
    }
    if (!p.write(std::string_view(buf, *n))) break;
  }
  auto v = p.release();
  if (!v) {
    writeJSONError(w, 400, "invalid JSON body");
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace veskarine::api
