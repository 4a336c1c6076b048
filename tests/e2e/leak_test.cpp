// Resource leak checks on the built agent: after a long run of signed API
// requests, of minion start/stop cycles and of WebSocket connections, the
// agent holds as many descriptors and threads (and the minion runtime as
// many child processes, runtime directories and cgroups) as before.
//
// The worker pool's threads end 30 s after their last job, so the
// baseline is taken once the warm-up's workers have gone, and the counts
// after a load are polled until they are back there; a count that never
// comes back within the hang guard is a leak. Each load also prints its
// resident memory before and after (and the request rate): bench/leak/run
// collects those lines; nothing here asserts on time.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/proc_stats.hpp"
#include "tools/vesctl/lib/client.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"
#include "tools/vesctl/lib/wsclient.hpp"

namespace veskarine::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What must come back to its baseline after a load.
struct Held {
  std::size_t descriptors = 0, threads = 0;
  std::size_t children = 0;        // child processes, zombies included
  std::size_t runtimeEntries = 0;  // minion runtime directories and cgroups
  bool operator==(const Held&) const = default;
};

std::string describe(const Held& h) {
  return fmt::format("{} descriptors, {} threads, {} child processes, {} runtime entries", h.descriptors, h.threads,
                     h.children, h.runtimeEntries);
}

std::size_t countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

Held held(pid_t pid) {
  Held h;
  auto s = procStats(pid);
  h.descriptors = s.descriptors;
  h.threads = s.threads;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream f(it->path() / "children");
    for (pid_t child; f >> child;) ++h.children;
  }
  // Seen through the agent's own root, so inside its mount namespace.
  h.runtimeEntries =
      countEntries(proc / "root/run/kelvarion-veskarine/minions") + countEntries(proc / "root/sys/fs/cgroup/veskarine");
  return h;
}

// How long the worker pool keeps an idle thread, and a margin.
constexpr auto kWorkerIdleExit = 30s;
constexpr auto kSettleGuard = 100s;

// The counts once they stay the same for a second: a periodic task (the
// console ticker, the crash watcher) is not caught in the middle.
Held steady(pid_t pid) {
  Held last = held(pid);
  // Counts that never settle are compared as they are in the end (the hang
  // guard of a test that then fails).
  const auto guard = Clock::now() + kSettleGuard;
  for (int same = 0; same < 4 && Clock::now() < guard;) {
    std::this_thread::sleep_for(250ms);
    Held now = held(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Polls until the agent holds what it held at the baseline; false (with
// the last counts in `last`) when the guard runs out first.
bool settlesTo(pid_t pid, const Held& baseline, Held& last) {
  for (auto end = Clock::now() + kSettleGuard; Clock::now() < end;) {
    last = held(pid);
    if (last == baseline) return true;
    std::this_thread::sleep_for(250ms);
  }
  last = held(pid);
  return last == baseline;
}

// Ends a connection with a reset instead of any goodbye.
void resetClose(core::Fd fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One figure line per load, for bench/leak/run.
void reportFigures(const std::string& load, std::size_t rssBefore, std::size_t rssAfter, const std::string& extra) {
  std::printf("leak-figures load=%s rss_before_kib=%zu rss_after_kib=%zu%s%s\n", load.c_str(), rssBefore, rssAfter,
              extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(load + "_rss_before_kib", static_cast<int>(rssBefore));
  ::testing::Test::RecordProperty(load + "_rss_after_kib", static_cast<int>(rssAfter));
}

// A paired node with the echo example installed, whose baseline is taken
// after a warm-up once its idle workers have ended.
class LeakNode {
 public:
  bool start(bool autostart) {
    if (!node.start()) return fail("start: " + node.lastOutput);
    auto id = node.installEcho(autostart);
    if (!id) return fail("install: " + node.lastOutput);
    deployment = *id;
    auto c = vesctl::loadCredentials(node.agent.vesctlConfigDir());
    if (!c) return fail(c.error().message());
    creds = *c;
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why) + "\n" + node.agent.stderrText();
    return false;
  }

  // Runs the warm-up, waits out the pool's idle workers, and returns the
  // baseline (and the resident memory at that point).
  Held baseline(const std::function<void()>& warmUp) {
    warmUp();
    std::this_thread::sleep_for(kWorkerIdleExit + 2s);
    Held b = steady(pid());
    rssBefore = procStats(pid()).residentKiB;
    return b;
  }

  // SIGTERM ends the agent with status 0, and a sanitizer build finds no
  // leaked memory at its exit.
  void expectCleanExit() {
    node.agent.signal(SIGTERM);
    EXPECT_EQ(node.agent.wait(60s), 0) << node.agent.stderrText();
    EXPECT_EQ(node.agent.stderrText().find("Sanitizer"), std::string::npos) << node.agent.stderrText();
  }

  pid_t pid() const { return node.agent.pid(); }
  int port() const { return node.agent.port; }

  MinionNode node;
  vesctl::Credentials creds;
  std::string deployment;
  std::string error;
  std::size_t rssBefore = 0;
};

// ---- signed requests -------------------------------------------------------

enum class Signing { good, none, wrongSignature, unknownController, staleTimestamp };

// The raw text of one request, signed over its decoded path and body.
std::string rawRequest(const vesctl::Credentials& creds, std::string_view method, std::string_view target,
                       std::string_view body, Signing how, const std::string& nonce = "") {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: node\r\n", method, target);
  if (how != Signing::none) {
    auto path = vesctl::signingPath(target);
    std::string ts = how == Signing::staleTimestamp ? (core::Time::now() - 5min).formatRFC3339Nano()
                                                    : core::Time::now().formatRFC3339Nano();
    auto s = nonce.empty() ? vesctl::sign(creds, method, *path, body)
                           : vesctl::signWith(creds, method, *path, body, ts, nonce);
    if (how == Signing::staleTimestamp) s = vesctl::signWith(creds, method, *path, body, ts, s->nonce);
    std::string controller = how == Signing::unknownController ? "stranger" : s->controller;
    std::string sig = s->signature;
    if (how == Signing::wrongSignature) sig[0] = sig[0] == '0' ? '1' : '0';
    head += fmt::format(
        "X-Veskarine-Controller: {}\r\nX-Veskarine-Timestamp: {}\r\nX-Veskarine-Nonce: {}\r\n"
        "X-Veskarine-Signature: {}\r\n",
        controller, s->timestamp, s->nonce, sig);
  }
  if (!body.empty() || method == "POST") head += fmt::format("Content-Length: {}\r\n", body.size());
  return head + "\r\n" + std::string(body);
}

int statusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

struct RequestCase {
  const char* name;
  std::string method, target, body;
  Signing how;
  int status;
  const char* bodyEnds = "";  // the answer's body ends with this
};

// The mix one connection cycles through: open and signed routes, reads
// of the store and the audit log, misses, and each way a signature fails.
std::vector<RequestCase> requestMix(const std::string& dep) {
  const std::string deps = "/api/v2/minions/deployments";
  return {
      {"hardware", "GET", "/api/v2/system/hardware", "", Signing::good, 200},
      {"list", "GET", deps, "", Signing::good, 200},
      {"view", "GET", deps + "/" + dep, "", Signing::good, 200},
      {"events", "GET", deps + "/" + dep + "/events", "", Signing::good, 200},
      {"activity", "GET", "/api/v2/activity?limit=5", "", Signing::good, 200},
      {"info", "GET", "/api/v2/system/info", "", Signing::none, 200},
      {"start unknown", "POST", deps + "/missing/start", "{\"why\":\"load\"}", Signing::good, 404},
      {"view unknown", "GET", deps + "/missing", "", Signing::good, 404},
      {"uninstall unknown", "DELETE", deps + "/missing?force=true", "", Signing::good, 404},
      {"no route", "GET", "/api/v2/nowhere", "", Signing::good, 404},
      {"wrong signature", "GET", "/api/v2/system/hardware", "", Signing::wrongSignature, 401,
       "authentication failed: signature mismatch\n"},
      {"wrong signature with body", "POST", deps + "/" + dep + "/stop", std::string(3000, 'x'), Signing::wrongSignature,
       401, "authentication failed: signature mismatch\n"},
      {"unknown controller", "GET", deps, "", Signing::unknownController, 401,
       "authentication failed: unknown controller\n"},
      {"stale timestamp", "GET", "/api/v2/activity", "", Signing::staleTimestamp, 401,
       "authentication failed: timestamp outside allowed window\n"},
      {"unsigned", "GET", "/api/v2/system/hardware", "", Signing::none, 401, "authentication required\n"},
  };
}

constexpr int kRequests = 100000;
constexpr int kRequestConnections = 8;
constexpr int kDisksEvery = 5000;   // the disks route runs lsblk: a few of them
constexpr int kReplayEvery = 50;    // a request sent twice: the second is a replay
constexpr int kAbandonEvery = 500;  // a request on its own connection, reset before the answer

// Sends a request (or only its start) on a connection of its own and
// resets it without reading the answer.
void abandon(int port, const std::string& raw) {
  core::Fd fd(connectLoopback(port));
  if (fd.get() < 0) return;
  (void)!::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
  resetClose(std::move(fd));
}

TEST(Leak, SignedRequestsLeaveNoDescriptorsOrThreads) {
  LeakNode n;
  ASSERT_TRUE(n.start(true)) << n.error;
  const auto mix = requestMix(n.deployment);

  // One exchange on a kept-alive connection; a connection the agent ended
  // is opened again and counted.
  struct Tally {
    std::mutex mu;
    std::map<std::string, int> wrong;  // case name -> unexpected answers
    std::string example;
    std::atomic<int> sent{0}, reconnects{0}, abandoned{0};
  } tally;
  auto exchange = [&](std::unique_ptr<Conn>& c, const std::string& name, const std::string& raw, int status,
                      std::string_view bodyEnds) {
    std::string res = c->request(raw);
    ++tally.sent;
    if (res.empty()) {
      ++tally.reconnects;
      c = std::make_unique<Conn>(n.port());
    }
    if (statusOf(res) != status || !res.ends_with(bodyEnds)) {
      std::lock_guard lock(tally.mu);
      if (tally.wrong[name]++ == 0 && tally.example.empty()) tally.example = name + ": " + res.substr(0, 300);
    }
  };
  std::atomic<int> replays{0};
  auto run = [&](int connection, int count) {
    auto c = std::make_unique<Conn>(n.port());
    for (int i = 0; i < count; ++i) {
      int k = connection * count + i;
      if (k % kDisksEvery == 0) {
        exchange(c, "disks", rawRequest(n.creds, "GET", "/api/v2/system/disks", "", Signing::good), 200, "");
        continue;
      }
      if (k % kAbandonEvery == 250) {
        std::string body(4096, 'b');
        std::string raw = rawRequest(n.creds, "POST", "/api/v2/minions/deployments/missing/start", body, Signing::good);
        // Every other one is cut in the middle of its body.
        abandon(n.port(), (k / kAbandonEvery) % 2 == 0 ? raw : raw.substr(0, raw.size() - 2000));
        ++tally.abandoned;  // besides the answered requests
      }
      if (k % kReplayEvery == 1) {
        std::string raw = rawRequest(n.creds, "GET", "/api/v2/system/hardware", "", Signing::good,
                                     fmt::format("replay-{}", replays++));
        exchange(c, "first of a replay", raw, 200, "");
        exchange(c, "replay", raw, 401, "authentication failed: replayed request rejected\n");
        ++i;
        continue;
      }
      const auto& rc = mix[static_cast<std::size_t>(k) % mix.size()];
      exchange(c, rc.name, rawRequest(n.creds, rc.method, rc.target, rc.body, rc.how), rc.status, rc.bodyEnds);
    }
  };

  Held base = n.baseline([&] {
    for (int w = 0; w < kRequestConnections; ++w) run(w, 2 * static_cast<int>(mix.size()));
  });
  tally.sent = 0;
  tally.abandoned = 0;
  tally.wrong.clear();
  tally.example.clear();

  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < kRequestConnections; ++w) threads.emplace_back(run, w, kRequests / kRequestConnections);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::size_t rssLoaded = procStats(n.pid()).residentKiB;

  EXPECT_EQ(tally.sent.load(), kRequests);
  EXPECT_EQ(tally.abandoned.load(), kRequests / kAbandonEvery);
  EXPECT_TRUE(tally.wrong.empty()) << "unexpected answers, first: " << tally.example;
  for (const auto& [name, count] : tally.wrong) ADD_FAILURE() << count << " unexpected answers to " << name;
  EXPECT_EQ(tally.reconnects.load(), 0) << "the agent ended kept-alive connections";

  Held after;
  EXPECT_TRUE(settlesTo(n.pid(), base, after))
      << "before: " << describe(base) << "\nafter:  " << describe(after) << "\n"
      << n.node.agent.stderrText();
  reportFigures(
      "requests", n.rssBefore, procStats(n.pid()).residentKiB,
      fmt::format("rss_loaded_kib={} requests={} abandoned={} connections={} seconds={:.2f} rate_per_s={:.0f}",
                  rssLoaded, kRequests, tally.abandoned.load(), kRequestConnections, seconds, kRequests / seconds));
  n.expectCleanExit();
}

// A client that ends its connection (closed or reset) in the middle of a
// signed request's body: the body's reading ends, and with it the worker
// and the socket. A second read after the end of the stream used to wait
// for ever, holding both.
TEST(Leak, RequestCutOffInItsBodyFreesItsConnection) {
  LeakNode n;
  ASSERT_TRUE(n.start(false)) << n.error;
  const std::string body(4096, 'b');
  auto cutOff = [&](bool reset) {
    std::string raw = rawRequest(n.creds, "POST", "/api/v2/minions/deployments/missing/start", body, Signing::good);
    core::Fd fd(connectLoopback(n.port()));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(::send(fd.get(), raw.data(), raw.size() - 2000, MSG_NOSIGNAL) > 0);
    std::this_thread::sleep_for(20ms);  // the headers are read and the body's reading has begun
    if (reset) {
      resetClose(std::move(fd));
    } else {
      fd.reset();
    }
  };
  cutOff(false);  // the first signed request opens what the agent keeps open
  Held before = steady(n.pid());
  for (int i = 0; i < 20; ++i) cutOff(i % 2 == 1);
  Held after;
  bool back = false;
  for (auto end = Clock::now() + 20s; !back && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    after = held(n.pid());
    back = after.descriptors == before.descriptors;
  }
  EXPECT_TRUE(back) << "before: " << describe(before) << "\nafter:  " << describe(after);
  // The node still answers, and the connections are not waited for at shutdown.
  Conn c(n.port());
  EXPECT_EQ(statusOf(c.request(rawRequest(n.creds, "GET", "/api/v2/activity", "", Signing::good))), 200);
  n.expectCleanExit();
}

// ---- minion start/stop -----------------------------------------------------

constexpr int kCycles = 1000;

// One connection's command to the deployment; with `await`, its answer's
// event name ("" and `why` set when none came).
std::string wsCommand(const LeakNode& n, const std::string& op, const std::string& payload, bool await,
                      std::string& why) {
  auto ws = vesctl::WSClient::connect(n.creds, n.node.agent.url(), 10s);
  if (!ws) return why = ws.error().message(), "";
  protocol::Command cmd{.Type = "command",
                        .RequestID = vesctl::newRequestID(),
                        .DeploymentID = n.deployment,
                        .Operation = op,
                        .Payload = payload};
  if (auto r = (*ws)->sendCommand(cmd, 10s); !r) return why = r.error().message(), "";
  if (!await) return "";
  auto a = vesctl::awaitAnswer(**ws, cmd.RequestID, 30s);
  if (!a) return why = a.error().message(), "";
  (*ws)->close();
  return a->event;
}

TEST(Leak, MinionStartStopCyclesLeaveNoDescriptorsThreadsOrProcesses) {
  LeakNode n;
  ASSERT_TRUE(n.start(false)) << n.error;
  const std::string base = "/api/v2/minions/deployments/" + n.deployment;
  Conn c(n.port());
  std::string failure;
  auto fail = [&](std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  };
  auto call = [&](const std::string& method, const std::string& action, int status, const std::string& has) {
    std::string res = c.request(rawRequest(n.creds, method, base + action, "", Signing::good));
    if (statusOf(res) != status || res.find(has) == std::string::npos) return fail(method + " " + action + ": " + res);
    return true;
  };
  auto state = [](const char* s) { return fmt::format("\"state\":\"{}\"", s); };
  auto startIt = [&] { return call("POST", "/start", 200, state("running")); };
  auto stopIt = [&] { return call("POST", "/stop", 200, state("stopped")); };
  auto op = [&](const std::string& name, const std::string& payload, const std::string& event) {
    std::string why, got = wsCommand(n, name, payload, !event.empty(), why);
    return got == event || fail(name + ": " + got + " " + why);
  };
  // The echo package's entry point, seen through the agent's root.
  const std::filesystem::path entry = fmt::format(
      "/proc/{}/root/var/lib/kelvarion-veskarine/minions/packages/{}/1.0.0/bin/echo-minion", n.pid(), kEchoPackageID);
  // A start whose process exits before it is ready, with the entry point
  // swapped for a script for a moment.
  auto failedStart = [&] {
    std::filesystem::path aside = entry.string() + ".real";
    std::filesystem::rename(entry, aside);
    {
      std::ofstream script(entry);
      script << "#!/bin/sh\nexit 3\n";
    }
    std::filesystem::permissions(entry, std::filesystem::perms(0755));
    bool ok = call("POST", "/start", 500, "minion process exited before becoming ready");
    std::filesystem::rename(aside, entry);
    return ok;
  };
  // Most cycles are a plain start and stop; some restart in between, are
  // started twice, log output, are stopped with a call in flight, end by
  // themselves before the stop, or follow a start that failed.
  auto cycle = [&](int i) {
    if (i % 100 == 71 && !failedStart()) return false;
    if (!startIt()) return false;
    bool ok = true;
    if (i % 10 == 3) ok = call("POST", "/restart", 200, state("running"));
    if (i % 10 == 5) ok = call("POST", "/start", 500, "already running");
    if (i % 50 == 7) ok = op("log", R"({"lines":["one","two"],"stderr":true})", "operation.result");
    if (i % 100 == 13) ok = op("sleep", R"({"ms":3000})", "");
    if (i % 100 == 57) {
      ok = op("exit", R"({"code":3})", "operation.error");
      bool exited = false;
      for (auto end = Clock::now() + 20s; ok && !exited && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        std::string res = c.request(rawRequest(n.creds, "GET", base, "", Signing::good));
        exited = res.find(state("error")) != std::string::npos;
      }
      ok = ok && (exited || fail("the exited minion's state never became error"));
    }
    return stopIt() && ok;
  };

  // A controller watching all along: every state change is broadcast to it.
  auto watcher = vesctl::WSClient::connect(n.creds, n.node.agent.url(), 10s);
  ASSERT_TRUE(watcher) << watcher.error().message();
  std::atomic<int> stateEvents{0};
  std::atomic<bool> watchEnded{false};
  std::string watchEnd;
  std::thread watch([&] {
    for (;;) {
      auto ev = (*watcher)->readEvent();
      if (!ev) {
        watchEnd = ev.error().message();
        watchEnded = true;
        return;
      }
      if (ev->is_object() && ev->as_object().contains("event") && ev->at("event") == "state_changed") ++stateEvents;
    }
  });

  Held before = n.baseline([&] {
    for (int i : {0, 3, 5, 7, 13, 57, 71}) cycle(i);
  });
  ASSERT_TRUE(failure.empty()) << failure << n.node.agent.stderrText();
  const int eventsBefore = stateEvents;

  auto t0 = Clock::now();
  int done = 0;
  while (done < kCycles && cycle(done)) ++done;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(done, kCycles) << failure << "\n" << n.node.agent.stderrText();

  Held after;
  EXPECT_TRUE(settlesTo(n.pid(), before, after))
      << "before: " << describe(before) << "\nafter:  " << describe(after) << "\n"
      << n.node.agent.stderrText();
  // starting, running, stopping, stopped at least, per cycle.
  EXPECT_GE(stateEvents - eventsBefore, 4 * kCycles);
  const bool droppedEarly = watchEnded;
  reportFigures("minion_cycles", n.rssBefore, procStats(n.pid()).residentKiB,
                fmt::format("cycles={} seconds={:.2f} cycles_per_s={:.1f}", done, seconds, done / seconds));
  // The agent's exit ends the watcher's connection and with it the
  // watching thread: the client is never used from two threads at once
  // (a close from here while the thread reads could wait for ever).
  n.expectCleanExit();
  watch.join();
  EXPECT_FALSE(droppedEarly) << "the watcher's connection ended during the cycles: " << watchEnd;
}

// ---- WebSocket connections -------------------------------------------------

constexpr int kSockets = 1000;
constexpr int kSocketThreads = 4;

// The ways one WebSocket connection ends.
enum class WsEnd { clean, cleanAfterCommand, droppedAfterCommand, reset, refused };

// An upgrade written by hand and a reset instead of any goodbye.
bool upgradeAndReset(int port, const vesctl::Credentials& creds, std::string& why) {
  auto q = vesctl::signQuery(creds, vesctl::kWebSocketPath);
  core::Fd conn(connectLoopback(port));
  const int fd = conn.get();
  if (fd < 0) return why = "connect failed", false;
  std::string req = fmt::format(
      "GET {}?{} HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      vesctl::kWebSocketPath, *q);
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string head;
  char buf[1024];
  while (ok && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    head.append(buf, static_cast<std::size_t>(r));
  }
  if (!head.starts_with("HTTP/1.1 101")) why = "upgrade: " + head;
  resetClose(std::move(conn));
  return why.empty();
}

bool wsSession(const LeakNode& n, WsEnd end, std::string& why) {
  const std::string url = n.node.agent.url();
  if (end == WsEnd::reset) return upgradeAndReset(n.port(), n.creds, why);
  vesctl::Credentials creds = n.creds;
  if (end == WsEnd::refused) creds.sharedSecretHex = std::string(64, '0');
  auto ws = vesctl::WSClient::connect(creds, url, 10s);
  if (end == WsEnd::refused) {
    if (ws || ws.error().message().find("authentication failed: signature mismatch") == std::string::npos) {
      why = ws ? "a wrong signature was upgraded" : ws.error().message();
    }
    return why.empty();
  }
  if (!ws) return why = ws.error().message(), false;
  if (end != WsEnd::clean) {
    protocol::Command cmd{.Type = "command",
                          .RequestID = vesctl::newRequestID(),
                          .DeploymentID = n.deployment,
                          .Operation = "echo",
                          .Payload = R"({"n":1})"};
    if (auto r = (*ws)->sendCommand(cmd, 10s); !r) return why = r.error().message(), false;
    if (end == WsEnd::cleanAfterCommand) {
      auto a = vesctl::awaitAnswer(**ws, cmd.RequestID, 30s);
      if (!a || a->event != "operation.result") return why = a ? a->event : a.error().message(), false;
    }
  }
  if (end != WsEnd::droppedAfterCommand) (*ws)->close();
  return true;  // dropped: the client's socket is closed without a close frame
}

TEST(Leak, WebSocketConnectionsLeaveNoDescriptorsOrThreads) {
  LeakNode n;
  ASSERT_TRUE(n.start(true)) << n.error;
  const WsEnd ends[] = {WsEnd::clean, WsEnd::cleanAfterCommand, WsEnd::droppedAfterCommand, WsEnd::reset,
                        WsEnd::refused};
  std::mutex mu;
  std::string failure;
  std::atomic<int> ok{0};
  auto run = [&](int thread, int count) {
    for (int i = 0; i < count; ++i) {
      std::string why;
      if (wsSession(n, ends[static_cast<std::size_t>(thread * count + i) % std::size(ends)], why)) {
        ++ok;
      } else {
        std::lock_guard lock(mu);
        if (failure.empty()) failure = why;
      }
    }
  };

  // While the connections come and go, a second deployment (the broker
  // example) is started and stopped over and over: its state changes are
  // broadcast to every connection the hub holds at the time, closing ones
  // included.
  auto installed = n.node.agent.vesctl({"-o", "json", "install", examplePackage("broker-minion")});
  auto view = outputJSON(installed.output);
  ASSERT_TRUE(view.is_object() && view.as_object().contains("deployment_id")) << installed.output;
  const std::string other(view.at("deployment_id").as_string());
  std::atomic<bool> noisy{false}, over{false};
  std::atomic<int> toggles{0};
  std::thread noise([&] {
    Conn c(n.port());
    const std::string base = "/api/v2/minions/deployments/" + other;
    while (!over) {
      if (!noisy) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      for (const char* action : {"/start", "/stop"})
        c.request(rawRequest(n.creds, "POST", base + action, "", Signing::good));
      ++toggles;
    }
  });
  auto load = [&](int threadCount, int perThread) {
    noisy = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(run, t, perThread);
    for (auto& t : threads) t.join();
    noisy = false;
  };

  Held before = n.baseline([&] { load(1, 2 * static_cast<int>(std::size(ends))); });
  ASSERT_TRUE(failure.empty()) << failure;
  ok = 0;
  toggles = 0;

  auto t0 = Clock::now();
  load(kSocketThreads, kSockets / kSocketThreads);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(ok.load(), kSockets) << failure;

  Held after;
  EXPECT_TRUE(settlesTo(n.pid(), before, after))
      << "before: " << describe(before) << "\nafter:  " << describe(after) << "\n"
      << n.node.agent.stderrText();
  reportFigures("websockets", n.rssBefore, procStats(n.pid()).residentKiB,
                fmt::format("connections={} seconds={:.2f} broadcasting_cycles={}", kSockets, seconds, toggles.load()));
  over = true;
  noise.join();
  n.expectCleanExit();
}

}  // namespace
}  // namespace veskarine::e2e
