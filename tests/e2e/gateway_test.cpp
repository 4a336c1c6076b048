// The service gateway of the built agent: the echo example installed
// with autostart through the controller CLI, then real HTTP requests to the
// gateway port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}
std::string headerOf(const std::string& response, const std::string& name) {
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  for (std::string_view line : core::split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && core::toLower(line.substr(0, colon)) == core::toLower(name)) {
      return std::string(core::trimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

// The agent with the echo example installed (autostart) and running.
class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
    auto id = node.installEcho();
    ASSERT_TRUE(id) << node.lastOutput;
    dep = *id;
    const auto view = node.deployment(dep);
    ASSERT_TRUE(view.is_object()) << node.lastOutput;
    ASSERT_EQ(core::json::encode(view.at("state")), R"("running")") << core::json::encode(view);
  }

  std::string get(const std::string& target, const std::string& headers = "") {
    Conn c(node.agent.gatewayPort);
    return c.request("GET " + target + " HTTP/1.1\r\nHost: node\r\n" + headers + "\r\n");
  }
  // The echo minion's JSON description of the request it received.
  core::json::Object echoed(const std::string& response) {
    auto v = core::json::parse(bodyOf(response));
    if (!v || !v->is_object()) {
      ADD_FAILURE() << response.substr(0, 300);
      return {};
    }
    return v->as_object();
  }
  // The node's audit records, oldest first.
  std::vector<core::json::Object> activity() {
    auto res = node.agent.vesctl({"call", "GET", "/api/v2/activity"});
    std::vector<core::json::Object> out;
    auto v = core::json::parseFirst(res.output);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << res.output;
      return out;
    }
    for (const auto& e : v->as_object().at("events").as_array()) out.push_back(e.as_object());
    return out;
  }

  MinionNode node;
  std::string dep;
};

TEST_F(GatewayE2E, ForwardsToTheMinionAndAudits) {
  const std::string base = "/services/" + dep;
  auto res = get(base + "/api/items?x=1&x=2",
                 "Accept: text/html\r\nAccept: application/json\r\nCookie: s=1\r\nX-Custom: 1\r\n"
                 "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Prefix: /\r\nConnection: keep-alive, X-Custom\r\n");
  ASSERT_EQ(statusLine(res), "HTTP/1.1 200 OK") << res;
  EXPECT_EQ(headerOf(res, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(res, "X-Content-Type-Options"), "nosniff");
  auto seen = echoed(res);
  EXPECT_EQ(core::json::encode(seen.at("path")), R"("/api/items")");
  EXPECT_EQ(core::json::encode(seen.at("query")), R"({"x":["1","2"]})");
  EXPECT_EQ(core::json::encode(seen.at("headers")),
            R"({"accept":["text/html","application/json"],"cookie":["s=1"],"x-forwarded-for":["127.0.0.1"],)"
            R"("x-forwarded-host":["node"],"x-forwarded-prefix":[")" +
                base + R"("],"x-forwarded-proto":["http"]})");
  EXPECT_TRUE(std::string(seen.at("remote_address").as_string()).starts_with("127.0.0.1:"));

  for (const std::string& target : {base, base + "/"}) {
    auto root = get(target);
    ASSERT_EQ(statusLine(root), "HTTP/1.1 200 OK") << target << ": " << root;
    EXPECT_EQ(core::json::encode(echoed(root).at("path")), R"("/")") << target;
  }

  // A status no client could read becomes 502.
  auto odd = get(base + "/status/700");
  EXPECT_EQ(statusLine(odd), "HTTP/1.1 502 Bad Gateway") << odd;
  EXPECT_EQ(statusLine(get(base + "/status/204")), "HTTP/1.1 204 No Content");

  bool audited = false;
  for (const auto& rec : activity()) {
    if (rec.at("action").as_string() != "gateway.request") continue;
    const std::string detail(rec.at("detail").as_string());
    if (!detail.starts_with("GET /api/items -> 200 (")) continue;
    audited = true;
    EXPECT_EQ(rec.at("actor").as_string(), "gateway");
    EXPECT_EQ(rec.at("deployment_id").as_string(), dep);
    EXPECT_TRUE(rec.at("successful").as_bool());
    EXPECT_TRUE(detail.ends_with("ms)") || detail.ends_with("s)")) << detail;
  }
  EXPECT_TRUE(audited);
}

TEST_F(GatewayE2E, RefusalsOnTheWire) {
  const std::string base = "/services/" + dep;
  struct Case {
    std::string request;
    std::string status, body;
  };
  const Case cases[] = {
      {"GET " + base + "/%2e%2e/x HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"bad_request","message":"invalid request path"}})"},
      {"TRACE " + base + "/x HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":{"code":"method_not_allowed","message":"method not supported by the service gateway"}})"},
      {"GET /services/dep-00000000000000000000000000000000/x HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 404 Not Found",
       R"({"error":{"code":"not_found","message":"no service published at this address"}})"},
      // Refused on the declared length, before any body byte is asked for.
      {"POST " + base + "/x HTTP/1.1\r\nHost: node\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       R"({"error":{"code":"payload_too_large","message":"request body exceeds the gateway limit"}})"},
      {"GET /elsewhere HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found"},
  };
  for (const auto& c : cases) {
    Conn conn(node.agent.gatewayPort);
    auto res = conn.request(c.request);
    EXPECT_EQ(statusLine(res), c.status) << c.request;
    EXPECT_EQ(bodyOf(res), c.body + "\n") << c.request;
  }

  // A body of exactly 1 MiB is forwarded whole.
  const std::string body(1 << 20, 'b');
  Conn conn(node.agent.gatewayPort);
  auto res = conn.request("POST " + base +
                          "/upload HTTP/1.1\r\nHost: node\r\nContent-Type: text/plain\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(statusLine(res), "HTTP/1.1 200 OK") << res.substr(0, 300);
  auto seen = echoed(res);
  EXPECT_TRUE(seen.at("body").as_string() == body);
  EXPECT_EQ(core::json::encode(seen.at("headers")),
            R"({"content-type":["text/plain"],"x-forwarded-for":["127.0.0.1"],"x-forwarded-host":["node"],)"
            R"("x-forwarded-prefix":[")" +
                base + R"("],"x-forwarded-proto":["http"]})");
}

// What a web application answers comes back through the real server: the
// passing headers, several Set-Cookie fields each on its own line and
// confined to the deployment, a redirect below the prefix; framing and
// hop-by-hop headers of the minion's never reach the wire.
TEST_F(GatewayE2E, WebHeadersOnTheWire) {
  const std::string base = "/services/" + dep;
  auto res = get(base +
                 "/respond?status=303&Location=/home&set-cookie=a=1%3B%20Path=/&set-cookie=b=2%3B%20Domain=example.com"
                 "&etag=%22v1%22&cache-control=no-cache&vary=Cookie&content-length=999&transfer-encoding=chunked"
                 "&connection=close&x-secret=1&content-disposition=attachment");
  ASSERT_EQ(statusLine(res), "HTTP/1.1 303 See Other") << res;
  EXPECT_EQ(headerOf(res, "Location"), base + "/home");
  EXPECT_EQ(headerOf(res, "ETag"), "\"v1\"");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-cache");
  EXPECT_EQ(headerOf(res, "Vary"), "Cookie");
  EXPECT_EQ(headerOf(res, "Content-Disposition"), "attachment");
  EXPECT_EQ(headerOf(res, "Content-Length"), "0");
  EXPECT_EQ(headerOf(res, "Transfer-Encoding"), "");
  EXPECT_EQ(headerOf(res, "X-Secret"), "");
  const std::string head = res.substr(0, res.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nSet-Cookie: a=1; Path=" + base + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSet-Cookie: b=2; Path=" + base + "\r\n"), std::string::npos) << head;
  // The connection stays usable: the minion's "close" was not passed on.
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;

  // The echo lists what it was sent, the gateway's own headers included.
  auto listed = get(base + "/headers", "User-Agent: e2e\r\n");
  ASSERT_EQ(statusLine(listed), "HTTP/1.1 200 OK") << listed;
  EXPECT_EQ(bodyOf(listed),
            "user-agent: e2e\nx-forwarded-for: 127.0.0.1\nx-forwarded-host: node\n"
            "x-forwarded-prefix: " +
                base + "\nx-forwarded-proto: http\n");
}

TEST_F(GatewayE2E, SeventeenthRequestInFlightIsRefused) {
  // Seventeen requests that each keep the minion busy for seconds, sent at
  // once: sixteen are forwarded, the one that finds them all in flight is
  // refused at once.
  const std::string target = "/services/" + dep + "/slow?ms=4000";
  std::vector<std::future<std::string>> sent;
  for (int i = 0; i < 17; ++i) sent.push_back(std::async(std::launch::async, [&] { return get(target); }));
  int done = 0, refused = 0;
  for (auto& f : sent) {
    const std::string res = f.get();
    if (statusLine(res) == "HTTP/1.1 200 OK" && bodyOf(res) == "slow done") {
      ++done;
    } else if (statusLine(res) == "HTTP/1.1 429 Too Many Requests") {
      ++refused;
      EXPECT_EQ(bodyOf(res),
                R"({"error":{"code":"too_many_requests","message":"the service did not return a valid response"}})"
                "\n");
    } else {
      ADD_FAILURE() << res;
    }
  }
  EXPECT_EQ(done, 16);
  EXPECT_EQ(refused, 1);
  int audited = 0;
  for (const auto& rec : activity()) {
    if (rec.at("action").as_string() == "gateway.request_failed" &&
        rec.at("detail").as_string() == "GET /slow: deployment has reached its concurrent request limit") {
      ++audited;
      EXPECT_FALSE(rec.at("successful").as_bool());
    }
  }
  EXPECT_EQ(audited, 1);
}

}  // namespace
}  // namespace veskarine::e2e
