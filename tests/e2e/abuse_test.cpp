// Load and abuse of the built agent's two public ports and of its minion
// runtime, over loopback only and bounded in count and time: clients that
// trickle their headers, a thousand idle connections per port, ten thousand
// malformed requests, and minions that answer slowly, flood their output or
// their control socket, or send broken envelopes. Throughout, the agent
// must keep answering signed requests, keep the echo example running and
// answering through the gateway, keep its memory bounded, and afterwards
// hold no more descriptors or threads than before the load.
//
// Nothing here asserts how fast anything is (bench/abuse/run measures
// that); the time limits only guard against hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fd.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/proc_stats.hpp"
#include "tests/e2e/raw_http.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The agent under test is built like this test. With AddressSanitizer it
// keeps freed memory in quarantine, with ThreadSanitizer it has shadow
// memory beside every page, so its resident memory says nothing about what
// it holds, and every byte costs several times as long (some ten times
// under ThreadSanitizer): the floods are shortened there, so that the
// minion's operations end within their time limit, and the memory bound is
// left unchecked.
#if defined(VESKARINE_THREAD_SANITIZER)
constexpr bool kResidentMemoryMeasures = false;
constexpr int kOutputFloods = 1;
constexpr int kFloodMiB = 17;  // still more records than the audit log keeps
constexpr int kBrokerFlood = 2000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeasures = false;
constexpr int kOutputFloods = 1;
constexpr int kFloodMiB = 24;  // still more records than the audit log keeps
constexpr int kBrokerFlood = 20000;
#else
constexpr bool kResidentMemoryMeasures = true;
// 320 MiB in all, in floods of 16 MiB: each is one operation, which must
// end within the minion call's time limit (30 s). A flood of 64 MiB takes
// some 3 s on two idle cores but passed 17 s on two busy ones.
constexpr int kOutputFloods = 20;
constexpr int kFloodMiB = 16;  // still more records than the audit log keeps
constexpr int kBrokerFlood = 20000;
#endif

// Sets the soft limit of descriptors of this process (at most its hard
// limit); what it was before.
rlim_t setDescriptorLimit(rlim_t want) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  const rlim_t before = l.rlim_cur;
  l.rlim_cur = std::min(want, l.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &l);
  return before;
}

// The "Max open files" line of a process's limits.
std::string descriptorLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Max open files")) return line;
  }
  return "no limits";
}

// Polls cond every 20 ms until it holds or `limit` (a hang guard) passes.
bool eventually(const std::function<bool()>& cond, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

// A signed request built in process, as the CLI builds it.
std::string signedRequest(const vesctl::Credentials& creds, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  auto s = vesctl::sign(creds, method, path, body);
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\nX-Veskarine-Controller: {}\r\n"
      "X-Veskarine-Timestamp: {}\r\nX-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n\r\n{}",
      method, path, body.size(), s->controller, s->timestamp, s->nonce, s->signature, body);
}

// Waits (hang guard only) until the agent holds no more descriptors and
// threads than `baseline`; its elastic worker pool lets idle workers go
// after 30 s, so this may take that long.
void expectBackToBaseline(pid_t pid, const ProcStats& baseline) {
  ProcStats now;
  const bool settled = eventually(
      [&] {
        now = procStats(pid);
        return now.descriptors <= baseline.descriptors && now.threads <= baseline.threads;
      },
      120s);
  EXPECT_TRUE(settled) << "descriptors " << now.descriptors << " (baseline " << baseline.descriptors << "), threads "
                       << now.threads << " (baseline " << baseline.threads << ")";
}

// The agent, paired, with the echo example running; the test's signing
// credentials; the counts the agent holds when idle.
class AbuseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts with the soft limit a service gets by default
    // (1024, the hard limit stays high), as on a node; the test itself
    // needs more for its side of the connections.
    const rlim_t own = setDescriptorLimit(1024);
    const bool started = node.start();
    setDescriptorLimit(std::max<rlim_t>(own, 16384));
    ASSERT_TRUE(started) << node.lastOutput << node.agent.stderrText();
    auto id = node.installEcho();
    ASSERT_TRUE(id) << node.lastOutput;
    echo = *id;
    auto c = vesctl::loadCredentials(node.agent.vesctlConfigDir());
    ASSERT_TRUE(c) << c.error().message();
    creds = *c;
    ASSERT_EQ(signedGet(), 200);
    ASSERT_EQ(echoGet(), 200);
    baseline = procStats(node.agent.pid());
  }
  void TearDown() override {
    // The agent itself must not have died under any of it.
    EXPECT_FALSE(node.agent.poll()) << node.agent.stderrText();
  }

  int signedGet(const std::string& path = "/api/v2/system/hardware") {
    return rawExchange(node.agent.port, signedRequest(creds, "GET", path));
  }
  int echoGet(const std::string& path = "/ping") {
    return rawExchange(node.agent.gatewayPort, "GET /services/" + echo + path + " HTTP/1.1\r\nHost: node\r\n\r\n");
  }
  // What a live node must still do after the load.
  void expectStillServing() {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(signedGet(), 200) << node.agent.stderrText();
    EXPECT_EQ(echoGet(), 200);
    const auto view = node.deployment(echo);
    ASSERT_TRUE(view.is_object()) << node.lastOutput;
    EXPECT_EQ(core::json::encode(view.at("state")), R"("running")") << core::json::encode(view);
  }

  MinionNode node;
  std::string echo;
  vesctl::Credentials creds;
  ProcStats baseline;
};

// ---- slow and idle clients ---------------------------------------------------

// Connections that send a request header one byte at a time and never
// finish it are cut by the header timeout on both ports, also on a kept
// alive connection whose second request trickles, while signed requests
// go on being answered.
TEST_F(AbuseE2E, HeaderTricklersAreCutOnBothPorts) {
  struct Trickler {
    core::Fd fd;
    std::string text;
    std::size_t sent = 0;
    Clock::time_point opened;
    std::optional<Clock::duration> cutAfter;
    std::string answer;
  };
  const std::string head = "GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\nX-Slow: " + std::string(4096, 'a');
  std::vector<Trickler> ts;
  for (int port : {node.agent.port, node.agent.gatewayPort}) {
    for (int i = 0; i < 25; ++i) {
      Trickler t;
      t.fd = core::Fd(connectLoopback(port));
      ASSERT_GE(t.fd.get(), 0);
      t.text = head;
      t.opened = Clock::now();
      ts.push_back(std::move(t));
    }
    // A kept-alive connection: one whole request answered, then the next
    // one trickles.
    Trickler k;
    k.fd = core::Fd(connectLoopback(port));
    ASSERT_GE(k.fd.get(), 0);
    const std::string first = port == node.agent.port
                                  ? "GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n"
                                  : "GET /services/" + echo + "/ping HTTP/1.1\r\nHost: node\r\n\r\n";
    ASSERT_EQ(::send(k.fd.get(), first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    char buf[65536];
    std::string res;
    while (res.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(k.fd.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      res.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(statusOf(res), 200) << res;
    k.text = head;
    k.opened = Clock::now();
    ts.push_back(std::move(k));
  }
  for (auto& t : ts) ::fcntl(t.fd.get(), F_SETFL, ::fcntl(t.fd.get(), F_GETFL) | O_NONBLOCK);

  // One byte per connection every 100 ms: the 4 KiB header would take
  // minutes. Signed requests are made in between.
  int signedOK = 0, signedTried = 0;
  const auto guard = Clock::now() + 60s;
  for (std::size_t open = ts.size(); open > 0 && Clock::now() < guard;) {
    open = 0;
    for (auto& t : ts) {
      if (t.cutAfter) continue;
      char buf[4096];
      const ssize_t n = ::recv(t.fd.get(), buf, sizeof buf, 0);
      if (n > 0) t.answer.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
          (t.sent < t.text.size() && ::send(t.fd.get(), t.text.data() + t.sent, 1, MSG_NOSIGNAL) != 1)) {
        t.cutAfter = Clock::now() - t.opened;
        continue;
      }
      ++t.sent;
      ++open;
    }
    ++signedTried;
    if (signedGet() == 200) ++signedOK;
    std::this_thread::sleep_for(100ms);
  }
  Clock::duration longest{};
  for (auto& t : ts) {
    EXPECT_TRUE(t.cutAfter) << "a trickling client was never cut (" << t.sent << " bytes sent)";
    EXPECT_EQ(t.answer, "") << "the agent answered a header it never received whole";
    if (t.cutAfter) longest = std::max(longest, *t.cutAfter);
    t.fd.reset();
  }
  EXPECT_EQ(signedOK, signedTried);
  RecordProperty("longest_trickle_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  expectStillServing();
}

// A thousand connections to each port that never send a byte: the agent
// goes on answering signed requests and gateway requests meanwhile, cuts
// the idle ones at its header timeout and afterwards holds no more
// descriptors or threads than before.
TEST_F(AbuseE2E, ThousandIdleConnectionsPerPort) {
  std::vector<core::Fd> idle;
  for (int port : {node.agent.port, node.agent.gatewayPort}) {
    for (int i = 0; i < 1000; ++i) {
      const int fd = idle.emplace_back(connectLoopback(port)).get();
      ASSERT_GE(fd, 0) << "connection " << i << " to port " << port;
    }
  }
  // The agent has accepted them all (its limit of descriptors allows it).
  std::size_t most = 0;
  EXPECT_TRUE(eventually(
      [&] {
        most = std::max(most, procStats(node.agent.pid()).descriptors);
        return most >= 2000;
      },
      30s))
      << "the agent held at most " << most << " descriptors; " << descriptorLimit(node.agent.pid());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(signedGet(), 200) << "signed request " << i;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(echoGet(), 200) << "gateway request " << i;
  auto listed = node.agent.vesctl({"-o", "json", "deployments"});
  EXPECT_EQ(listed.status, 0) << listed.output;

  // The header timeout ends every one of them from the agent's side.
  for (const auto& fd : idle) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::size_t closed = 0;
  eventually(
      [&] {
        closed = 0;
        for (const auto& fd : idle) {
          char c;
          const ssize_t n = ::recv(fd.get(), &c, 1, MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        }
        return closed == idle.size();
      },
      60s);
  EXPECT_EQ(closed, idle.size());
  idle.clear();
  expectStillServing();
  expectBackToBaseline(node.agent.pid(), baseline);
}

// Clients that stop half-way through a small body, on the gateway and on
// the open pairing route, with declared lengths and in chunks, hold no
// worker thread each: the agent's threads stay near their idle count
// while they wait, and signed and gateway requests are answered.
TEST_F(AbuseE2E, StalledBodiesHoldNoWorkerThreads) {
  const std::string heads[] = {
      "POST /services/" + echo + "/x HTTP/1.1\r\nHost: node\r\nContent-Length: 1000\r\n\r\nab",
      "POST /services/" + echo + "/x HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
      "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: 1000\r\n\r\n{\"code\":",
      "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{",
  };
  constexpr int kPerKind = 150;
  const std::size_t before = procStats(node.agent.pid()).descriptors;
  std::vector<core::Fd> stalled;
  for (std::size_t k = 0; k < std::size(heads); ++k) {
    const int port = heads[k].find("/services/") != std::string::npos ? node.agent.gatewayPort : node.agent.port;
    for (int i = 0; i < kPerKind; ++i) {
      const int fd = stalled.emplace_back(connectLoopback(port)).get();
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, heads[k].data(), heads[k].size(), MSG_NOSIGNAL), static_cast<ssize_t>(heads[k].size()));
    }
  }
  // The agent has taken them in (give or take a few descriptors of its
  // own that come and go), so they are not just waiting in the backlog.
  std::size_t held = 0;
  EXPECT_TRUE(eventually(
      [&] {
        held = procStats(node.agent.pid()).descriptors;
        return held + 20 >= before + stalled.size();
      },
      30s))
      << "the agent holds " << held << " descriptors, " << before << " before the " << stalled.size() << " clients";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(signedGet(), 200) << "signed request " << i;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(echoGet(), 200) << "gateway request " << i;
  // One worker each would be 600 threads; a few for the requests above.
  EXPECT_LT(procStats(node.agent.pid()).threads, baseline.threads + 100)
      << "stalled bodies hold worker threads (idle: " << baseline.threads << ")";
  stalled.clear();
  expectStillServing();
  expectBackToBaseline(node.agent.pid(), baseline);
}

// ---- malformed requests ------------------------------------------------------

// Ten thousand malformed requests over both ports, many at once: each kind
// gets the answer (or the silent close) it deserves, none a 2xx where the
// request must be refused and none a 5xx; a dot segment never reaches a
// signed route unsigned.
TEST_F(AbuseE2E, TenThousandMalformedRequests) {
  const int api = node.agent.port, gw = node.agent.gatewayPort;
  const std::string svc = "/services/" + echo;
  const std::string host = "Host: node\r\n";
  const std::string hugeHeader = "X-Huge: " + std::string(1100 * 1024, 'h') + "\r\n";
  const std::string gwOversize(1048577, 'b');
  const std::string signedOversize =
      // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the 8 MiB limit, on purpose
      signedRequest(creds, "POST", "/api/v2/minions/install-metadata", std::string(8388609, '{'));
  struct Kind {
    std::string name;
    int port;
    std::function<std::string()> request;
    std::set<int> allowed;  // statuses; 0 = closed without an answer
    int weight = 100;       // relative share of the ten thousand
    bool halfClose = false;
  };
  auto fixed = [](std::string s) { return [s] { return s; }; };
  const std::vector<Kind> kinds = {
      // Methods.
      {"api unknown method", api, fixed("FROB /api/v2/system/info HTTP/1.1\r\n" + host + "\r\n"), {405}},
      {"api method with bad characters", api, fixed("G(E)T /api/v2/system/info HTTP/1.1\r\n" + host + "\r\n"), {400}},
      {"api TRACE", api, fixed("TRACE /api/v2/system/info HTTP/1.1\r\n" + host + "\r\n"), {405}},
      {"gateway TRACE", gw, fixed("TRACE " + svc + "/x HTTP/1.1\r\n" + host + "\r\n"), {405}},
      {"gateway CONNECT", gw, fixed("CONNECT " + svc + "/x HTTP/1.1\r\n" + host + "\r\n"), {405}},
      {"gateway unknown method", gw, fixed("FROB " + svc + "/x HTTP/1.1\r\n" + host + "\r\n"), {405}},
      // Dot segments, plain and percent-encoded.
      {"api dot segments to a signed route",
       api,
       fixed("GET /api/v2/system/../system/hardware HTTP/1.1\r\n" + host + "\r\n"),
       {301}},  // to the clean path
      {"api encoded dot segments to a signed route",
       api,
       fixed("GET /api/v2/system/%2e%2e/system/hardware HTTP/1.1\r\n" + host + "\r\n"),
       {301}},
      {"api dot segments above the root", api, fixed("GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n"), {301}},
      {"gateway dot segment", gw, fixed("GET " + svc + "/../x HTTP/1.1\r\n" + host + "\r\n"), {400}},
      {"gateway encoded dot segment", gw, fixed("GET " + svc + "/%2e%2e/x HTTP/1.1\r\n" + host + "\r\n"), {400}},
      {"gateway upper-case encoded dot segment",
       gw,
       fixed("GET /services/%2E%2E/" + echo + " HTTP/1.1\r\n" + host + "\r\n"),
       {400}},
      {"gateway single dot", gw, fixed("GET " + svc + "/./x HTTP/1.1\r\n" + host + "\r\n"), {400}},
      // Headers beyond the limit.
      {"api huge header", api, fixed("GET /api/v2/system/info HTTP/1.1\r\n" + host + hugeHeader + "\r\n"), {0, 431}, 3},
      {"gateway huge header", gw, fixed("GET " + svc + "/x HTTP/1.1\r\n" + host + hugeHeader + "\r\n"), {0, 431}, 3},
      // Bodies beyond the route's limit.
      {"gateway body one byte over 1 MiB",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n" + gwOversize),
       {0, 413},
       3},
      // Verified over the first 8 MiB only; 429 while another large body
      // of the same controller is still being read.
      {"api signed body one byte over 8 MiB", api, fixed(signedOversize), {0, 401, 429}, 1},
      {"api absurd content length",
       api,
       fixed("POST /api/v2/pairing/confirm HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n{}"),
       {400, 413}},
      {"gateway absurd content length",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n{}"),
       {400, 413}},
      // Broken framing.
      {"api no version", api, fixed("GET /api/v2/system/info\r\n" + host + "\r\n"), {0, 400}},
      {"api unknown version", api, fixed("GET /api/v2/system/info HTTP/7.3\r\n" + host + "\r\n"), {0, 400, 505}},
      {"gateway header without colon",
       gw,
       fixed("GET " + svc + "/x HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n"),
       {400}},
      {"gateway NUL in a header",
       gw,
       fixed("GET " + svc + "/x HTTP/1.1\r\n" + host + std::string("X-N: a\0b\r\n\r\n", 11)),
       {400}},
      {"api two different content lengths",
       api,
       fixed("POST /api/v2/pairing/confirm HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"),
       {400}},
      {"gateway length and chunked together",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host +
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
       {400}},
      {"api folded header",
       api,
       fixed("GET /api/v2/system/info HTTP/1.1\r\n" + host + "X-A: a\r\n  folded\r\n\r\n"),
       {200, 400}},
      {"gateway request cut short", gw, fixed("GET " + svc + "/x HTTP/1.1\r\nHost: no"), {0, 400}, 100, true},
      {"api binary noise",
       api,
       fixed(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)),
       {0, 400}},
      {"api pipelined garbage after a request",
       api,
       fixed("GET /api/v2/system/info HTTP/1.1\r\n" + host + "\r\n\x01\x02garbage\r\n\r\n"),
       {200}},
      // Chunked bodies that are not.
      {"api chunk size not hex",
       api,
       fixed("POST /api/v2/pairing/confirm HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n"),
       {400}},
      {"gateway chunk size not hex",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n"),
       {400, 413}},
      {"gateway chunk size overflow",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\nab\r\n0\r\n\r\n"),
       {400, 413}},
      {"gateway chunks over 1 MiB",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + gwOversize +
             "\r\n0\r\n\r\n"),
       {0, 413},
       3},
      {"gateway chunk without its line end",
       gw,
       fixed("POST " + svc + "/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"),
       {400, 413}},
      {"gateway unknown deployment",
       gw,
       fixed("GET /services/no-such-deployment/x HTTP/1.1\r\n" + host + "\r\n"),
       {404}},
  };

  int weights = 0;
  for (const auto& k : kinds) weights += k.weight;
  std::vector<const Kind*> plan;
  for (const auto& k : kinds) {
    for (int i = 0; i < std::max(1, k.weight * 10000 / weights); ++i) plan.push_back(&k);
  }
  while (plan.size() < 10000) plan.push_back(&kinds.front());
  std::shuffle(plan.begin(), plan.end(), std::mt19937(7));

  std::mutex mu;
  std::map<std::string, std::map<int, int>> seen;  // kind -> status -> count
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < plan.size();) {
        const Kind& k = *plan[i];
        const int status = rawExchange(k.port, k.request(), {.halfClose = k.halfClose});
        std::lock_guard lock(mu);
        ++seen[k.name][status];
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(plan.size(), 10000u);

  for (const auto& k : kinds) {
    std::string answers;
    for (const auto& [status, count] : seen[k.name]) {
      EXPECT_TRUE(k.allowed.contains(status)) << k.name << ": " << count << " times status " << status;
      answers += fmt::format("{}{}x{}", answers.empty() ? "" : " ", count, status);
    }
    RecordProperty(k.name, answers);
  }
  expectStillServing();
  expectBackToBaseline(node.agent.pid(), baseline);
}

// ---- untrusted minions -------------------------------------------------------

// Besides the echo example, the abuse minion (tests/e2e/minions) runs.
class AbuseMinionE2E : public AbuseE2E {
 protected:
  void SetUp() override {
    AbuseE2E::SetUp();
    if (HasFatalFailure()) return;
    auto r = node.agent.vesctl(
        {"-o", "json", "install", std::string(VK_EXAMPLES_DIR) + "/abuse-minion.vkpkg", "--autostart"});
    ASSERT_EQ(r.status, 0) << r.output;
    auto v = outputJSON(r.output);
    ASSERT_TRUE(v.is_object() && v.as_object().contains("deployment_id")) << r.output;
    abuse = std::string(v.at("deployment_id").as_string());
    ASSERT_EQ(abuseOp("junk", R"({"count":0})").status, 0) << node.agent.stderrText();
    baseline = procStats(node.agent.pid());
  }
  CommandResult abuseOp(const std::string& op, const std::string& payload) {
    return node.agent.vesctl({"-o", "json", "op", abuse, op, "--data", payload});
  }

  // Runs `load` while another thread samples the agent's resident memory
  // and keeps calling the echo minion through the gateway; returns the
  // growth of resident memory over the idle figure, in KiB.
  std::size_t peakGrowthWhile(const std::function<void()>& load) {
    const std::size_t idle = procStats(node.agent.pid()).residentKiB;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{idle};
    std::atomic<int> echoTried{0}, echoOK{0};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), procStats(node.agent.pid()).residentKiB);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::thread other([&] {
      while (!done) {
        ++echoTried;
        if (echoGet() == 200) ++echoOK;
        std::this_thread::sleep_for(20ms);
      }
    });
    load();
    done = true;
    sampler.join();
    other.join();
    EXPECT_EQ(echoOK.load(), echoTried.load()) << "the other deployment stopped answering";
    return peak - idle;
  }

  std::string abuse;
};

// A line without an end on the control socket is not collected without
// limit: the agent's memory stays bounded, the line is dropped and the
// channel goes on serving.
TEST_F(AbuseMinionE2E, EndlessControlLineKeepsMemoryBounded) {
  const std::size_t grown = peakGrowthWhile([&] {
    auto r = abuseOp("endless_line", R"({"bytes":268435456})");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(R"("written":true)"), std::string::npos) << r.output;
  });
  if (kResidentMemoryMeasures) {
    EXPECT_LT(grown, 64u * 1024) << "resident memory grew by " << grown << " KiB for a 256 MiB line";
  }
  // The channel still works both ways.
  auto again = abuseOp("junk", R"({"count":1})");
  EXPECT_EQ(again.status, 0) << again.output;
  expectStillServing();
}

// Broken envelopes of every sort, and a flood of broker requests, are
// skipped or answered; nothing of them stays behind in the agent.
TEST_F(AbuseMinionE2E, BrokenEnvelopesAndBrokerFlood) {
  const std::size_t grown = peakGrowthWhile([&] {
    auto junk = abuseOp("junk", R"({"count":300})");
    EXPECT_EQ(junk.status, 0) << junk.output;
    const std::string count = R"({"count":)" + std::to_string(kBrokerFlood) + "}";
    auto flood = abuseOp("broker_flood", count);
    EXPECT_EQ(flood.status, 0) << flood.output;
    EXPECT_NE(flood.output.find(R"("answered":)" + std::to_string(kBrokerFlood)), std::string::npos) << flood.output;
    std::atomic<bool> bursting{true};
    std::size_t mostThreads = 0;
    std::thread watch([&] {
      while (bursting) {
        mostThreads = std::max(mostThreads, procStats(node.agent.pid()).threads);
        std::this_thread::sleep_for(2ms);
      }
    });
    for (int i = 0; i < 4; ++i) {
      auto burst = abuseOp("broker_burst", count);
      EXPECT_EQ(burst.status, 0) << burst.output;
    }
    std::this_thread::sleep_for(1s);
    bursting = false;
    watch.join();
    RecordProperty("most_threads_in_burst", std::to_string(mostThreads));
  });
  RecordProperty("rss_growth_kib", std::to_string(grown));
  const auto view = node.deployment(abuse);
  ASSERT_TRUE(view.is_object()) << node.lastOutput;
  EXPECT_EQ(core::json::encode(view.at("state")), R"("running")") << core::json::encode(view);
  expectStillServing();
  expectBackToBaseline(node.agent.pid(), baseline);
}

// Output floods, in endless lines and in many short ones, go through the
// bounded output ring and the bounded audit log: every output chunk of up
// to 32 KiB is one line and one audit record, so the agent holds at most
// 500 such records (each with its line in the file), the output ring's
// 200 lines and one rewrite of the audit file, some 55 MiB. Its memory
// levels off there, far below what the minion writes, and not at several
// times that in holes the large blocks left behind.
TEST_F(AbuseMinionE2E, OutputFloodKeepsMemoryBounded) {
  constexpr std::size_t kWrittenKiB = kOutputFloods * kFloodMiB * 1024 + 4 * 1024;
  constexpr std::size_t kHeldKiB = 500 * 2 * 32 + 200 * 32 + 500 * 32;  // records, output ring, rewrite
  const std::size_t grown = peakGrowthWhile([&] {
    for (int i = 0; i < kOutputFloods; ++i) {
      auto r = abuseOp("flood_output", R"({"bytes":)" + std::to_string(kFloodMiB << 20) + "}");
      EXPECT_EQ(r.status, 0) << r.output;
    }
    auto lines = abuseOp("flood_output", R"({"bytes":4194304,"newlines":true})");
    EXPECT_EQ(lines.status, 0) << lines.output;
  });
  RecordProperty("rss_growth_kib", std::to_string(grown));
  if (!kResidentMemoryMeasures) return;
  EXPECT_LT(grown, kHeldKiB * 7 / 4) << "resident memory grew by " << grown << " KiB for " << kWrittenKiB
                                     << " KiB of output";
  expectStillServing();
}

// A minion that holds every gateway request: the sixteen in flight wait
// out the gateway's timeout, the seventeenth is refused at once, and the
// other deployment and the signed API answer all the while.
TEST_F(AbuseMinionE2E, SlowMinionShedsLoadWhileOthersAnswer) {
  std::vector<std::thread> held;
  std::vector<int> statuses(16);
  for (int i = 0; i < 16; ++i) {
    held.emplace_back([&, i] {
      statuses[i] = rawExchange(node.agent.gatewayPort,
                                "GET /services/" + abuse + "/slow?ms=17000 HTTP/1.1\r\nHost: node\r\n\r\n");
    });
  }
  // Once all sixteen are in flight (a probe sent earlier would take a
  // place of its own), the next is refused.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rawExchange(node.agent.gatewayPort, "GET /services/" + abuse + "/x HTTP/1.1\r\nHost: node\r\n\r\n"), 429);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(echoGet(), 200);
    EXPECT_EQ(signedGet(), 200);
  }
  for (auto& t : held) t.join();
  for (int s : statuses) EXPECT_EQ(s, 504);
  EXPECT_EQ(rawExchange(node.agent.gatewayPort, "GET /services/" + abuse + "/x HTTP/1.1\r\nHost: node\r\n\r\n"), 200);
  expectStillServing();
}

}  // namespace
}  // namespace veskarine::e2e
