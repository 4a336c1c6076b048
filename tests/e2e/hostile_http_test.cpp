// A stranger's HTTP against the built agent, on both ports: headers and
// fields around every limit, bodies sent slowly or never, forged signed
// requests, and signed requests captured and sent again. Each test first
// does what once took the node down or held its memory, then shows the
// agent refusing it and still serving.
//
// Nothing here asserts how fast anything is; figures of memory and
// threads under these loads come from bench/abuse/hostile.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fd.hpp"
#include "tests/e2e/crash_node.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/proc_stats.hpp"
#include "tests/e2e/raw_http.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

using namespace std::chrono_literals;

// The agent's header limits (internal/api/server.hpp): the whole header at
// most 64 KiB, one field line at most 16 KiB; Beast itself stores at most
// 65,533 bytes of a field value.
constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kFieldLimit = 16 << 10;
constexpr std::size_t kBeastValueMax = 65533;

// One request line and its fields, as sent: "name: value" lines, then the
// empty line.
std::string head(const std::string& requestLine, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string h = requestLine + "\r\n";
  for (const auto& [n, v] : fields) h += n + ": " + v + "\r\n";
  return h + "\r\n";
}

// A header of exactly `total` bytes: the request line, Host, and padding
// fields of at most `fieldLine` bytes each (line end included; at least
// 32).
std::string headerOfSize(const std::string& requestLine, std::size_t total, std::size_t fieldLine) {
  constexpr std::size_t kShortest = 16;  // "X-Pad-00000: p" and its line end
  std::string h = requestLine + "\r\nHost: node\r\n";
  for (int i = 0; h.size() + 2 < total; ++i) {
    const std::size_t room = total - 2 - h.size();
    std::size_t line = std::min(fieldLine, room);
    // Leave the last line room for its name.
    if (room > line && room - line < kShortest) line -= kShortest - (room - line);
    h += fmt::format("X-Pad-{:05}: ", i) + std::string(line - kShortest + 1, 'p') + "\r\n";
  }
  return h + "\r\n";
}

class HostileHttpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start()) << node.lastOutput << agent.stderrText();
    auto c = vesctl::loadCredentials(agent.vesctlConfigDir());
    ASSERT_TRUE(c) << c.error().message();
    creds = *c;
  }
  void TearDown() override { EXPECT_FALSE(agent.poll()) << "the agent died\n" << agent.stderrText(); }

  int signedGet() { return rawExchange(agent.port, signedRequest(creds, "GET", "/api/v2/system/hardware")); }

  // The open route of each port, answered without a body: the API's system
  // info (200) and a gateway path of no deployment (404).
  struct Port {
    const char* name;
    int port;
    std::string requestLine;
    int fine;
  };
  std::vector<Port> ports() const {
    return {{"api", agent.port, "GET /api/v2/system/info HTTP/1.1", 200},
            {"gateway", agent.gatewayPort, "GET /services/nobody/x HTTP/1.1", 404}};
  }
  void expectServing() {
    EXPECT_EQ(signedGet(), 200);
    for (const Port& p : ports()) {
      EXPECT_EQ(rawExchange(p.port, head(p.requestLine, {{"Host", "node"}})), p.fine) << p.name << "\n"
                                                                                      << agent.stderrText();
    }
  }

  MinionNode node;
  AgentProcess& agent = node.agent;
  vesctl::Credentials creds;
};

// ---- 1. no request ends the process -----------------------------------------

// Header fields and whole headers just inside, at and just past each limit
// (the agent's, and Beast's own field storage that once threw out of the
// I/O thread), all at once and in pieces, on both ports: inside is served,
// past is 431, and the agent serves on.
TEST_F(HostileHttpE2E, HeadersAroundEveryLimitOnBothPorts) {
  // The field "X-F: value" has 4 + 2 bytes besides its value.
  const std::size_t fieldValueMax = kFieldLimit - 7;
  struct Case {
    std::string name;
    std::function<std::string(const Port&)> request;
    bool fits;
  };
  auto field = [](std::string name, std::size_t valueSize) {
    return [name, valueSize](const Port& p) {
      return head(p.requestLine, {{"Host", "node"}, {name, std::string(valueSize, 'v')}});
    };
  };
  auto whole = [](std::size_t total, std::size_t line) {
    return [total, line](const Port& p) { return headerOfSize(p.requestLine, total, line); };
  };
  const std::vector<Case> cases = {
      {"field one under the field limit", field("X-F", fieldValueMax - 1), true},
      {"field at the field limit", field("X-F", fieldValueMax), true},
      {"field one past the field limit", field("X-F", fieldValueMax + 1), false},
      {"name past the field limit",
       [&](const Port& p) {
         return head(p.requestLine, {{"Host", "node"}, {std::string(kFieldLimit, 'N'), "v"}});
       },
       false},
      {"value Beast stores last", field("X-F", kBeastValueMax), false},
      {"value Beast cannot store (took the agent down)", field("X-F", kBeastValueMax + 1), false},
      {"value of 65,534 bytes in a signed header", field("X-Veskarine-Signature", 65534), false},
      {"value past the header limit", field("X-F", kHeaderLimit + 1), false},
      {"value of 1 MiB", field("X-F", 1 << 20), false},
      {"header one under the header limit", whole(kHeaderLimit - 1, 8000), true},
      {"header at the header limit", whole(kHeaderLimit, 8000), true},
      {"header one past the header limit", whole(kHeaderLimit + 1, 8000), false},
      {"header of many small fields past the limit", whole(kHeaderLimit + 1, 40), false},
      {"header of 1 MiB", whole(1 << 20, kFieldLimit), false},
      {"target past the header limit",
       [](const Port& p) {
         std::string line = p.requestLine;
         line.insert(line.find(" HTTP/"), "/" + std::string(kHeaderLimit, 't'));
         return head(line, {{"Host", "node"}});
       },
       false},
  };
  for (const Port& p : ports()) {
    for (const Case& c : cases) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{4000}}) {
        SCOPED_TRACE(fmt::format("{}: {} (pieces of {})", p.name, c.name, piece));
        const std::string raw = c.request(p);
        std::string answer;
        const int status = rawExchange(p.port, raw, {.piece = piece, .answer = &answer});
        if (c.fits) {
          EXPECT_EQ(status, p.fine) << answer;
        } else if (raw.size() <= kHeaderLimit + (16 << 10)) {
          // All of it fits the agent's read buffer: nothing is left unread
          // to reset the connection, so the answer always arrives.
          EXPECT_EQ(status, 431) << answer;
        } else {
          EXPECT_TRUE(status == 431 || status == 0) << status << " " << answer;
        }
        ASSERT_FALSE(agent.poll()) << agent.stderrText();
      }
    }
  }
  expectServing();
}

// Fields in the trailer of a chunked body count against the same limits,
// and a chunk header or trailer that never ends cannot grow the agent's
// buffer: on the routes whose bodies are read before any handler (the
// open pairing route, the gateway) each is refused and the agent serves
// on.
TEST_F(HostileHttpE2E, TrailersAndChunkLinesAreBoundedToo) {
  const std::vector<std::pair<int, std::string>> routes = {
      {agent.port, "POST /api/v2/pairing/confirm HTTP/1.1"},
      {agent.gatewayPort, "POST /services/nobody/x HTTP/1.1"},
  };
  const std::string chunked = "Host: node\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"trailer at the field limit", "2\r\n{}\r\n0\r\nX-T: " + std::string(kFieldLimit - 7, 't') + "\r\n\r\n"},
      {"trailer past the field limit", "2\r\n{}\r\n0\r\nX-T: " + std::string(kFieldLimit - 6, 't') + "\r\n\r\n"},
      {"trailer Beast cannot store", "2\r\n{}\r\n0\r\nX-T: " + std::string(kBeastValueMax + 1, 't') + "\r\n\r\n"},
      {"trailer that never ends", "2\r\n{}\r\n0\r\nX-T: " + std::string(1 << 20, 't')},
      {"chunk extension that never ends", "2;e=" + std::string(1 << 20, 'e')},
  };
  for (const auto& [port, line] : routes) {
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(line + ": " + name);
      std::string answer;
      const int status = rawExchange(port, line + "\r\n" + chunked + body, {.piece = 0, .answer = &answer});
      // Whatever the route makes of it (its own refusal of a bad body, or
      // the connection ended), never a hang.
      EXPECT_NE(status, -1) << answer;
      ASSERT_FALSE(agent.poll()) << agent.stderrText();
    }
  }
  expectServing();
}

// A few hundred requests with fields of random sizes near the limits, in
// random pieces, on both ports: each is served or refused with 431 as its
// sizes say, and the agent serves on.
TEST_F(HostileHttpE2E, RandomHeadersNearTheLimits) {
  std::mt19937 rng(20270102);
  auto near = [&](std::size_t limit) {
    return static_cast<std::size_t>(
        std::max<long>(1, static_cast<long>(limit) + std::uniform_int_distribution<long>(-3, 3)(rng)));
  };
  for (int round = 0; round < 300; ++round) {
    const Port p = ports()[round % 2];
    std::vector<std::pair<std::string, std::string>> fields = {{"Host", "node"}};
    const int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
      const std::size_t line = kind == 0   ? near(kFieldLimit)
                               : kind == 1 ? near(kHeaderLimit / 5)
                               : kind == 2 ? near(kBeastValueMax)
                                           : 100;
      const std::string name = fmt::format("X-R{}", i);
      fields.emplace_back(name, std::string(line > name.size() + 4 ? line - name.size() - 4 : 1, 'r'));
    }
    const std::string raw = head(p.requestLine, fields);
    bool fits = raw.size() <= kHeaderLimit;
    for (const auto& [k, v] : fields) fits = fits && k.size() + v.size() + 4 <= kFieldLimit;
    const std::size_t piece =
        std::uniform_int_distribution<int>(0, 1)(rng) ? 0 : std::uniform_int_distribution<std::size_t>(500, 20000)(rng);
    std::string answer;
    const int status = rawExchange(p.port, raw, {.piece = piece, .answer = &answer});
    SCOPED_TRACE(fmt::format("round {} on {}: {} bytes", round, p.name, raw.size()));
    if (fits) {
      EXPECT_EQ(status, p.fine) << answer;
    } else {
      EXPECT_TRUE(status == 431 || (status == 0 && raw.size() > kHeaderLimit)) << status << " " << answer;
    }
    ASSERT_FALSE(agent.poll()) << agent.stderrText();
  }
  expectServing();
}

// ---- 5. a stranger cannot hold memory --------------------------------------

// The agent under test is built like this test; with AddressSanitizer or
// ThreadSanitizer its resident memory says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(VESKARINE_THREAD_SANITIZER)
constexpr bool kResidentMemoryMeasures = false;
#else
constexpr bool kResidentMemoryMeasures = true;
#endif

// The node-wide budget of bodies read before anyone is known (32 MiB).
constexpr std::size_t kReadAheadBudget = 32 << 20;

// Connections whose sending side does not block the test: a refused one
// may still be taking bytes when the agent closes it.
int openWithSendGuard(int port) {
  const int fd = connectLoopback(port);
  timeval tv{5, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
// What the agent has said on fd so far (up to the end of a header), without waiting.
std::string saidSoFar(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// 300 strangers each send all but the last byte of a 1 MiB body to a
// gateway path of no deployment (the attack held 312 MB for minutes):
// past the node-wide budget the agent answers 503 before reading a body,
// so it holds at most the budget; signed requests and the gateway are
// served meanwhile, and once the strangers go the budget is free again.
TEST_F(HostileHttpE2E, BodiesBeforeAuthenticationShareOneBudget) {
  constexpr int kStrangers = 300;
  constexpr std::size_t kBody = 1 << 20;
  const std::size_t before = procStats(agent.pid()).residentKiB;
  const std::string headText =
      fmt::format("POST /services/nobody/x HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n", kBody);
  const std::string most(kBody - 1, 'b');
  std::vector<core::Fd> fds;
  for (int i = 0; i < kStrangers; ++i) {
    const int fd = fds.emplace_back(openWithSendGuard(agent.gatewayPort)).get();
    ASSERT_GE(fd, 0);
    if (sendAll(fd, headText)) (void)sendAll(fd, most);
  }
  // The agent takes the connections in at its own pace: wait (a hang
  // guard only) until all but those it can hold are answered.
  const std::size_t holdable = kReadAheadBudget / kBody;
  std::vector<bool> decided(fds.size(), false);
  int refused = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       fds.size() - refused > holdable && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i].get(), POLLIN, 0};
      if (decided[i] || ::poll(&p, 1, 0) != 1) continue;
      decided[i] = true;
      const std::string said = saidSoFar(fds[i].get());
      // The 503 may be lost to the reset of the unread body; either way
      // the agent is done with that connection.
      EXPECT_TRUE(said.empty() || said.starts_with("HTTP/1.1 503 ")) << said.substr(0, 200);
      ++refused;
    }
  }
  const std::size_t during = procStats(agent.pid()).residentKiB;
  // The budget holds 32 bodies of 1 MiB: every other one is refused.
  EXPECT_GE(refused, kStrangers - static_cast<int>(holdable));
  if (kResidentMemoryMeasures) {
    EXPECT_LT(during - before, 96u << 10)
        << "resident memory " << before << " KiB before, " << during << " KiB with the strangers";
  }
  RecordProperty("resident_kib_before", std::to_string(before));
  RecordProperty("resident_kib_with_strangers", std::to_string(during));
  expectServing();

  fds.clear();
  // Their reservations are given back: a body of 1 MiB is read again.
  int status = 0;
  for (int tries = 0; tries < 200 && status != 404; ++tries) {
    status = rawExchange(agent.gatewayPort, headText + most + "b");
    if (status != 404) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 404);
}

// A request signed as a paired controller whose id a stranger knows, with a
// fresh timestamp and a forged signature (the id passes the checks that
// come before the body).
std::string forged(const vesctl::Credentials& creds, const std::string& method, const std::string& path,
                   const std::string& nonce, const std::string& extraHeaders, std::size_t bodyLength) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\nX-Veskarine-Controller: {}\r\n"
      "X-Veskarine-Timestamp: {}\r\nX-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n{}\r\n",
      method, path, bodyLength, creds.controllerID, core::Time::now().formatRFC3339Nano(), nonce, std::string(64, 'f'),
      extraHeaders);
}

// The answer's body (the refusal's text).
std::string bodyAfterHeader(int port, const std::string& raw) {
  Conn c(port);
  return bodyOf(c.request(raw));
}

// Forged requests leave no nonce behind: one too long for any controller
// is refused as such, and a forged one does not use up its nonce, so the
// controller's own request with that nonce still passes once (the forger
// cannot spend it), and is then a replay.
TEST_F(HostileHttpE2E, ForgedRequestsLeaveNoNonces) {
  const std::string path = "/api/v2/system/hardware";
  // 2,000 forgeries with 10,000-byte nonces took 20 MB of the node's
  // memory for minutes; now each is refused, nothing kept.
  for (int i = 0; i < 2000; ++i) {
    std::string nonce = fmt::format("{:010}", i) + std::string(9990, 'n');
    const std::string said = bodyAfterHeader(agent.port, forged(creds, "GET", path, nonce, "", 0));
    ASSERT_EQ(said, "authentication failed: nonce is too long\n") << i;
  }
  const std::string nonce = "a-nonce-of-the-controller";
  EXPECT_EQ(bodyAfterHeader(agent.port, forged(creds, "GET", path, nonce, "", 0)),
            "authentication failed: signature mismatch\n");
  auto s = vesctl::signWith(creds, "GET", path, "", core::Time::now().formatRFC3339Nano(), nonce);
  ASSERT_TRUE(s);
  const std::string genuine = fmt::format(
      "GET {} HTTP/1.1\r\nHost: node\r\nX-Veskarine-Controller: {}\r\nX-Veskarine-Timestamp: {}\r\n"
      "X-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n\r\n",
      path, s->controller, s->timestamp, s->nonce, s->signature);
  EXPECT_EQ(rawExchange(agent.port, genuine), 200);
  EXPECT_EQ(bodyAfterHeader(agent.port, genuine), "authentication failed: replayed request rejected\n");
  expectServing();
}

// Eight strangers who know the controller's id send forged 32 MiB uploads
// slowly (they held 262 MB and 8 worker threads): one body is taken in,
// the other seven are refused before a byte of theirs is read, so the
// agent holds one body, not eight. Once that one ends, the controller's
// own install goes through.
TEST_F(HostileHttpE2E, OneUnverifiedUploadPerController) {
  constexpr std::size_t kUpload = 32 << 20;
  const ProcStats before = procStats(agent.pid());
  const std::string headers =
      "Content-Type: application/vnd.kelvariondm.minion+gzip\r\nX-Kelvarion-Package-ID: org.example.x\r\n"
      "X-Kelvarion-Package-Digest: " +
      std::string(64, '0') + "\r\nX-Kelvarion-Package-Signature: 00\r\n";
  // All but the last byte: what is read of a body stays in memory until it ends.
  const std::string part(kUpload - 1, 'u');
  std::vector<core::Fd> fds;
  int busy = 0;
  std::string busyAnswer;
  for (int i = 0; i < 8; ++i) {
    const int fd = fds.emplace_back(openWithSendGuard(agent.port)).get();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(
        fd, forged(creds, "POST", "/api/v2/minions/install-package", fmt::format("up-{}", i), headers, kUpload)));
    (void)sendAll(fd, part);
  }
  std::vector<bool> decided(fds.size(), false);
  for (auto end = std::chrono::steady_clock::now() + 20s; busy < 7 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i].get(), POLLIN, 0};
      if (decided[i] || ::poll(&p, 1, 0) != 1) continue;
      decided[i] = true;
      const std::string said = saidSoFar(fds[i].get());
      EXPECT_TRUE(said.starts_with("HTTP/1.1 429 ") || said.empty()) << said.substr(0, 200);
      ++busy;
      if (!said.empty()) busyAnswer = said;
    }
  }
  EXPECT_EQ(busy, 7);
  if (!busyAnswer.empty()) {
    EXPECT_NE(busyAnswer.find("another large request body of this controller is still being received"),
              std::string::npos)
        << busyAnswer;
  }
  const ProcStats during = procStats(agent.pid());
  if (kResidentMemoryMeasures) {
    EXPECT_LT(during.residentKiB - before.residentKiB, 96u << 10)
        << "resident memory " << before.residentKiB << " KiB before, " << during.residentKiB
        << " KiB with the strangers";
  }
  RecordProperty("threads_before", std::to_string(before.threads));
  RecordProperty("threads_with_strangers", std::to_string(during.threads));
  RecordProperty("resident_kib_before", std::to_string(before.residentKiB));
  RecordProperty("resident_kib_with_strangers", std::to_string(during.residentKiB));
  expectServing();
  fds.clear();

  // The place is free once the stranger's body ended.
  bool installed = false;
  for (int tries = 0; tries < 50 && !installed; ++tries) {
    installed = node.installEcho(false).has_value();
    if (!installed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(installed) << node.lastOutput;
}

// ---- 7. replays across restarts ---------------------------------------------

// A signed request captured while the agent ran is a replay after the
// agent restarts, within its 30 s window: the new run cannot know the old
// run's nonces, so a request signed before its start is refused. Requests
// signed after the restart are served.
TEST(HostileRestartE2E, CapturedRequestIsAReplayAfterARestart) {
  CrashNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput() << node.agent().stderrText();
  const vesctl::Credentials creds = node.credentials();
  struct Captured {
    const char* name;
    std::string raw;
  } captured[] = {
      {"signed GET", signedRequest(creds, "GET", "/api/v2/system/hardware")},
      {"signed POST with a body", signedRequest(creds, "POST", "/api/v2/minions/install-metadata", "",
                                                R"({"package_id":"a","digest":"b","signature":"c"})")},
  };
  for (const auto& c : captured) EXPECT_GE(rawExchange(node.agent().port, c.raw), 200) << c.name;

  for (const char* how : {"SIGTERM", "SIGKILL"}) {
    SCOPED_TRACE(how);
    if (std::string_view(how) == "SIGTERM") {
      EXPECT_EQ(node.stop(), 0);
    } else {
      ASSERT_TRUE(node.kill());
    }
    ASSERT_TRUE(node.restart()) << node.agent().stderrText();
    for (const auto& c : captured) {
      Conn conn(node.agent().port);
      const std::string res = conn.request(c.raw);
      EXPECT_EQ(statusOf(res), 401) << c.name << "\n" << res;
      EXPECT_EQ(bodyOf(res), "authentication failed: replayed request rejected\n") << c.name;
    }
    EXPECT_EQ(rawExchange(node.agent().port, signedRequest(creds, "GET", "/api/v2/system/hardware")), 200);
  }
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
