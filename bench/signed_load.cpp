// A closed-loop HTTP/1.1 load generator for the control API that signs
// every request freshly, as a controller does: new timestamp, new nonce,
// new HMAC. wrk cannot do that (its scripts would need an HMAC in Lua), so
// this is our own, kept close to how wrk measures: N keep-alive
// connections spread over a few threads, each connection sending its next
// request as soon as the previous answer is complete, for a fixed time.
// Without credentials it sends the same request unsigned, so the open
// route measured with the same tool is the peer of the signed one.
//
//   bench_signed_load --port P [--path PATH] [--credentials FILE]
//                     [--connections 64] [--threads 2] [--duration 10]
//                     [--expect-status 200]
//
// Traffic goes to 127.0.0.1 only. The last line of the output is meant for
// scripts: "result rps=... p50_ms=... p99_ms=... ok=... other=... errors=...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/json.hpp"
#include "internal/core/time.hpp"
#include "internal/pairing/auth_middleware.hpp"

namespace core = veskarine::core;
namespace pairing = veskarine::pairing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int port = 0;
  std::string path = "/api/v2/system/hardware";
  std::string credentials;  // empty: unsigned requests
  int connections = 64;
  int threads = 2;
  double duration = 10;
  int expect = 200;  // the status that counts as an answer
};

struct Credentials {
  std::string controllerID, secretHex;
};

struct Stats {
  std::uint64_t ok = 0, other = 0, errors = 0;  // ok: answers with the expected status
  std::vector<std::uint32_t> latencyMicros;     // of the ok answers
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bench_signed_load: %s\n"
               "usage: bench_signed_load --port P [--path PATH] [--credentials FILE]\n"
               "                         [--connections N] [--threads N] [--duration SECONDS]\n"
               "                         [--expect-status STATUS]\n",
               why);
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage("missing value after an option");
    const char* v = argv[++i];
    if (a == "--port") o.port = std::atoi(v);
    else if (a == "--path") o.path = v;
    else if (a == "--credentials") o.credentials = v;
    else if (a == "--connections") o.connections = std::atoi(v);
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--duration") o.duration = std::atof(v);
    else if (a == "--expect-status") o.expect = std::atoi(v);
    else usage("unknown option");
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is required");
  if (o.connections < 1 || o.threads < 1 || o.duration <= 0 || o.duration > 600) usage("bad numbers");
  o.threads = std::min(o.threads, o.connections);
  return o;
}

std::optional<Credentials> loadCredentials(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = core::json::parse(ss.str());
  if (!v) return std::nullopt;
  auto o = core::json::asObject(*v);
  if (!o) return std::nullopt;
  Credentials c;
  if (!core::json::read(**o, "controller_id", c.controllerID) || !core::json::read(**o, "shared_secret", c.secretHex) ||
      c.controllerID.empty()) {
    return std::nullopt;
  }
  return c;
}

core::Fd connectLoopback(int port) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return core::Fd();
  return fd;
}

bool equalFoldPrefix(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// One parsed answer at the front of a receive buffer.
struct Answer {
  int status = 0;
  std::size_t length = 0;  // header and body bytes
  bool close = false;
};

// Parses the answer at the front of buf; nullopt while it is incomplete,
// status -1 when it cannot be read (no Content-Length, bad status line).
std::optional<Answer> parseAnswer(std::string_view buf) {
  const std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Answer a;
  std::string_view head = buf.substr(0, end);
  const std::size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp + 4 > head.size()) return Answer{.status = -1};
  std::from_chars(head.data() + sp + 1, head.data() + sp + 4, a.status);
  std::optional<std::size_t> contentLength;
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    if (equalFoldPrefix(line, "content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      std::size_t n = 0;
      if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) contentLength = n;
    } else if (equalFoldPrefix(line, "connection:") && line.find("close") != std::string_view::npos) {
      a.close = true;
    }
    pos = next;
  }
  if (!contentLength) return Answer{.status = -1};
  a.length = end + 4 + *contentLength;
  if (buf.size() < a.length) return std::nullopt;
  return a;
}

class Worker {
 public:
  Worker(const Options& o, const std::optional<Credentials>& creds, std::uint64_t noncePrefix, int index,
         int connections)
      : o_(o), creds_(creds), index_(index), conns_(static_cast<std::size_t>(connections)) {
    noncePrefix_ = fmt::format("{:016x}", noncePrefix);
    host_ = fmt::format("127.0.0.1:{}", o.port);
  }

  // Runs until `deadline`; answers that complete after it are not counted.
  Stats run(Clock::time_point deadline) {
    Stats st;
    st.latencyMicros.reserve(1 << 20);
    ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (ep_.get() < 0) {
      st.errors++;
      return st;
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) open(i, st);
    std::vector<epoll_event> events(conns_.size());
    char buf[16384];
    while (Clock::now() < deadline) {
      const int n = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
        Conn& c = conns_[i];
        if (c.fd.get() < 0) continue;
        if (events[static_cast<std::size_t>(e)].events & (EPOLLERR | EPOLLHUP)) {
          fail(i, st);
          continue;
        }
        if (events[static_cast<std::size_t>(e)].events & EPOLLOUT) flush(i, st);
        if (!(events[static_cast<std::size_t>(e)].events & EPOLLIN)) continue;
        for (;;) {
          const ssize_t got = core::retryEintr([&] { return ::recv(c.fd.get(), buf, sizeof buf, 0); });
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            fail(i, st);
            break;
          }
          if (got < 0) break;
          c.in.append(buf, static_cast<std::size_t>(got));
          if (static_cast<std::size_t>(got) < sizeof buf) break;  // drained for this edge
        }
        if (conns_[i].fd.get() >= 0) consume(i, st, deadline);
      }
    }
    for (auto& c : conns_) c.fd.reset();
    ep_.reset();
    return st;
  }

 private:
  static constexpr std::uint64_t kMaxErrors = 1000;

  struct Conn {
    core::Fd fd;
    std::string out, in;
    std::size_t sent = 0;
    Clock::time_point started;
  };

  void open(std::size_t i, Stats& st) {
    Conn& c = conns_[i];
    // A node that went away must not turn into a reconnect storm.
    if (st.errors > kMaxErrors) return;
    c.fd = connectLoopback(o_.port);
    if (c.fd.get() < 0) {
      st.errors++;
      return;
    }
    c.in.clear();
    epoll_event ev{};
    // Edge-triggered: EPOLLOUT only reports a socket that became writable
    // again, so a connection waiting for its answer costs nothing.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c.fd.get(), &ev);
    startRequest(i, st);
  }

  void fail(std::size_t i, Stats& st) {
    st.errors++;
    conns_[i].fd.reset();
    open(i, st);
  }

  void startRequest(std::size_t i, Stats& st) {
    Conn& c = conns_[i];
    c.out.clear();
    c.out.append("GET ").append(o_.path).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n");
    if (creds_) {
      const std::string ts = core::Time::now().formatRFC3339Nano();
      const std::string nonce = fmt::format("{}{:08x}{:08x}", noncePrefix_, index_, counter_++);
      const std::string sig = pairing::SignRequest(creds_->secretHex, "GET", o_.path, ts, nonce, "");
      c.out.append(pairing::kHeaderController).append(": ").append(creds_->controllerID).append("\r\n");
      c.out.append(pairing::kHeaderTimestamp).append(": ").append(ts).append("\r\n");
      c.out.append(pairing::kHeaderNonce).append(": ").append(nonce).append("\r\n");
      c.out.append(pairing::kHeaderSignature).append(": ").append(sig).append("\r\n");
    }
    c.out.append("\r\n");
    c.sent = 0;
    c.started = Clock::now();
    flush(i, st);
  }

  void flush(std::size_t i, Stats& st) {
    Conn& c = conns_[i];
    while (c.sent < c.out.size()) {
      const ssize_t n = core::retryEintr(
          [&] { return ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL); });
      if (n < 0 && errno == EAGAIN) return;  // EPOLLOUT resumes it
      if (n <= 0) return fail(i, st);
      c.sent += static_cast<std::size_t>(n);
    }
  }

  void consume(std::size_t i, Stats& st, Clock::time_point deadline) {
    Conn& c = conns_[i];
    auto a = parseAnswer(c.in);
    if (!a) return;
    if (a->status < 0) return fail(i, st);
    const auto now = Clock::now();
    if (now < deadline) {
      if (a->status == o_.expect) {
        st.ok++;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count();
        st.latencyMicros.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX)));
      } else {
        if (st.other++ == 0) {
          std::fprintf(stderr, "bench_signed_load: first unexpected answer:\n%.*s\n",
                       static_cast<int>(std::min<std::size_t>(a->length, 400)), c.in.data());
        }
      }
    }
    // Pipelining is not used, so nothing may follow the answer.
    if (a->close || c.in.size() != a->length) {
      c.fd.reset();
      return open(i, st);
    }
    c.in.clear();
    startRequest(i, st);
  }

  const Options& o_;
  const std::optional<Credentials>& creds_;
  const int index_;
  std::vector<Conn> conns_;
  std::string noncePrefix_, host_;
  std::uint32_t counter_ = 0;
  core::Fd ep_;
};

double percentileMs(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  std::optional<Credentials> creds;
  if (!o.credentials.empty()) {
    creds = loadCredentials(o.credentials);
    if (!creds) {
      std::fprintf(stderr, "bench_signed_load: cannot read controller_id and shared_secret from %s\n",
                   o.credentials.c_str());
      return 1;
    }
  }
  // Nonces are a per-run random prefix, the thread and a counter: unique
  // across runs against the same agent, and as long as vesctl's.
  const std::uint64_t noncePrefix = std::random_device{}() * 0x100000000ull + std::random_device{}();

  std::vector<Stats> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  for (int t = 0; t < o.threads; ++t) {
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    threads.emplace_back([&, t, share] {
      Worker w(o, creds, noncePrefix, t, share);
      results[static_cast<std::size_t>(t)] = w.run(deadline);
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(deadline - start).count();

  Stats all;
  for (auto& r : results) {
    all.ok += r.ok;
    all.other += r.other;
    all.errors += r.errors;
    all.latencyMicros.insert(all.latencyMicros.end(), r.latencyMicros.begin(), r.latencyMicros.end());
  }
  const double rps = static_cast<double>(all.ok) / elapsed;
  const double p50 = percentileMs(all.latencyMicros, 0.50);
  const double p99 = percentileMs(all.latencyMicros, 0.99);
  std::printf("GET %s (%s), %d connections, %d threads, %.1f s\n", o.path.c_str(),
              creds ? "signed per request" : "unsigned", o.connections, o.threads, elapsed);
  std::printf("  %d answers %llu, other answers %llu, connection errors %llu\n", o.expect,
              static_cast<unsigned long long>(all.ok), static_cast<unsigned long long>(all.other),
              static_cast<unsigned long long>(all.errors));
  std::printf("  %.0f requests/s, latency p50 %.3f ms, p99 %.3f ms\n", rps, p50, p99);
  std::printf("result rps=%.0f p50_ms=%.3f p99_ms=%.3f ok=%llu other=%llu errors=%llu\n", rps, p50, p99,
              static_cast<unsigned long long>(all.ok), static_cast<unsigned long long>(all.other),
              static_cast<unsigned long long>(all.errors));
  return all.ok > 0 && all.other == 0 ? 0 : 1;
}
