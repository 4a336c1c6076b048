/*
 * Compiles route patterns into segment lists and picks, for each request, either a handler or one
 * of the router's own answers. The decision is made by lookup(), which writes nothing; serve() and
 * computeOnly() both go through it, so the choice of thread and the answer follow the same rules.
 * Lookup::route points into routes_, which is read without a lock, so registration has to be
 * complete before requests are served.
 */
#include "internal/api/router.hpp"

#include <algorithm>
#include <set>

#include "internal/core/text.hpp"

namespace veskarine::api {

namespace http = core::http;

core::Result<void> Router::handle(std::string_view pattern, http::Handler handler, bool computeOnly) {
  auto sp = pattern.find(' ');
  if (sp == std::string_view::npos || sp == 0) return core::errorf("bad route pattern {:?}", pattern);
  Route route{std::string(pattern.substr(0, sp)), {}, std::move(handler), computeOnly};
  std::string_view path = pattern.substr(sp + 1);
  if (path.empty() || path[0] != '/') return core::errorf("bad route pattern {:?}", pattern);
  auto parts = core::split(path.substr(1), "/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      if (name.ends_with("...")) {
        // match() returns as soon as it reaches a Rest segment, so anything after one would never
        // be compared.
        if (i + 1 != parts.size()) return core::errorf("bad route pattern {:?}", pattern);
        route.segments.push_back({Segment::Rest, std::string(name.substr(0, name.size() - 3))});
      } else {
        route.segments.push_back({Segment::Wildcard, std::string(name)});
      }
    } else {
      route.segments.push_back({Segment::Literal, std::string(s)});
    }
  }
  routes_.push_back(std::move(route));
  return core::ok();
}

// With values null this only tests the route, so the scan in lookup() copies no strings for routes
// that lose. On false, values may already hold some entries.
bool Router::match(const Route& route, const std::vector<std::string>& segs,
                   std::vector<std::pair<std::string, std::string>>* values) {
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.kind == Segment::Rest) {
      if (values) {
        std::string rest;
        // For "/a/{p...}", the path "/a/b/c" gives p = "b/c"; "/a" starts the loop at j ==
        // segs.size() and gives an empty p.
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += segs[j];
        }
        values->emplace_back(s.text, std::move(rest));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Segment::Literal) {
      if (segs[i] != s.text) return false;
    } else {
      if (segs[i].empty()) return false;
      if (values) values->emplace_back(s.text, segs[i]);
    }
  }
  // Routes longer than the path have failed above; this refuses paths longer than the route.
  return segs.size() == route.segments.size();
}

// Relies on the order of Segment::Kind. For "/a/b", "/a/{x}" beats "/{y}/b", because the first
// differing kind decides. Equal routes give false, so the one registered first stays chosen.
bool Router::moreSpecific(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

// Resolves segments on a stack: "/a/./b/../c/" becomes "/a/c/". A ".." with nothing left to remove
// is dropped, so "/../a" becomes "/a".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view s : core::split(p, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  std::string clean = "/";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean += out[i];
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/".
  bool trailing = p.size() > 1 && (p.ends_with("/") || p.ends_with("/.") || p.ends_with("/.."));
  if (trailing && clean != "/") clean.push_back('/');
  return clean;
}

Router::Lookup Router::lookup(const http::Request& r) const {
  Lookup out;
  const std::string& raw = r.rawPath();
  if (raw.empty() || raw[0] != '/') {
    out.status = 400;
    return out;
  }
  std::string clean = cleanPath(r.path());
  if (clean != r.path()) {
    out.status = 301;
    // Built from the raw path, so that percent-escapes survive in the Location header.
    out.location = cleanPath(raw);
    if (!r.rawQuery().empty()) out.location += "?" + r.rawQuery();
    return out;
  }
  std::vector<std::string> segs;
  for (std::string_view s : core::split(std::string_view(raw).substr(1), "/")) {
    auto dec = http::unescapePath(s);
    if (!dec) {
      out.status = 400;
      return out;
    }
    segs.push_back(std::move(*dec));
  }

  // A set, so Allow is sorted and free of duplicates: DELETE on a path with GET and POST routes
  // yields "GET, HEAD, POST".
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!match(route, segs, nullptr)) continue;
    bool methodOK = route.method == r.method() || (route.method == "GET" && r.method() == "HEAD");
    if (!methodOK) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!out.route || moreSpecific(route, *out.route)) out.route = &route;
  }
  if (out.route) {
    match(*out.route, segs, &out.values);
  } else if (allowed.empty()) {
    out.status = 404;
  } else {
    out.status = 405;
    out.allow = core::join(std::vector<std::string>(allowed.begin(), allowed.end()), ", ");
  }
  return out;
}

bool Router::computeOnly(const http::Request& r) const {
  Lookup l = lookup(r);
  // Status 0 guarantees a non-null route, so the order of this test matters.
  return l.status != 0 || l.route->computeOnly;
}

void Router::serve(http::ResponseWriter& w, http::Request& r) const {
  Lookup l = lookup(r);
  switch (l.status) {
    case 0:
      for (auto& [k, v] : l.values) r.setPathValue(std::move(k), std::move(v));
      l.route->handler(w, r);
      return;
    case 301:
      w.header().set("Location", l.location);
      http::writeText(w, 301, "Moved Permanently");
      return;
    case 404: http::writeText(w, 404, "404 page not found"); return;
    case 405:
      w.header().set("Allow", l.allow);
      http::writeText(w, 405, "Method Not Allowed");
      return;
    default: http::writeText(w, 400, "400 Bad Request");
  }
}

}  // namespace veskarine::api
