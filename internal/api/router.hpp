// Method-and-path routing.
//
// Patterns are "METHOD /literal/{name}/{rest...}": "{name}" matches exactly
// one path segment and "{rest...}" the remainder of the path (possibly
// empty). Segments are matched after percent-decoding, so "{name}" never
// spans a "/" that was sent as "/", while an escaped "%2F" stays inside one
// segment. When several patterns match, the more specific one wins,
// segment by segment: a literal beats "{name}", which beats "{rest...}". A
// GET pattern also answers HEAD. A path that matches no pattern gets a
// plain-text 404; one that matches only under other methods gets 405 with
// an Allow header. A path that is not in clean form ("//", "/./", "/../")
// is redirected (301) to its clean form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"

namespace veskarine::api {

class Router {
 public:
  // pattern: "GET /api/v2/system/info". Fails on a malformed pattern.
  // computeOnly marks a handler that neither blocks nor reads a body, so
  // the server may run it on its I/O thread.
  core::Result<void> handle(std::string_view pattern, core::http::Handler handler, bool computeOnly = false);
  // Serves one request.
  void serve(core::http::ResponseWriter& w, core::http::Request& r) const;
  // Whether serving r runs only compute-only code: a route marked so, or
  // the router's own answers (404, 405, redirects, bad paths).
  bool computeOnly(const core::http::Request& r) const;

 private:
  struct Segment {
    enum Kind { Literal, Wildcard, Rest } kind;
    std::string text;  // literal text or wildcard name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    core::http::Handler handler;
    bool computeOnly = false;
  };
  // The outcome of routing a request, before anything is written.
  struct Lookup {
    int status = 0;        // 0: a route matched; else the router's own answer
    std::string location;  // 301
    std::string allow;     // 405
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> values;  // wildcards
  };
  Lookup lookup(const core::http::Request& r) const;
  static bool match(const Route& route, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// The clean form of a URL path: one leading slash, no empty, "." or ".."
// segments, a trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace veskarine::api
