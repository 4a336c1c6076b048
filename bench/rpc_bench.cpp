// Control-channel round trips per second against the echo example minion:
// one Call at a time (operations are serialised per channel), and 16
// concurrent CallHTTPs (the gateway's per-deployment limit). The peer,
// measured in the same run, is the floor under any such protocol: a child
// process that echoes each line straight back over a socket pair, with no
// JSON, no matching and no threads.
//
//   bench_rpc_bench [seconds per run, default 3]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/minion/lineconn.hpp"
#include "internal/minion/rpc.hpp"

namespace minion = veskarine::minion;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kConcurrent = 16;
constexpr auto kTimeout = std::chrono::milliseconds(30000);

struct Child {
  pid_t pid = -1;
  std::shared_ptr<minion::LineConn> conn;
};

// The echo minion with its control socket on descriptor 3, as the agent
// starts it (without the sandbox), past its readiness line.
Child startEchoMinion() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  veskarine::core::Fd childEnd(sv[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (sv[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(sv[1], 3) != 3) {
      ::_exit(126);
    }
    char* argv[] = {const_cast<char*>(ECHO_MINION_BINARY), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("VESKARINE_DEPLOYMENT_ID=bench"),
                    nullptr};
    ::execve(ECHO_MINION_BINARY, argv, envp);
    ::_exit(127);
  }
  childEnd.reset();  // the child holds its own copy
  Child c{pid, std::make_shared<minion::LineConn>(sv[0])};
  c.conn->setReadDeadline(Clock::now() + 10s);
  if (auto ready = c.conn->readLine(); !ready) {
    std::fprintf(stderr, "echo minion not ready: %s\n", ready.error().message().c_str());
    std::exit(1);
  }
  c.conn->setReadDeadline(std::nullopt);
  return c;
}

// A child that writes every line it reads straight back.
Child startLineEcho() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  veskarine::core::Fd childEnd(sv[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);  // raw: a forked child that only reads, writes and _exits
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(sv[1], buf + off, n - off);
        if (w <= 0) ::_exit(1);
        off += w;
      }
    }
  }
  childEnd.reset();  // the child holds its own copy
  return Child{pid, std::make_shared<minion::LineConn>(sv[0])};
}

void stop(Child& c) {
  c.conn->Close();
  ::waitpid(c.pid, nullptr, 0);
}

// Runs `threads` loops of one() for `seconds`; round trips per second.
template <class F>
double measure(int threads, double seconds, F one) {
  std::atomic<bool> done{false};
  std::atomic<long> total{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  workers.reserve(threads);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long n = 0;
      while (!done.load(std::memory_order_relaxed)) {
        if (!one()) ++failures;
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) {
    std::fprintf(stderr, "%ld round trips failed\n", failures.load());
    std::exit(1);
  }
  return static_cast<double>(total) / elapsed;
}

void row(const char* name, double rps, int inFlight) {
  std::printf("%-34s %12.0f %14.1f %16.1f\n", name, rps, 1e6 / rps, 1e6 * inFlight / rps);
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_rpc_bench [seconds per run]\n");
    return 2;
  }

  Child echo = startEchoMinion();
  minion::ControlChannel channel(echo.conn, "/run/bench", {}, nullptr);
  std::thread serve([&] { channel.Serve(); });

  const std::string payload = R"({"n":1,"text":"hello"})";
  auto call = [&] {
    auto r = channel.Call("echo", payload, kTimeout);
    return r.ok() && *r == payload;
  };
  minion::GatewayRequest req;
  req.Method = "GET";
  req.Path = "/status/204";
  req.Headers = {{"accept", {"*/*"}}};
  req.RemoteAddress = "127.0.0.1:50000";
  auto http = [&] {
    auto r = channel.CallHTTP(kTimeout, req);
    return r.ok() && r->Status == 204;
  };

  // The peer: a line as long as the operation envelope, echoed raw.
  Child raw = startLineEcho();
  const std::string line =
      R"({"type":"operation","request_id":"0123456789abcdef0123456789abcdef","operation":"echo","payload":)" + payload +
      "}\n";
  auto rawTrip = [&] { return raw.conn->writeAll(line).ok() && raw.conn->readLine().ok(); };

  // Warm-up: threads created, caches and pages touched.
  measure(1, 0.2, call);
  measure(kConcurrent, 0.2, http);
  measure(1, 0.2, rawTrip);

  const double rawRPS = measure(1, seconds, rawTrip);
  const double callRPS = measure(1, seconds, call);
  const double httpRPS = measure(kConcurrent, seconds, http);

  std::printf("control channel round trips, %.1f s per run, echo example minion\n\n", seconds);
  std::printf("%-34s %12s %14s %16s\n", "", "trips/s", "us per trip", "us latency");
  row("raw line echo (peer, 1 in flight)", rawRPS, 1);
  row("Call, 1 in flight", callRPS, 1);
  row("CallHTTP, 16 in flight", httpRPS, kConcurrent);
  std::printf("\nCall costs %.1fx the raw round trip; 16 concurrent CallHTTPs move %.1fx as many trips as Call\n",
              rawRPS / callRPS, httpRPS / callRPS);
  std::printf("result raw_rps=%.0f call_rps=%.0f http16_rps=%.0f call_us=%.1f http16_us=%.1f\n", rawRPS, callRPS,
              httpRPS, 1e6 / callRPS, 1e6 / httpRPS);

  stop(raw);
  echo.conn->Close();
  serve.join();
  ::waitpid(echo.pid, nullptr, 0);
  return 0;
}
