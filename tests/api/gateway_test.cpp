// The service gateway against a real package store and a real dispatcher
// running small shell-script minions as their own uids (stand-in cgroup
// tree), so every request really crosses a control channel.
#include "internal/api/gateway.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/app.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/uid_pool.hpp"
#include "tests/api/fakes.hpp"
#include "tests/minion/minion_tree.hpp"
#include "tests/minion/testpackage.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::http::MemoryRequest;
using core::http::MemoryResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- helpers without a minion ----------------------------------------------

TEST(GatewayErrorStatus, ClassifiesForwardingFailures) {
  struct Case {
    core::Error err;
    int status;
    std::string_view code;
  };
  // Apart from the sentinel, the expected status hangs on the message text alone: "is not running"
  // gives 503, "timed out" gives 504, and the rest falls to 502. Rewording one of those messages
  // where it is raised would therefore change the status a client sees. The wrapped case checks
  // that added context does not hide the sentinel.
  const Case cases[] = {
      {core::Error(minion::ErrConcurrencyLimit), 429, "too_many_requests"},
      {core::wrap("forward", core::Error(minion::ErrConcurrencyLimit)), 429, "too_many_requests"},
      // The sentinel is known by identity: the same text alone is just a failure.
      {core::Error("deployment has reached its concurrent request limit"), 502, "bad_gateway"},
      {core::Error("deployment \"dep-1\" is not running"), 503, "service_unavailable"},
      {core::Error("gateway request timed out"), 504, "gateway_timeout"},
      {core::Error("operation \"x\" timed out"), 504, "gateway_timeout"},
      // "is not running" is looked at first.
      {core::Error("x is not running, timed out"), 503, "service_unavailable"},
      {core::Error("control channel closed"), 502, "bad_gateway"},
      {core::Error("invalid gateway response payload: json: bad"), 502, "bad_gateway"},
      {core::Error("disk on fire"), 502, "bad_gateway"},
  };
  for (const auto& c : cases) {
    const GatewayStatus got = gatewayErrorStatus(c.err);
    // The message is printed on failure because the rows have no names, and several of them share
    // a status and code.
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.code, c.code) << c.err.message();
  }
}

TEST(GatewayDurationText, RoundsToMillisecondsAndUsesUnitsAsNeeded) {
  struct Case {
    // Nanoseconds hold each literal in the table without loss, including sums such as 12ms +
    // 499us, so what is tested is the function's own rounding.
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Halves round up, so 500us becomes 1ms while 400us becomes 0s. Rounding has to come before the
  // unit is chosen: 999ms + 500us rounds to 1000 ms, which must read "1s" and not "1000ms". From
  // one minute on, the smaller units are written even when zero, as in "1m0s", and trailing zeros
  // of the fraction are dropped, so 450 ms after 3 s reads "3.45s".
  const Case cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {12ms, "12ms"},
      {12ms + 499us, "12ms"},
      {12ms + 500us, "13ms"},
      {999ms, "999ms"},
      {999ms + 500us, "1s"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 20ms, "1.02s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {2min + 3s + 4ms, "2m3.004s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 450ms, "1h2m3.45s"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayDurationText(c.d), c.want) << c.d.count() << "ns";
}

// ---- header rules ------------------------------------------------------------

constexpr std::string_view kPrefix = "/services/dep-1";
const GatewayOrigin kOrigin{.remoteAddr = "127.0.0.1:40404", .prefix = kPrefix};

// The four headers the gateway writes itself for kOrigin and Host "node".
minion::MultiMap withOwnForwarded(minion::MultiMap m) {
  m["x-forwarded-for"] = {"127.0.0.1"};
  m["x-forwarded-proto"] = {"http"};
  m["x-forwarded-host"] = {"node"};
  m["x-forwarded-prefix"] = {std::string(kPrefix)};
  return m;
}

// Each header is sent alone beside Host, and the whole resulting map is compared. A header that
// should be dropped must therefore leave exactly the four fields the gateway writes, and an
// unexpected extra key fails the case too.
TEST(ForwardedGatewayHeaders, EachEndToEndHeaderPassesWithAllItsValuesAndNothingElse) {
  struct Case {
    std::string name;  // as the client spells it
    std::vector<std::string> values;
    bool passes;
  };
  const Case cases[] = {
      {"Content-Type", {"text/plain"}, true},
      {"ACCEPT", {"text/html", "application/json"}, true},
      {"Authorization", {"Bearer t"}, true},
      {"cookie", {"session=1; theme=dark"}, true},
      {"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64)"}, true},
      {"Accept-Language", {"de-CH, en;q=0.5"}, true},
      {"Accept-Encoding", {"gzip, br"}, true},
      {"Range", {"bytes=0-99"}, true},
      {"If-None-Match", {"\"v1\"", "\"v2\""}, true},
      {"If-Modified-Since", {"Sat, 02 Jan 2027 10:00:00 GMT"}, true},
      {"Referer", {"http://node/services/dep-1/"}, true},
      {"Origin", {"http://node"}, true},
      // Hop-by-hop: they describe this one connection, not the request.
      {"Connection", {"keep-alive"}, false},
      {"Keep-Alive", {"timeout=5"}, false},
      {"TE", {"trailers"}, false},
      {"Trailer", {"X-Sum"}, false},
      {"Transfer-Encoding", {"chunked"}, false},
      {"Upgrade", {"websocket"}, false},
      {"Proxy-Authorization", {"Basic eDp5"}, false},
      {"Proxy-Connection", {"keep-alive"}, false},
      // The client's own idea of where it comes from.
      {"Forwarded", {"for=10.0.0.1"}, false},
      {"X-Real-IP", {"10.0.0.1"}, false},
      // Framing and everything unlisted.
      {"Content-Length", {"3"}, false},
      {"Expect", {"100-continue"}, false},
      {"X-Custom", {"1"}, false},
      {"If-Match", {"\"v1\""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::http::Headers h;
    // Host is what x-forwarded-host is made from; without it the expected map would need one entry
    // fewer.
    h.add("Host", "node");
    for (const auto& v : c.values) h.add(c.name, v);
    minion::MultiMap want = withOwnForwarded({});
    // Names reach the minion in lower case whatever the client's spelling, so "ACCEPT" with two
    // values is expected as one key "accept" holding both in order.
    if (c.passes) want[core::toLower(c.name)] = c.values;
    EXPECT_EQ(forwardedGatewayHeaders(h, kOrigin), want);
  }
  // Every passing header at once keeps each one's values in order.
  core::http::Headers all;
  all.add("Host", "node");
  all.add("Accept", "text/html");
  all.add("Cookie", "a=1");
  // This second Accept differs in case and comes after an unrelated field, so the values must be
  // gathered without regard to spelling or adjacency: "text/html" first, then "application/json".
  all.add("accept", "application/json");
  EXPECT_EQ(forwardedGatewayHeaders(all, kOrigin),
            withOwnForwarded({{"accept", {"text/html", "application/json"}}, {"cookie", {"a=1"}}}));
}

TEST(ForwardedGatewayHeaders, ForwardedHeadersComeFromTheConnectionNeverFromTheClient) {
  struct Case {
    std::string remoteAddr;
    std::vector<std::string> hosts;
    std::vector<std::string> forwardedFor, forwardedHost;  // empty: the key is absent
  };
  // The address loses its port, and an IPv6 address its brackets too, so "[::1]:8090" becomes
  // "::1". The Host value keeps both, since it is passed on as the client wrote it. When an
  // address or host is unusable its key is absent from the map, not present with an empty list.
  const Case cases[] = {
      {"127.0.0.1:40404", {"node"}, {"127.0.0.1"}, {"node"}},
      {"127.0.0.1:40404", {"node.example:8090"}, {"127.0.0.1"}, {"node.example:8090"}},
      {"[::1]:8090", {"[::1]:8090"}, {"::1"}, {"[::1]:8090"}},
      {"10.1.2.3:1", {}, {"10.1.2.3"}, {}},
      // A Host no URL could be built from, or two of them, is left out.
      {"127.0.0.1:1", {"a b"}, {"127.0.0.1"}, {}},
      {"127.0.0.1:1", {"node/x"}, {"127.0.0.1"}, {}},
      {"127.0.0.1:1", {"node\"><script>"}, {"127.0.0.1"}, {}},
      {"127.0.0.1:1", {"a", "b"}, {"127.0.0.1"}, {}},
      {"127.0.0.1:1", {std::string(256, 'h')}, {"127.0.0.1"}, {}},
      {"", {"node"}, {}, {"node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remoteAddr + " " + (c.hosts.empty() ? "-" : c.hosts.front()));
    core::http::Headers h;
    // An empty list sends no Host field and two entries send two separate fields, which is how the
    // missing and the ambiguous host are produced.
    for (const auto& host : c.hosts) h.add("Host", host);
    // Whatever the client claims is replaced, not appended to.
    h.add("X-Forwarded-For", "6.6.6.6");
    // A repeat in another spelling makes sure that all copies of the claimed address are
    // discarded, not just the first one found.
    h.add("x-forwarded-for", "7.7.7.7");
    h.add("X-Forwarded-Proto", "https");
    h.add("X-Forwarded-Host", "bank.example");
    h.add("X-Forwarded-Prefix", "/");
    // The gateway writes no port header of its own, so this one has no counterpart in the expected
    // map and has to disappear.
    h.add("X-Forwarded-Port", "443");
    const auto got = forwardedGatewayHeaders(h, {.remoteAddr = c.remoteAddr, .prefix = kPrefix});
    // The scheme and the prefix do not depend on the client's address or Host, so they are
    // expected in each case, even the one with an empty remote address.
    minion::MultiMap want{{"x-forwarded-proto", {"http"}}, {"x-forwarded-prefix", {std::string(kPrefix)}}};
    if (!c.forwardedFor.empty()) want["x-forwarded-for"] = c.forwardedFor;
    if (!c.forwardedHost.empty()) want["x-forwarded-host"] = c.forwardedHost;
    EXPECT_EQ(got, want);
  }
}

// Two filters work on headers that would otherwise pass: a field named by Connection is dropped
// whole, while a bad character drops just the value that holds it.
TEST(ForwardedGatewayHeaders, WhatConnectionNamesAndValuesWithControlCharactersStayBehind) {
  core::http::Headers h;
  h.add("Host", "node");
  // Cookie is on the passing list but is named here as belonging to this connection, so it must
  // not be forwarded. The next line does the same for User-Agent through a second Connection
  // field, in lower case and with spaces around the name, so names need trimming and comparing
  // without case.
  h.add("Connection", "keep-alive, Cookie");
  h.add("connection", " user-agent ");
  h.add("Cookie", "session=1");
  h.add("User-Agent", "curl");
  h.add("Accept", "text/html");
  // Of the six Accept values, "text/html" and the one with a tab survive. Line breaks, other
  // control characters and DEL would corrupt a header line, and an empty value is left out too; a
  // tab is legal inside a header value.
  h.add("Accept", "text/plain\r\nX-Injected: 1");
  h.add("Accept", "a\x01");
  h.add("Accept", "del\x7f");
  h.add("Accept", "");
  h.add("Accept", "tab\tinside");
  // The length is given because a plain literal would end at the NUL. It is 3 + 1 + 4 = 8 bytes.
  // This is the sole Referer value, so the key itself must be missing from the result.
  h.add("Referer", std::string("nul\0byte", 8));
  EXPECT_EQ(forwardedGatewayHeaders(h, kOrigin), withOwnForwarded({{"accept", {"text/html", "tab\tinside"}}}));
}

TEST(GatewayCookie, PathConfinedToThePrefixAndNoDomain) {
  struct Case {
    std::string setCookie, want;
  };
  // A path equal to the prefix, or continuing it with "/", is kept, and another absolute path gets
  // the prefix put in front. "/services/dep-10" begins with the same text but continues with "0",
  // so it counts as outside; so does "?x", because a cookie path has no query part. "/" becomes
  // the prefix without a trailing slash, since a cookie for "/services/dep-1/" would not be sent
  // for "/services/dep-1" itself.
  const Case cases[] = {
      // A missing Path would default to the request's directory, which
      // for "/services/dep-1" itself is "/services": every deployment's.
      {"sid=abc", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; HttpOnly", "sid=abc; HttpOnly; Path=/services/dep-1"},
      {"sid=abc; Path=/", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; Path=/app", "sid=abc; Path=/services/dep-1/app"},
      {"sid=abc; Path=/app/", "sid=abc; Path=/services/dep-1/app/"},
      {"sid=abc; path=/services", "sid=abc; Path=/services/dep-1/services"},
      {"sid=abc; Path=/services/dep-2/x", "sid=abc; Path=/services/dep-1/services/dep-2/x"},
      {"sid=abc; Path=/services/dep-10", "sid=abc; Path=/services/dep-1/services/dep-10"},
      // Already below the prefix (built from X-Forwarded-Prefix): kept.
      {"sid=abc; Path=/services/dep-1", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; Path=/services/dep-1/app", "sid=abc; Path=/services/dep-1/app"},
      {"sid=abc; Path=/services/dep-1?x", "sid=abc; Path=/services/dep-1/services/dep-1?x"},
      // No path to a browser: the prefix stands in.
      {"sid=abc; Path=", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; Path", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; Path=app", "sid=abc; Path=/services/dep-1"},
      // The last Path counts, as in a browser; only one is sent.
      {"sid=abc; Path=/a; Path=/b", "sid=abc; Path=/services/dep-1/b"},
      // Domain would reach every host below it.
      {"sid=abc; Domain=example.com; Path=/", "sid=abc; Path=/services/dep-1"},
      {"sid=abc; domain=.node", "sid=abc; Path=/services/dep-1"},
      // Everything else stays, in its order, spacing made regular.
      {"sid=a=b; Expires=Sun, 03 Jan 2027 10:00:00 GMT;Max-Age=60 ;  Secure; HttpOnly; SameSite=Lax",
       "sid=a=b; Expires=Sun, 03 Jan 2027 10:00:00 GMT; Max-Age=60; Secure; HttpOnly; SameSite=Lax; "
       "Path=/services/dep-1"},
      {"sid=abc;;", "sid=abc; Path=/services/dep-1"},
      {"lone", "lone; Path=/services/dep-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayCookie(c.setCookie, kPrefix), c.want) << c.setCookie;
}

TEST(GatewayLocation, PathAbsoluteRedirectsStayBelowThePrefix) {
  struct Case {
    std::string location, want;
  };
  // Unlike a cookie path, a location may end its path with a query or fragment, so
  // "/services/dep-1?q=1" already counts as being under the prefix. "/" keeps its slash here and
  // becomes "/services/dep-1/". "//example.com/x" begins with a slash but names another host, so
  // it must be recognised before the prefix is added.
  const Case cases[] = {
      {"/", "/services/dep-1/"},
      {"/login?next=%2F", "/services/dep-1/login?next=%2F"},
      {"/services", "/services/dep-1/services"},
      {"/services/dep-10/x", "/services/dep-1/services/dep-10/x"},
      {"/services/dep-1", "/services/dep-1"},
      {"/services/dep-1/", "/services/dep-1/"},
      {"/services/dep-1/x#top", "/services/dep-1/x#top"},
      {"/services/dep-1?q=1", "/services/dep-1?q=1"},
      // The client resolves these against a URL already below the prefix.
      {"login", "login"},
      {"./login", "./login"},
      {"../dep-1/", "../dep-1/"},
      {"?page=2", "?page=2"},
      {"#top", "#top"},
      // Somewhere else altogether.
      {"https://example.com/x", "https://example.com/x"},
      {"//example.com/x", "//example.com/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayLocation(c.location, kPrefix), c.want) << c.location;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(GatewayResponseHeaders, EachEndToEndHeaderComesBackWithItsSpelling) {
  struct Case {
    std::string key;
    std::vector<std::string> values;
    Fields want;  // after Content-Type and X-Content-Type-Options
  };
  // Fields that make sense once, such as Location, ETag and Content-Disposition, yield their first
  // usable value. Fields that may repeat, such as Set-Cookie, Vary and WWW-Authenticate, yield one
  // output field per value. The lower-case key from the minion is turned into the usual spelling,
  // "etag" to "ETag" for example.
  const Case cases[] = {
      {"location", {"/next", "/other"}, {{"Location", "/services/dep-1/next"}}},
      {"set-cookie",
       {"a=1", "b=2; Path=/x"},
       {{"Set-Cookie", "a=1; Path=/services/dep-1"}, {"Set-Cookie", "b=2; Path=/services/dep-1/x"}}},
      {"cache-control", {"no-cache", "private"}, {{"Cache-Control", "no-cache"}, {"Cache-Control", "private"}}},
      {"etag", {"\"v1\"", "\"v2\""}, {{"ETag", "\"v1\""}}},
      {"last-modified", {"Sat, 02 Jan 2027 10:00:00 GMT"}, {{"Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT"}}},
      {"expires", {"0"}, {{"Expires", "0"}}},
      {"content-disposition",
       {"attachment; filename=\"a.txt\"", "inline"},
       {{"Content-Disposition", "attachment; filename=\"a.txt\""}}},
      {"content-encoding", {"gzip"}, {{"Content-Encoding", "gzip"}}},
      {"vary", {"Accept-Encoding", "Cookie"}, {{"Vary", "Accept-Encoding"}, {"Vary", "Cookie"}}},
      {"www-authenticate",
       {"Basic realm=\"app\"", "Bearer"},
       {{"WWW-Authenticate", "Basic realm=\"app\""}, {"WWW-Authenticate", "Bearer"}}},
      // A first value that cannot be sent gives way to the next.
      {"location", {"/a\r\nSet-Cookie: x=1", "/b"}, {{"Location", "/services/dep-1/b"}}},
      // Hop-by-hop, framing, and whatever is not listed.
      {"connection", {"close"}, {}},
      {"keep-alive", {"timeout=5"}, {}},
      {"te", {"trailers"}, {}},
      {"trailer", {"X-Sum"}, {}},
      {"transfer-encoding", {"chunked"}, {}},
      {"upgrade", {"websocket"}, {}},
      {"proxy-authenticate", {"Basic"}, {}},
      {"proxy-connection", {"close"}, {}},
      {"content-length", {"999"}, {}},
      {"date", {"Thu, 01 Jan 1970 00:00:00 GMT"}, {}},
      {"access-control-allow-origin", {"*"}, {}},
      {"x-extra", {"1"}, {}},
      // Keys are lower case, as for the content type.
      {"Location", {"/x"}, {}},
      {"Set-Cookie", {"a=1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The map holds a single key, so what is returned beyond the gateway's own two fields can come
    // from nowhere else.
    const auto got = gatewayResponseHeaders({{c.key, c.values}}, kPrefix);
    // An empty result means the headers were refused as a whole. The check is fatal because the
    // next steps read the value.
    ASSERT_TRUE(got);
    // With no "content-type" in the input the gateway falls back to a generic binary type, and
    // nosniff keeps a browser from guessing another. Both come first, and the comparison below is
    // sensitive to order.
    Fields want = {{"Content-Type", "application/octet-stream"}, {"X-Content-Type-Options", "nosniff"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(*got, want);
  }
}

// Several rules are combined in one answer here, to show that dropping one value or field leaves
// its neighbours and their order alone.
TEST(GatewayResponseHeaders, ContentTypeConnectionNamedFieldsAndControlCharacters) {
  const auto got = gatewayResponseHeaders(
      {
          {"content-type", {"text/html; charset=utf-8", "text/plain"}},
          {"connection", {"close, Set-Cookie", " etag"}},
          {"set-cookie", {"a=1"}},
          {"etag", {"\"v1\""}},
          {"cache-control", {"no-store", "bad\x01", "bad\x7f", "", "tab\tok", "lf\nno"}},
          {"vary", {std::string("nul\0x", 5)}},
      },
      kPrefix);
  ASSERT_TRUE(got);
  // The first content type wins. Set-Cookie and ETag are gone because the connection values name
  // them, once after a comma and once with a leading space. Of six Cache-Control values, two can
  // be sent, and Vary disappears because its one value holds a NUL.
  EXPECT_EQ(*got, (Fields{{"Content-Type", "text/html; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Cache-Control", "no-store"},
                          {"Cache-Control", "tab\tok"}}));
  // A content type that cannot be sent is replaced.
  const auto bad = gatewayResponseHeaders({{"content-type", {"text/html\r\nX: 1"}}}, kPrefix);
  ASSERT_TRUE(bad);
  // The value with the line break is not cut at the break but replaced entirely, so no part of
  // "text/html" or "X: 1" is left.
  EXPECT_EQ(bad->front(), (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
}

TEST(GatewayResponseHeaders, BoundedInFieldsAndBytes) {
  // Counted over what would be sent: Content-Type and X-Content-Type-Options
  // ("application/octet-stream", "nosniff": 65 bytes) are two fields.
  constexpr std::size_t kOwnBytes = 12 + 24 + 22 + 7;
  // Makes n short, distinct cookie values, c000=1, c001=1 and so on, so the field limit is reached
  // long before size could matter.
  auto cookies = [](std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(fmt::format("c{:03}=1", i));
    return v;
  };
  // Two of the allowed fields are already taken by the gateway itself, so this count lands exactly
  // on the limit and must pass, while one cookie more must be refused.
  EXPECT_TRUE(gatewayResponseHeaders({{"set-cookie", cookies(kGatewayMaxResponseFields - 2)}}, kPrefix));
  EXPECT_FALSE(gatewayResponseHeaders({{"set-cookie", cookies(kGatewayMaxResponseFields - 1)}}, kPrefix));
  // Dropped fields do not count.
  EXPECT_TRUE(gatewayResponseHeaders({{"x-extra", cookies(1000)}}, kPrefix));

  // What remains for one Cache-Control value once the gateway's 65 bytes and the field's own name
  // of 13 bytes are taken off. Names and values count, but not the separators or line ends; if
  // those were counted, the exact fit below would fail.
  const std::size_t room = kGatewayMaxResponseHeaderBytes - kOwnBytes - std::string_view("Cache-Control").size();
  EXPECT_TRUE(gatewayResponseHeaders({{"cache-control", {std::string(room, 'x')}}}, kPrefix));
  // A single byte over the limit refuses the whole set of headers; nothing is cut down to fit.
  EXPECT_FALSE(gatewayResponseHeaders({{"cache-control", {std::string(room + 1, 'x')}}}, kPrefix));
}

TEST(GatewayQuery, RepeatedKeysInOrderAndMalformedPairsLeftOut) {
  // Worked through: "+" becomes a space and "%21" becomes "!", "flag" has an empty value, "=v" has
  // an empty key, and the empty pair between "&&" is skipped. "bad=%zz" has an invalid escape and
  // "semi=1;2" a bare semicolon, so both pairs are left out without spoiling the rest. Keys are
  // decoded as well, which turns "%41=%42" into A=B.
  EXPECT_EQ(gatewayQuery("x=1&x=2&y=a+b%21&flag&=v&&bad=%zz&semi=1;2&%41=%42"),
            (minion::MultiMap{{"", {"v"}}, {"A", {"B"}}, {"flag", {""}}, {"x", {"1", "2"}}, {"y", {"a b!"}}}));
  EXPECT_TRUE(gatewayQuery("").empty());
  // An escape cut short at the end of the input makes the pair malformed, so nothing remains.
  EXPECT_TRUE(gatewayQuery("a=%4").empty());
}

TEST(GatewayRoutes, OtherPathsGetTheRoutersPlainAnswers) {
  testing::TestApp app;  // no store: only the router's own answers and the path filter run
  auto handler = app.GatewayHandler();
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;
  };
  // The content type tells who answered: plain text is the router, JSON is the gateway. TRACE on
  // an unrelated path gets 404, so the method check belongs to the gateway routes and not to the
  // filter in front. PROPFIND gets 405 although the app has no store, so the method is checked
  // before the store is looked for. An id is required, which is why "/services/" matches no route.
  const Case cases[] = {
      {"GET", "/", 404, "text/plain; charset=utf-8"},
      {"GET", "/services", 404, "text/plain; charset=utf-8"},
      {"GET", "/services/", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/v2/system/info", 404, "text/plain; charset=utf-8"},
      {"TRACE", "/elsewhere", 404, "text/plain; charset=utf-8"},
      // Dot segments anywhere are refused by the filter, before routing.
      {"GET", "/elsewhere/../services/x", 400, "application/json"},
      // Both gateway routes, any method, reach the handler.
      {"GET", "/services/dep-x", 503, "application/json"},
      {"PROPFIND", "/services/dep-x/a", 405, "application/json"},
  };
  for (const auto& c : cases) {
    MemoryRequest req(c.method, c.target);
    MemoryResponse res;
    handler(res, req);
    EXPECT_EQ(res.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), c.contentType) << c.method << " " << c.target;
  }
}

// ---- against real minions ---------------------------------------------------

// A minion that answers gateway requests by path. Requests are read one
// line at a time, so a request it holds ("/hang") does not stop it from
// reading the next one.
//   /hang        no answer; prints "holding" (a log line) instead
//   /exit        exits, failing whatever is pending
//   /fail        answers with an error text
//   /text        201, content type text/plain, an extra header, a cookie, "hello"
//   /login       303 to "/" with two cookies, caching headers and framing
//                headers of its own
//   /huge-header a Cache-Control of 40,000 bytes
//   /upper-key   the content type under "Content-Type", not the lower-case key
//   /crlf        a content type holding a line break
//   /status0, /status700   those statuses with the body "oops"
//   /status/N    status N with the body "oops"
//   /not-base64  a body that is not Base64
//   /big/N       N zero bytes
//   otherwise    200 application/json: the request's payload as it arrived
constexpr const char* kScriptedMinion = R"sh(#!/bin/sh
echo ready >&3
reply() {
  printf '{"type":"http_response","request_id":"%s","payload":%s}\n' "$id" "$1" >&3
}
while IFS= read -r line; do
  rest=${line#*"\"request_id\":\""}; id=${rest%%"\""*}
  rest=${line#*"\",\"path\":\""}; path=${rest%%"\""*}
  case "$path" in
    /hang) echo "holding" ;;
    /exit) exit 0 ;;
    /fail) printf '{"type":"http_response","request_id":"%s","error":"minion secret: disk on fire"}\n' "$id" >&3 ;;
    /text) reply '{"status":201,"headers":{"content-type":["text/plain"],"x-extra":["1"],"set-cookie":["a=b"]},"body_base64":"aGVsbG8="}' ;;
    /login) reply '{"status":303,"headers":{"location":["/"],"set-cookie":["sid=1; HttpOnly","theme=dark; Path=/; Domain=example.com"],"cache-control":["no-store"],"vary":["Cookie"],"connection":["close"],"transfer-encoding":["chunked"],"content-length":["99"]}}' ;;
    /huge-header) reply "{\"status\":200,\"headers\":{\"cache-control\":[\"$(head -c 40000 /dev/zero | tr '\0' x)\"]},\"body_base64\":\"aGVsbG8=\"}" ;;
    /upper-key) reply '{"status":200,"headers":{"Content-Type":["text/plain"]},"body_base64":"aGVsbG8="}' ;;
    /crlf) reply '{"status":200,"headers":{"content-type":["text/plain\r\nSet-Cookie: a=b"]},"body_base64":"aGVsbG8="}' ;;
    /status0) reply '{"status":0,"body_base64":"b29wcw=="}' ;;
    /status700) reply '{"status":700,"body_base64":"b29wcw=="}' ;;
    /status/*) reply "{\"status\":${path#/status/},\"body_base64\":\"b29wcw==\"}" ;;
    /not-base64) reply '{"status":200,"body_base64":"!!!!"}' ;;
    /big/*) reply "{\"status\":200,\"body_base64\":\"$(head -c "${path#/big/}" /dev/zero | base64 -w0)\"}" ;;
    *) p=${line#*"\"payload\":"}; p=${p%"}"}
       reply "{\"status\":200,\"headers\":{\"content-type\":[\"application/json\"]},\"body_base64\":\"$(printf '%s' "$p" | base64 -w0)\"}" ;;
  esac
done <&3
)sh";

// A request whose body length is not declared up front, as with a
// chunked body.
class UndeclaredLength : public MemoryRequest {
 public:
  // The full body is still handed to the base class. Just the announced length is missing, so the
  // gateway cannot refuse by that number and has to find the excess while reading.
  UndeclaredLength(std::string method, std::string target, std::string body)
      : MemoryRequest(std::move(method), std::move(target), std::move(body)) {
    contentLength_.reset();
  }
};

// Forwarding failures share this one text whatever their status, whether 429, 502 or 504, so the
// client learns the kind of failure from the code and the reason stays in the audit log. An answer
// that arrived but cannot be passed on has a different text, "the service returned an invalid
// response".
constexpr std::string_view kInvalidAnswer = "the service did not return a valid response";

// Wires a store, a dispatcher, its control adapter and the app together as one node. Tests call
// deploy() to get a minion, serve() to send a request through the handler, mirrored() to see what
// the minion received and audited() to see what was recorded. Events from the dispatcher come back
// through a callback that counts log lines, which waitLogLines() uses to know that a request is
// being held.
class GatewayEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs with the pointers
    // unset. Resetting an empty unique_ptr does nothing, so that is fine.
    if (::geteuid() != 0) GTEST_SKIP() << "minion processes need root (they run as their own uids)";
    auto tree = minion::testing::layOutMinionTree(tmp.path(), store);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    paths = *tree;
    dispatcher = minion::NewDispatcher(store, paths, true,
                                       [this](const std::string& id, const std::string& name, const std::string&) {
                                         // Other event names are ignored, so the counts stand for
                                         // lines the minion printed and nothing else.
                                         if (name != "log_line") return;
                                         // Requests and events may run on other threads than the
                                         // test, so the counter is changed under the same mutex
                                         // that waitLogLines() takes.
                                         std::lock_guard lock(linesMu);
                                         ++logLines[id];
                                       });
    // The adapter works on the dispatcher given here and does not own it, so the dispatcher has to
    // be created first and destroyed later.
    control = std::make_unique<DispatcherControl>(*dispatcher);
    // The app is lent the audit log, the store, the records and the control, all owned by the
    // fixture, and so it is built once they exist.
    app = std::make_unique<testing::TestApp>(testing::Lent{
        .audit = auditLog.get(), .minions = MinionServices{.store = store, .records = records, .control = *control}});
    handler = app->GatewayHandler();
  }
  void TearDown() override {
    // Taken down in the reverse order of construction: first the app that uses the control, then
    // the control that uses the dispatcher.
    app.reset();
    control.reset();
    // This must not be left to the destructor. Members are destroyed in reverse order of
    // declaration, so logLines and linesMu would go before the dispatcher, whose callback still
    // uses both.
    dispatcher.reset();
  }

  // Installs the scripted minion under a package id of its own and
  // records a deployment; publishing or not; started when asked.
  minion::Deployment deploy(const std::string& name, bool publishes, bool start) {
    // The name keeps the package ids apart, so one test can install several minions side by side.
    const std::string packageID = "com.example.minion." + name;
    std::string manifest = minion::testing::manifestJSON(packageID, "1.0.0");
    if (publishes) {
      const std::string from = R"("permissions": ["system.counters.read"])";
      // Swaps the default permission for the one the gateway asks for. If the default manifest no
      // longer held that exact text, find() would return npos and replace() would throw, so the
      // mismatch cannot go unnoticed. Without publishes the default permission stays, and the
      // gateway answers 404 for such a deployment.
      manifest.replace(manifest.find(from), from.size(), R"("permissions": ["network.http-service.publish"])");
    }
    auto entries = minion::testing::packageEntries(manifest);
    // The script goes into the last entry of the package, so packageEntries() has to keep the
    // executable there.
    entries.back().body = kScriptedMinion;
    const std::string archive = minion::testing::gzip(minion::testing::tarArchive(entries));
    // The digest is taken over the finished gzip archive, so the manifest and the script must be
    // final by now. The same digest is then used to receive, sign and install the package.
    const std::string digest = minion::testing::sha256Hex(archive);
    extract::Reader reader = extract::testing::memoryReader(archive);
    auto staged = store.ReceivePackage(reader, static_cast<std::int64_t>(archive.size()), digest);
    if (!staged.ok()) {
      // The fatal ASSERT macros return without a value and cannot be used in a function that
      // returns a Deployment. A failure is recorded instead, and the caller gets an empty
      // Deployment, whose id matches nothing that was installed.
      ADD_FAILURE() << staged.error().message();
      return {};
    }
    auto listed = store.ListDeployments();
    // The signature is made with the fixture's key, whose public half the store was given when it
    // was constructed. If the deployments cannot be listed, an empty list is passed on.
    auto installed = store.VerifyAndInstallPackage(staged->path, digest, packageID, key.signDigest(digest),
                                                   listed.ok() ? *listed : std::vector<minion::Deployment>{});
    if (!installed.ok()) {
      ADD_FAILURE() << installed.error().message();
      return {};
    }
    auto d = store.CreateDeployment(installed->manifest, installed->digest, false, {}, minion::AllocateUID);
    if (!d.ok()) {
      ADD_FAILURE() << d.error().message();
      return {};
    }
    // With start false the deployment exists in the store but has no process, which is the "never
    // started" case of the error table.
    if (start) {
      auto started = dispatcher->Start(*d, false);
      EXPECT_TRUE(started.ok()) << started.error().message();
    }
    return *d;
  }

  MemoryResponse serve(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    MemoryRequest req(method, target, body);
    // Fields are added one by one in the order given, so a test can send the same name twice or in
    // different spellings.
    for (const auto& [k, v] : headers) req.mutableHeaders().add(k, v);
    req.setRemoteAddr("127.0.0.1:40404");
    MemoryResponse res;
    // The handler runs in the calling thread and returns when the answer is complete. Tests that
    // need overlapping requests have to call serve() from threads of their own.
    handler(res, req);
    return res;
  }

  // The payload the mirror route saw, from its answer.
  core::json::Object mirrored(const MemoryResponse& res) {
    auto v = core::json::parse(res.body());
    if (!v || !v->is_object()) {
      // The output is cut to 200 characters because a mirrored body can be more than a megabyte
      // long.
      ADD_FAILURE() << "not a JSON object: " << res.body().substr(0, 200);
      return {};
    }
    return v->as_object();
  }

  // The tests rely on this giving back all records so far, oldest first: they read back() as the
  // newest one and compare sizes before and after a request.
  std::vector<audit::Record> audited() const { return auditLog->Recent(0); }

  // Waits (at most 20 s) until id has printed n log lines.
  bool waitLogLines(const std::string& id, int n) {
    // 1000 rounds of 20 ms make up the 20 seconds. The lock lives in an inner block so that it is
    // released during the sleep; otherwise the callback could hardly get in to raise the count.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(linesMu);
        // Looking up an id that has printed nothing yet creates it with a count of 0, so no
        // separate check is needed.
        if (logLines[id] >= n) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::string errorEnvelope(std::string_view code, std::string_view message) {
    // Doubled braces are literal ones in a fmt string, so the result reads
    // {"error":{"code":"bad_gateway","message":"..."}} and ends with a newline. Nothing is
    // escaped, so this suits messages without quotes or backslashes.
    return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message) + "\n";
  }

  // Declaration order matters from here on: the store needs the directory and the public key while
  // it is constructed, and the records need the store. The directory, declared first, is also the
  // last to be destroyed.
  testutil::TempDir tmp{"gateway"};
  minion::testing::SigningKey key;
  minion::Store store{tmp / "minions", minion::DefaultPolicy(), {key.publicKey()}};
  minion::LaunchPaths paths;
  std::unique_ptr<minion::Dispatcher> dispatcher;
  std::unique_ptr<audit::Log> auditLog = audit::NewLog(500);
  StoreRecords records{store};
  std::unique_ptr<DispatcherControl> control;
  std::unique_ptr<testing::TestApp> app;
  core::http::Handler handler;
  // Guards logLines, which the dispatcher's callback writes and waitLogLines() reads.
  std::mutex linesMu;
  std::map<std::string, int> logLines;
};

// One table drives the gateway into each refusal and failure, checking the answer the client sees
// together with the audit record, or the absence of one.
TEST_F(GatewayEnv, EveryAnswerOfTheErrorTable) {
  const auto pub = deploy("pub", true, true);
  const auto priv = deploy("private", false, true);
  const auto idle = deploy("idle", true, false);
  const auto stopped = deploy("stopped", true, true);
  ASSERT_TRUE(dispatcher->Stop(stopped.DeploymentID).ok());
  const auto broken = deploy("broken", true, true);
  // The minion is already running when its manifest disappears. The gateway can then no longer
  // read whether the deployment may publish, and the expected answer is 404, although there is a
  // process that could reply.
  fs::remove(store.PackageDir(broken.PackageID, broken.Version) + "/manifest.json");
  // It shares the fixture's audit log, so a record written by this app would be noticed by the
  // same size check.
  testing::TestApp degraded({.audit = auditLog.get()});  // no minion services
  auto degradedHandler = degraded.GatewayHandler();

  struct Case {
    std::string name, method, target;
    std::string body;
    bool degraded = false;
    int status;
    std::string code, message;
    std::string action = "";     // the audit record's action, "" for none
    std::string detailHas = "";  // part of its detail
  };
  const std::string svc = "/services/" + pub.DeploymentID;
  const std::string noService = "no service published at this address";
  // Missing, non-publishing and unreadable deployments get the same 404 and text, so a client
  // cannot tell which of them it hit. The first case names no real deployment and still expects
  // 400, which shows that the path is checked before the lookup. The size case asks for 4 *
  // 1,048,576 + 1 = 4,194,305 bytes, one more than an answer may hold.
  const Case cases[] = {
      {"dot-dot", "GET", "/services/dep-none/a/../b", "", false, 400, "bad_request", "invalid request path"},
      {"encoded dot-dot", "GET", svc + "/a/%2e%2e/b", "", false, 400, "bad_request", "invalid request path"},
      {"encoded upper-case dots", "GET", svc + "/%2E%2E", "", false, 400, "bad_request", "invalid request path"},
      {"dot", "GET", svc + "/./x", "", false, 400, "bad_request", "invalid request path"},
      {"encoded dot", "GET", svc + "/%2e/x", "", false, 400, "bad_request", "invalid request path"},
      {"dot in the id", "GET", "/services/%2e%2e", "", false, 400, "bad_request", "invalid request path"},
      {"TRACE", "TRACE", svc + "/x", "", false, 405, "method_not_allowed",
       "method not supported by the service gateway"},
      {"CONNECT", "CONNECT", svc, "", false, 405, "method_not_allowed", "method not supported by the service gateway"},
      {"no store", "GET", svc + "/x", "", true, 503, "service_unavailable", "node is in degraded/recovery mode"},
      {"no such deployment", "GET", "/services/dep-none/x", "", false, 404, "not_found", noService},
      {"not publishing", "GET", "/services/" + priv.DeploymentID + "/x", "", false, 404, "not_found", noService},
      {"manifest unreadable", "GET", "/services/" + broken.DeploymentID + "/x", "", false, 404, "not_found", noService},
      {"never started", "GET", "/services/" + idle.DeploymentID + "/x", "", false, 503, "service_unavailable",
       "this service is not currently running"},
      {"stopped", "GET", "/services/" + stopped.DeploymentID, "", false, 503, "service_unavailable",
       "this service is not currently running"},
      {"body over 1 MiB", "POST", svc + "/x", std::string(kGatewayBodyLimit + 1, 'b'), false, 413, "payload_too_large",
       "request body exceeds the gateway limit"},
      {"minion error", "GET", svc + "/fail", "", false, 502, "bad_gateway", std::string(kInvalidAnswer),
       "gateway.request_failed", "GET /fail: minion secret: disk on fire"},
      {"not Base64", "GET", svc + "/not-base64", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /not-base64"},
      {"over 4 MiB", "GET", svc + "/big/" + std::to_string(kGatewayResponseLimit + 1), "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /big/4194305"},
      // An interim status is never the final answer.
      {"status 100", "GET", svc + "/status/100", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /status/100"},
      {"status 101", "POST", svc + "/status/101", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "POST /status/101"},
      {"status 103", "GET", svc + "/status/103", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /status/103"},
      {"status 199", "GET", svc + "/status/199", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /status/199"},
      {"header fields over 32 KiB", "GET", svc + "/huge-header", "", false, 502, "bad_gateway",
       "the service returned an invalid response", "gateway.invalid_response", "GET /huge-header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole table, so each case compares with the count taken just before
    // its own request.
    const std::size_t before = audited().size();
    MemoryRequest req(c.method, c.target, c.body);
    MemoryResponse res;
    (c.degraded ? degradedHandler : handler)(res, req);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), errorEnvelope(c.code, c.message));
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(res.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    // The text of the "/fail" answer contains this word. It may appear in the audit detail but
    // must not reach the client.
    EXPECT_THAT(res.body(), Not(HasSubstr("secret")));
    const auto records = audited();
    if (c.action.empty()) {
      EXPECT_EQ(records.size(), before) << "refusals before the minion are not audited";
      continue;
    }
    // Fatal because the newest record is read right after; a count of before + 1 also rules out a
    // request being recorded twice.
    ASSERT_EQ(records.size(), before + 1);
    const audit::Record& rec = records.back();
    EXPECT_EQ(rec.Actor, "gateway");
    EXPECT_EQ(rec.Action, c.action);
    // The detail is compared in full. It holds the method and the path below the deployment,
    // followed by the error text when the request itself failed.
    EXPECT_EQ(rec.Detail, c.detailHas);
    EXPECT_EQ(rec.DeployID, pub.DeploymentID);
    EXPECT_FALSE(rec.Successful);
  }
}

TEST_F(GatewayEnv, ForwardsPathQueryHeadersAndTheClientAddress) {
  const auto d = deploy("pub", true, true);
  // The target mixes a repeated key, an invalid escape, a bare semicolon and a plus sign. The
  // headers below mix a repeated name, an unlisted one and a claimed client address, so one
  // request covers the rules for queries and headers all the way to the minion.
  auto res = serve("GET", "/services/" + d.DeploymentID + "/api/items?x=1&x=2&bad=%zz&semi=1;2&sp=a+b", "",
                   {{"Accept", "text/html"},
                    {"Cookie", "session=secret"},
                    {"X-Custom", "1"},
                    {"accept", "application/json"},
                    {"Authorization", "Bearer token"},
                    {"Content-Type", "text/plain"},
                    {"X-Forwarded-For", "6.6.6.6"}});
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(res.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  const auto seen = mirrored(res);
  EXPECT_EQ(core::json::encode(seen),
            R"({"method":"GET","path":"/api/items","query":{"sp":["a b"],"x":["1","2"]},)"
            R"("headers":{"accept":["text/html","application/json"],"authorization":["Bearer token"],)"
            R"("content-type":["text/plain"],"cookie":["session=secret"],"x-forwarded-for":["127.0.0.1"],)"
            R"("x-forwarded-prefix":["/services/)" +
                d.DeploymentID + R"("],"x-forwarded-proto":["http"]},"remote_address":"127.0.0.1:40404"})");

  // Exactly one record, with the status sent and the time taken.
  const auto records = audited();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Actor, "gateway");
  EXPECT_EQ(records[0].Action, "gateway.request");
  EXPECT_EQ(records[0].DeployID, d.DeploymentID);
  EXPECT_TRUE(records[0].Successful);
  // The time taken varies from run to run, so the pattern accepts each form the duration text can
  // have for a short request: 0s, 1 to 999 ms without a leading zero, or seconds with a fraction.
  EXPECT_TRUE(
      std::regex_match(records[0].Detail, std::regex(R"(GET /api/items -> 200 \((0s|[1-9][0-9]{0,2}ms|[0-9.]+s)\))")))
      << records[0].Detail;
}

TEST_F(GatewayEnv, ThePathBelowTheDeployment) {
  const auto d = deploy("pub", true, true);
  const std::string base = "/services/" + d.DeploymentID;
  struct Case {
    std::string target, path;
  };
  // The deployment's address with or without a trailing slash is the root path, and the query is
  // not part of the path. Escapes are decoded before forwarding, so "%20" arrives as a space and
  // "%2F" as an ordinary slash: the minion cannot tell "c%2Fd" from "c/d".
  const Case cases[] = {
      {base, "/"},
      {base + "/", "/"},
      {base + "?q=1", "/"},
      {base + "/a/b/", "/a/b/"},
      {base + "/a%20b/c%2Fd", "/a b/c/d"},
  };
  for (const auto& c : cases) {
    auto res = serve("GET", c.target);
    ASSERT_EQ(res.status(), 200) << c.target << ": " << res.body();
    const auto seen = mirrored(res);
    EXPECT_EQ(seen.at("path").as_string(), c.path) << c.target;
  }
  // Every method of the set is forwarded as it is.
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto res = serve(method, base + "/m");
    ASSERT_EQ(res.status(), 200) << method;
    EXPECT_EQ(mirrored(res).at("method").as_string(), method);
  }
  // HTTP gives the answer to a HEAD request no body, so there is nothing for mirrored() to parse
  // and the status has to do.
  auto head = serve("HEAD", base + "/m");
  EXPECT_EQ(head.status(), 200);
}

TEST_F(GatewayEnv, BodiesUpToOneMebibyteAreForwarded) {
  const auto d = deploy("pub", true, true);
  const std::string target = "/services/" + d.DeploymentID + "/upload";
  std::string body(kGatewayBodyLimit, '\0');
  // 7 is odd, so each run of 256 bytes contains all 256 values, NUL included. The second term
  // moves the pattern on by one for each 4096-byte block: byte 0 is 0, while byte 4096 is 28672 +
  // 1, which is 1 modulo 256. Blocks that were lost or swapped on the way would therefore show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  // The minion sends the payload back with the body still in Base64, where 1,048,576 bytes take
  // 1,398,104 characters. That stays well under the 4 MiB allowed for an answer, so the request
  // limit is what this tests.
  auto res = serve("POST", target, body, {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(res.status(), 200) << res.body().substr(0, 200);
  const auto seen = mirrored(res);
  auto decoded = core::base64Decode(std::string(seen.at("body_base64").as_string()));
  ASSERT_TRUE(decoded.ok());
  // The comparison is done by hand because EXPECT_EQ would print both megabyte-long strings on a
  // failure.
  EXPECT_TRUE(*decoded == body) << "the body arrived changed";

  // Here the length is declared, and a single byte over the limit is enough for a refusal.
  EXPECT_EQ(serve("POST", target, body + "x").status(), 413);
  // A body of no declared length (chunked) is read through the limit.
  for (std::size_t size : {kGatewayBodyLimit, kGatewayBodyLimit + 1}) {
    UndeclaredLength req("POST", target, std::string(size, 'u'));
    MemoryResponse answer;
    handler(answer, req);
    // The exact limit must pass and one byte more must fail, the same boundary as with a declared
    // length.
    EXPECT_EQ(answer.status(), size > kGatewayBodyLimit ? 413 : 200) << size;
  }
  // No body: no "body_base64".
  auto empty = serve("POST", target);
  ASSERT_EQ(empty.status(), 200);
  // The key is left out altogether, not sent as an empty string.
  EXPECT_FALSE(mirrored(empty).contains("body_base64"));
}

TEST_F(GatewayEnv, WhatComesBackOfTheMinionsAnswer) {
  const auto d = deploy("pub", true, true);
  const std::string base = "/services/" + d.DeploymentID;
  struct Case {
    std::string path;
    int status;
    std::string contentType;
    std::size_t bodySize;
    std::string body;  // when bodySize is 0
    bool successful;
    std::vector<std::pair<std::string, std::string>> more = {};  // fields after the two the gateway always sends
  };
  // Statuses 0 and 700 lie outside what HTTP can carry, so 502 is sent in their place, yet the
  // body "oops" still goes through; 599 is passed on as it is. In "/login" the Domain is dropped,
  // both cookies are confined to the prefix, and the minion's own framing headers are gone. A
  // content type under "Content-Type" or with a line break does not count, which leaves the
  // generic binary type.
  const Case cases[] = {
      {"/text", 201, "text/plain", 0, "hello", true, {{"Set-Cookie", "a=b; Path=" + base}}},
      {"/login",
       303,
       "application/octet-stream",
       0,
       "",
       true,
       {{"Location", base + "/"},
        {"Set-Cookie", "sid=1; HttpOnly; Path=" + base},
        {"Set-Cookie", "theme=dark; Path=" + base},
        {"Cache-Control", "no-store"},
        {"Vary", "Cookie"}}},
      {"/upper-key", 200, "application/octet-stream", 0, "hello", true},
      {"/crlf", 200, "application/octet-stream", 0, "hello", true},
      {"/status0", 502, "application/octet-stream", 0, "oops", false},
      {"/status700", 502, "application/octet-stream", 0, "oops", false},
      {"/status/200", 200, "application/octet-stream", 0, "oops", true},
      {"/status/599", 599, "application/octet-stream", 0, "oops", false},
      {"/big/" + std::to_string(kGatewayResponseLimit), 200, "application/octet-stream", kGatewayResponseLimit, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = serve("GET", base + c.path);
    EXPECT_EQ(res.status(), c.status);
    // The largest answer is described by its size because its body is all zero bytes; for the
    // other cases a size of 0 means that the text in body applies, which may itself be empty.
    if (c.bodySize > 0) {
      EXPECT_EQ(res.body(), std::string(c.bodySize, '\0'));
    } else {
      EXPECT_EQ(res.body(), c.body);
    }
    // The content type, nosniff, and only the passing headers, rewritten.
    std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", c.contentType},
                                                             {"X-Content-Type-Options", "nosniff"}};
    want.insert(want.end(), c.more.begin(), c.more.end());
    // The full list is compared in order, so a header the gateway should have dropped, such as
    // "x-extra" from "/text", would make this fail.
    EXPECT_EQ(res.sentHeaders().fields(), want);
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), c.contentType);
    EXPECT_EQ(res.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    const auto records = audited();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Action, "gateway.request");
    // Just the beginning is compared because the time taken follows. The status in it is the one
    // sent to the client, so "/status0" is recorded as "-> 502".
    EXPECT_THAT(records.back().Detail,
                ::testing::StartsWith("GET " + c.path + " -> " + std::to_string(c.status) + " ("));
    // An answer that came through but carries a server error is still recorded as
    // "gateway.request", only marked as not successful. The redirect with 303 counts as a success.
    EXPECT_EQ(records.back().Successful, c.successful);
  }
}

TEST_F(GatewayEnv, SeventeenthConcurrentRequestIsRefusedAndTheHeldOnesTimeOut) {
  const auto d = deploy("busy", true, true);
  const std::string base = "/services/" + d.DeploymentID;
  std::vector<std::future<MemoryResponse>> held;
  for (int i = 0; i < 16; ++i) {
    // launch::async forces a thread per request; a deferred call would not start until get() and
    // the requests would never overlap. The lambdas refer to base, which is declared before held:
    // should the test return early, the futures are destroyed first, and each waits for its thread
    // to finish.
    held.push_back(std::async(std::launch::async, [&] { return serve("GET", base + "/hang"); }));
  }
  // The minion prints a line for each request it received and holds.
  ASSERT_TRUE(waitLogLines(d.DeploymentID, 16));

  auto refused = serve("GET", base + "/more");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body(), errorEnvelope("too_many_requests", kInvalidAnswer));
  auto records = audited();
  // A held request is recorded when it ends, so at this point the refusal is the only record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Action, "gateway.request_failed");
  EXPECT_EQ(records[0].Detail, "GET /more: deployment has reached its concurrent request limit");

  // Unanswered for 15 seconds: 504.
  for (auto& f : held) {
    // Blocks until that request has run into its timeout. The sixteen waits overlap, so together
    // they last about as long as one.
    auto res = f.get();
    EXPECT_EQ(res.status(), 504);
    EXPECT_EQ(res.body(), errorEnvelope("gateway_timeout", kInvalidAnswer));
  }
  records = audited();
  // The earlier refusal plus the sixteen timeouts. The loop below starts at 1 because record 0 is
  // the refusal.
  ASSERT_EQ(records.size(), 17u);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Action, "gateway.request_failed");
    EXPECT_EQ(records[i].Detail, "GET /hang: gateway request timed out");
    EXPECT_FALSE(records[i].Successful);
  }
  // Room again.
  EXPECT_EQ(serve("GET", base + "/again").status(), 200);
}

TEST_F(GatewayEnv, MinionExitingWhileRequestsWaitGivesBadGateway) {
  const auto d = deploy("crashy", true, true);
  const std::string base = "/services/" + d.DeploymentID;
  auto held = std::async(std::launch::async, [&] { return serve("GET", base + "/hang"); });
  // The minion reads its requests one after the other. Waiting for the log line makes sure that
  // "/hang" has been read and is pending before "/exit" ends the process.
  ASSERT_TRUE(waitLogLines(d.DeploymentID, 1));
  auto exiting = serve("GET", base + "/exit");
  // Nothing answers the held request; it returns because the closing channel fails whatever is
  // still waiting, well before its own timeout would.
  auto pending = held.get();
  for (const auto* res : {&exiting, &pending}) {
    EXPECT_EQ(res->status(), 502);
    EXPECT_EQ(res->body(), errorEnvelope("bad_gateway", kInvalidAnswer));
  }
  const auto records = audited();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> details = {records[0].Detail, records[1].Detail};
  // The two requests end on different threads at nearly the same time, so the order of their
  // records is not fixed and has to be made so before comparing.
  std::sort(details.begin(), details.end());
  EXPECT_THAT(details, ElementsAre("GET /exit: control channel closed", "GET /hang: control channel closed"));
}

}  // namespace
}  // namespace veskarine::api
