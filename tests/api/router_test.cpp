/*
 * Checks how the router picks a handler from method and path, what it answers when none fits, and
 * how it brings a path into normal form. A shared helper registers patterns whose handlers write
 * back their own pattern and the wildcard values they received, so a response body shows both
 * which route won and how the path was split. Requests are built in memory and passed straight to
 * the router, without an App or authentication.
 */
#include "internal/api/router.hpp"

#include <gtest/gtest.h>

namespace veskarine::api {
namespace {

using core::http::MemoryRequest;
using core::http::MemoryResponse;

// A router whose handlers answer with their pattern and wildcard values.
Router testRouter() {
  Router r;
  for (const char* p :
       {"GET /api/v2/system/info", "POST /api/v2/shares", "GET /api/v2/shares", "DELETE /api/v2/shares/{name}",
        "GET /api/v2/minions/deployments/{id}", "DELETE /api/v2/minions/deployments/{id}",
        "GET /api/v2/minions/deployments/{id}/events", "GET /api/v2/minions/deployments/{id}/panel/{token}/{path...}",
        "GET /files/{path...}", "GET /files/special"}) {
    // The handler outlives this loop, so it captures its own copy of the pattern.
    std::string pattern = p;
    EXPECT_TRUE(r.handle(pattern, [pattern](core::http::ResponseWriter& w, core::http::Request& req) {
                   std::string body = pattern;
                   for (const char* k : {"name", "id", "token", "path"}) {
                     // Empty values are left out, so a request ending in "/panel/tok/" shows no
                     // path.
                     if (!req.pathValue(k).empty()) body += fmt::format(" {}={}", k, req.pathValue(k));
                   }
                   (void)w.write(body);
                 }).ok());
  }
  return r;
}

// HEAD falls back to the GET route, and Allow lists the methods in alphabetical order with HEAD
// added wherever GET exists. An encoded slash stays within its segment, so a%2Fb is one name, a/b,
// while a literal slash makes two segments and gives 404. A literal pattern wins over a wildcard:
// /files/special has its own route, but /files/special/x goes to {path...}.
TEST(Router, Routes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // prefix of the expected body
    const char* allow = "";
  };
  const Case cases[] = {
      {"GET", "/api/v2/system/info", 200, "GET /api/v2/system/info"},
      {"HEAD", "/api/v2/system/info", 200, "GET /api/v2/system/info"},
      {"POST", "/api/v2/system/info", 405, "Method Not Allowed", "GET, HEAD"},
      {"PUT", "/api/v2/shares", 405, "Method Not Allowed", "GET, HEAD, POST"},
      {"GET", "/api/v2/nothing", 404, "404 page not found"},
      {"GET", "/api/v2/shares/", 404, "404 page not found"},
      {"DELETE", "/api/v2/shares/media", 200, "DELETE /api/v2/shares/{name} name=media"},
      {"DELETE", "/api/v2/shares/a%2Fb", 200, "DELETE /api/v2/shares/{name} name=a/b"},
      {"DELETE", "/api/v2/shares/a/b", 404, "404 page not found"},
      {"GET", "/api/v2/minions/deployments/d1", 200, "GET /api/v2/minions/deployments/{id} id=d1"},
      {"GET", "/api/v2/minions/deployments/d1/events", 200, "GET /api/v2/minions/deployments/{id}/events id=d1"},
      {"POST", "/api/v2/minions/deployments/d1", 405, "Method Not Allowed", "DELETE, GET, HEAD"},
      {"GET", "/api/v2/minions/deployments/d1/panel/tok/a/b.css", 200,
       "GET /api/v2/minions/deployments/{id}/panel/{token}/{path...} id=d1 token=tok path=a/b.css"},
      {"GET", "/api/v2/minions/deployments/d1/panel/tok/", 200,
       "GET /api/v2/minions/deployments/{id}/panel/{token}/{path...} id=d1 token=tok"},
      {"GET", "/files/special", 200, "GET /files/special"},
      {"GET", "/files/special/x", 200, "GET /files/{path...} path=special/x"},
      {"GET", "/api/v2/system/info?x=1", 200, "GET /api/v2/system/info"},
  };
  Router r = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    MemoryRequest req(c.method, c.target);
    MemoryResponse res;
    r.serve(res, req);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body().substr(0, std::string_view(c.body).size()), c.body);
    // The default "" also demands that answers other than 405 carry no Allow value.
    EXPECT_EQ(res.sentHeaders().get("Allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The redirect comes before the route lookup: /api/./v2/shares/ is redirected although the
// resulting path has no route. The query string is kept.
TEST(Router, RedirectsUncleanPaths) {
  Router r = testRouter();
  for (auto [target, location] : {std::pair{"/api//v2/system/info", "/api/v2/system/info"},
                                  {"/api/v2/x/../system/info?a=b", "/api/v2/system/info?a=b"},
                                  {"/api/./v2/shares/", "/api/v2/shares/"}}) {
    MemoryRequest req("GET", target);
    MemoryResponse res;
    r.serve(res, req);
    EXPECT_EQ(res.status(), 301) << target;
    EXPECT_EQ(res.sentHeaders().get("Location"), location) << target;
  }
}

// A pattern needs a path, the path must begin with "/", and a {rest...} wildcard must be its last
// segment.
TEST(Router, RejectsBadPatterns) {
  Router r;
  EXPECT_FALSE(r.handle("GET", nullptr).ok());
  EXPECT_FALSE(r.handle("GET api", nullptr).ok());
  EXPECT_FALSE(r.handle("GET /a/{rest...}/b", nullptr).ok());
}

// A trailing slash survives, ".." at the root stays at the root, and a path ending in ".." results
// in a directory with its slash.
TEST(CleanPath, Forms) {
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(cleanPath("/a/../../b"), "/b");
  EXPECT_EQ(cleanPath("/a/./b/.."), "/a/");
}

}  // namespace
}  // namespace veskarine::api
