// The JSON answers and the JSON request decoding every handler uses.
#pragma once

#include <cstdint>

#include <concepts>
#include <string_view>

#include "internal/core/http.hpp"
#include "internal/core/json.hpp"

namespace veskarine::api {

// Content-Type "application/json", X-Content-Type-Options "nosniff", the
// status, the value's JSON and one line feed. Write errors are ignored:
// the status is already sent.
void writeJSON(core::http::ResponseWriter& w, int status, const core::json::Value& v);
// The same for a value already encoded (its JSON text, without the final
// line feed), for answers assembled from parts encoded once.
void writeJSONText(core::http::ResponseWriter& w, int status, std::string_view json);
// {"error": message}
void writeJSONError(core::http::ResponseWriter& w, int status, std::string_view message);
// {"code": code, "error": message}
void writeJSONErrorCode(core::http::ResponseWriter& w, int status, std::string_view message, std::string_view code);

// Reads the first JSON value of the body (nothing after it is read) into
// out. On failure answers 400 "invalid JSON body" and returns false; so
// does a body declared longer than `limit`, or a value that has not ended
// within its first `limit` bytes.
bool decodeJSON(core::http::ResponseWriter& w, core::http::Request& r, core::json::Value& out,
                std::size_t limit = SIZE_MAX);

// The same into a type that fills itself from a value:
//   core::Result<void> T::fromJSON(const core::json::Value&)
// (keys it does not have are ignored; wrong types fail).
template <class T>
  requires requires(T t, const core::json::Value& v) {
    { t.fromJSON(v) } -> std::same_as<core::Result<void>>;
  }
bool decodeJSON(core::http::ResponseWriter& w, core::http::Request& r, T& target, std::size_t limit = SIZE_MAX) {
  core::json::Value v;
  if (!decodeJSON(w, r, v, limit)) return false;
  if (!target.fromJSON(v)) {
    writeJSONError(w, 400, "invalid JSON body");
    return false;
  }
  return true;
}

}  // namespace veskarine::api
