/*
 * Tests the HTTP client over real loopback connections, along with the node URL parser and the
 * path that goes into a signature. For an exchange, OneShotServer accepts one connection on its
 * own thread, records the request, sends a canned answer and closes, while the test thread calls
 * request() or signedRequest(). The test then checks the parsed answer and the raw bytes the
 * server recorded. Tests that need no server use a LoopbackSocket that is bound but does not
 * listen, so a connection attempt there is refused.
 */
#include "tools/vesctl/lib/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/text.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {
namespace {

// A socket bound to an ephemeral loopback port; listening only if asked.
class LoopbackSocket {
 public:
  // Port 0 in the zeroed address asks the kernel for a free port, so tests running at the same
  // time do not collide. The socket stays open for the life of the object, which keeps the port
  // reserved.
  explicit LoopbackSocket(bool listening) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // bind() does not report the port it picked, so it is read back here, in network byte order.
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listening) {
      // From here the kernel queues connections, so a client may connect before the server thread
      // reaches accept4().
      EXPECT_EQ(::listen(fd_.get(), 4), 0);
    }
  }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  core::Fd fd_;
  std::uint16_t port_ = 0;
};

// Serves one connection: reads one request (header and Content-Length
// body), then writes `answer` unless it is empty, then waits for the client
// to hang up if asked to (for a node that never answers) or closes.
class OneShotServer {
 public:
  // The thread starts inside the constructor and uses the other members at once, so a test can
  // call url() and connect right away. The answer is moved into the lambda and lives as long as
  // the thread needs it.
  explicit OneShotServer(std::string answer, bool waitForClient = false)
      : sock_(true), thread_([this, answer = std::move(answer), waitForClient] { serve(answer, waitForClient); }) {}
  // Waits for serve() to return, which needs a client to have connected: a test that creates a
  // server must send a request to it, or the join blocks.
  ~OneShotServer() { thread_.join(); }
  std::string url() const { return sock_.url(); }
  std::uint16_t port() const { return sock_.port(); }
  // Only after the client has its answer (the thread has read the request).
  const std::string& received() const { return received_; }

 private:
  void serve(const std::string& answer, bool waitForClient) {
    // Closed when serve() returns. That hang-up is itself part of some tests: it ends a body sent
    // without a length and cuts short an answer that promised more.
    const core::Fd conn(::accept4(sock_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    const int c = conn.get();
    if (c < 0) return;
    char buf[4096];
    // npos means that the header is not complete yet and the total size is unknown. The loop reads
    // until the blank line is found, then until that total is reached.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || received_.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero is a client that closed early and a negative value is an error. Both keep what has
      // arrived so far.
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
      const auto end = received_.find("\r\n\r\n");
      // Searched in the whole buffer and not just the new bytes, since the blank line may be split
      // between two reads. The size is worked out once.
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const std::string lower = core::toLower(received_.substr(0, end));
        // The text searched for is 18 characters long, counting the line break before it, so the
        // number starts at p + 18. Without the header the length stays 0 and the request ends at
        // the blank line.
        if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos)
          length = std::stoul(lower.substr(p + 18));
        // The 4 covers the blank line itself. With the header ending at offset 100 and
        // Content-Length: 5, need becomes 109.
        need = end + 4 + length;
      }
    }
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; the default SIGPIPE
    // would end the whole test program.
    if (!answer.empty()) (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (waitForClient) {
      // Holds the connection open without a word until the client closes it. recv() then returns 0
      // and the thread can be joined.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
  }

  // The order of these members matters: they are constructed as declared, so the socket and the
  // buffer exist before the thread that uses them starts.
  LoopbackSocket sock_;
  std::string received_;
  std::thread thread_;
};

TEST(NodeURL, Parses) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    bool ipv6;
    const char* hostPort;
    bool tls;
  };
  // Without a port, or with nothing after the colon, the scheme decides: 80 for http and 443 for
  // https. The scheme is matched without regard to case. An IPv6 host loses its brackets in host
  // and gets them back in hostPort().
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, false, "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1", 80, false, "127.0.0.1:80", false},
      {"http://localhost:9000/", "localhost", 9000, false, "localhost:9000", false},
      {"HTTP://[::1]:8081", "::1", 8081, true, "[::1]:8081", false},
      {"http://node.local:", "node.local", 80, false, "node.local:80", false},
      {"http://10.0.0.2:65535", "10.0.0.2", 65535, false, "10.0.0.2:65535", false},
      {"https://127.0.0.1:8443", "127.0.0.1", 8443, false, "127.0.0.1:8443", true},
      {"https://node.local", "node.local", 443, false, "node.local:443", true},
      {"HTTPS://[::1]:8443/", "::1", 8443, true, "[::1]:8443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parseNodeURL(c.url);
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->ipv6, c.ipv6);
    EXPECT_EQ(ep->hostPort(), c.hostPort);
    EXPECT_EQ(ep->tls, c.tls);
  }
}

TEST(NodeURL, RefusesBadURLs) {
  // The near misses show where the limits lie: a lone "/" is accepted above but a path is not,
  // 65535 is a port but 0 and 65536 are not, and 000008080 is refused although its value would
  // fit.
  const char* cases[] = {
      "",
      "127.0.0.1:8080",
      "wss://127.0.0.1:8443",
      "ws://127.0.0.1:8080",
      "https://user@127.0.0.1:8443",
      "http://",
      "http://:8080",
      "http://user:pw@127.0.0.1:8080",
      "http://127.0.0.1:8080/api",
      "http://127.0.0.1:8080?x=1",
      "http://127.0.0.1:8080#top",
      "http://127.0.0.1:0",
      "http://127.0.0.1:65536",
      "http://127.0.0.1:000008080",
      "http://127.0.0.1:8o80",
      "http://bad host",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto ep = parseNodeURL(url);
    ASSERT_FALSE(ep.ok()) << ep->hostPort();
    EXPECT_TRUE(ep.error().message().starts_with("invalid node URL " + core::quote(url) + ": "))
        << ep.error().message();
  }
}

TEST(SigningPath, DecodedPathWithoutQuery) {
  struct Case {
    const char* target;
    const char* want;  // nullptr: refused
  };
  // The query is cut off before decoding, so a broken escape such as %zz does no harm there but is
  // refused in the path. "+" stays a plus, because it stands for a blank in form data and not in a
  // path. The result must start with "/", so an empty target fails.
  const Case cases[] = {
      {"/api/v2/system/hardware", "/api/v2/system/hardware"},
      {"/api/v2/activity?limit=5&x=%zz", "/api/v2/activity"},
      {"/api/v2/shares/my%20share", "/api/v2/shares/my share"},
      {"/a%2Fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/?", "/"},
      {"api/v2/system/info", nullptr},
      {"?x=1", nullptr},
      {"", nullptr},
      {"/a%zz", nullptr},
      {"/a%2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = signingPath(c.target);
    if (c.want) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(*p, c.want);
    } else {
      EXPECT_FALSE(p.ok());
    }
  }
}

TEST(Client, SendsRequestAndReadsAnswer) {
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Thing: a\r\nX-Thing: b\r\n"
      "Content-Length: 12\r\n\r\n{\"ok\":true}\n");
  core::http::Headers h;
  h.set("Content-Type", "application/json");
  h.set("X-Custom", "value 1");
  auto r = request(server.url(), "POST", "/api/v2/x?y=1", h, "hello");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  // Header names are looked up without regard to case, and a repeated header keeps both its
  // values.
  EXPECT_EQ(r->headers.get("content-type"), "application/json");
  EXPECT_EQ(r->headers.values("X-Thing").size(), 2u);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");

  const std::string& got = server.received();
  EXPECT_TRUE(got.starts_with("POST /api/v2/x?y=1 HTTP/1.1\r\n")) << got;
  // The names the client adds itself may be in either case, so they are looked for in a lower-case
  // copy. X-Custom is looked for in the raw text, since a caller's header must go out as it was
  // given.
  const std::string lower = core::toLower(got);
  EXPECT_NE(lower.find("\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << got;
  EXPECT_NE(lower.find("\r\ncontent-length: 5\r\n"), std::string::npos) << got;
  EXPECT_NE(lower.find("\r\nconnection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Custom: value 1\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
}

TEST(Client, AnswerFramings) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  };
  // The body may end by a declared length, by a zero-sized chunk (3 + 2 bytes give "abcde"), by
  // the server closing, or at once for a 204. The 401 shows that an error status is still a
  // successful request, with its body kept for the caller.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, "to the end"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"plain-text 401",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 42\r\n\r\n"
       "authentication failed: unknown controller\n",
       401, "authentication failed: unknown controller\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answer);
    auto r = request(server.url(), "GET", "/api/v2/system/info", {}, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // A GET without a body declares no length.
    EXPECT_EQ(core::toLower(server.received()).find("content-length"), std::string::npos) << server.received();
  }
}

TEST(Client, LargeBodySentInReportedChunks) {
  OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}");
  // 614407 bytes, too large for one report. The different last byte shows up a tail that was lost
  // or put in the wrong place.
  std::string body(600 * 1024 + 7, 'x');
  body.back() = 'z';
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto r = request(server.url(), "POST", "/up", {}, body, kDefaultTimeout,
                   [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  // At least one report must fall between the first, at 0, and the last, at the full size. The
  // assertion also guards front() and back() against an empty list.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{body.size()}));
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
  // Strictly rising, so no step is reported twice.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
  // The same request as without progress: declared length, whole body.
  const std::string& got = server.received();
  EXPECT_NE(core::toLower(got).find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));
}

TEST(Client, SignedRequestSignsDecodedPathOnly) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const Credentials creds{.nodeURL = server.url(),
                          .controllerID = "ctl-1",
                          .label = "",
                          .sharedSecretHex = std::string(64, '7'),
                          .nodeID = ""};
  core::http::Headers extra;
  extra.set("X-Extra", "1");
  auto r = signedRequest(creds, server.url(), "DELETE", "/api/v2/shares/my%20share?force=1", "", extra);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  const std::string& got = server.received();
  EXPECT_TRUE(got.starts_with("DELETE /api/v2/shares/my%20share?force=1 HTTP/1.1\r\n")) << got;
  // Skips the line break, the name and ": ", hence the 4: for X-Extra the value starts 11
  // characters after p. "<missing>" tells an absent header from an empty one.
  auto header = [&](const std::string& name) {
    const auto p = got.find("\r\n" + name + ": ");
    if (p == std::string::npos) return std::string("<missing>");
    const auto start = p + name.size() + 4;
    return got.substr(start, got.find("\r\n", start) - start);
  };
  EXPECT_EQ(header("X-Extra"), "1");
  EXPECT_EQ(header("X-Veskarine-Controller"), "ctl-1");
  // The timestamp and nonce are taken from the request as sent, so the test need not predict them.
  // The path given here is decoded and has no "?force=1", while the request line above keeps both
  // the %20 and the query.
  auto want = signature(creds.sharedSecretHex, "DELETE", "/api/v2/shares/my share", header("X-Veskarine-Timestamp"),
                        header("X-Veskarine-Nonce"), "");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(header("X-Veskarine-Signature"), *want);
}

TEST(Client, ConnectionRefused) {
  LoopbackSocket closed(false);  // bound, not listening: the kernel refuses connections
  auto r = request(closed.url(), "GET", "/api/v2/system/info", {}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connect 127.0.0.1:" + std::to_string(closed.port()) + ": connection refused");
}

TEST(Client, BrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // message after "read response from 127.0.0.1:<port>: "
  };
  // An empty want checks just the prefix, leaving the rest of the wording open. In the last case
  // 10 bytes are declared and 3 arrive before the close, which must be an error and not a short
  // body.
  const Case cases[] = {
      {"hang-up", "", "connection closed without an answer"},
      {"not http", "hello there\r\n\r\n", ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answer);
    auto r = request(server.url(), "GET", "/", {}, "");
    ASSERT_FALSE(r.ok()) << r->body;
    const std::string prefix = "read response from 127.0.0.1:" + std::to_string(server.port()) + ": ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), prefix + c.want);
    }
  }
}

TEST(Client, GivesUpOnASilentNode) {
  OneShotServer server("", /*waitForClient=*/true);
  // The server reads the request and stays silent, so the 200 ms run out while waiting for the
  // answer, and the error says so. The client must also close its connection, or the server's
  // destructor would wait on it.
  auto r = request(server.url(), "GET", "/", {}, "", std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "read response from 127.0.0.1:" + std::to_string(server.port()) + ": timed out after 200 ms");
}

TEST(Client, RefusesWhatWouldCorruptTheRequest) {
  LoopbackSocket closed(false);  // nothing may be sent, so no server is needed
  struct Case {
    const char* name;
    std::string method, target;
    std::string headerName, headerValue;
  };
  // A blank or line break in the method or target would change the request line, and CRLF in a
  // value would start a header of its own. The NUL case gives its length because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"method with space", "GET /x", "/", "X-A", "1"},
      {"empty method", "", "/", "X-A", "1"},
      {"target with space", "GET", "/a b", "X-A", "1"},
      {"target with line feed", "GET", "/a\nb", "X-A", "1"},
      {"empty target", "GET", "", "X-A", "1"},
      {"header value with CRLF", "GET", "/", "X-A", "1\r\nX-Evil: 2"},
      {"header value with NUL", "GET", "/", "X-A", std::string("1\0", 2)},
      {"header name with colon", "GET", "/", "X-A:", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::http::Headers h;
    h.add(c.headerName, c.headerValue);
    auto r = request(closed.url(), c.method, c.target, h, "");
    ASSERT_FALSE(r.ok());
    // "connect" is how the error begins when the socket is reached, as in ConnectionRefused.
    // Another beginning shows that the request was refused before that.
    EXPECT_FALSE(r.error().message().starts_with("connect")) << r.error().message();
  }
}

}  // namespace
}  // namespace veskarine::vesctl
