// Fuzzes the HTTP server that serves both of the agent's ports, over a
// real loopback connection to one server made once per process (the
// node's header limits, a small read-ahead within a budget). The first
// byte chooses how the rest is used:
//  - even: the rest is sent as it is, the sending side then ended; the
//    server must survive it and, if it answers, answer HTTP;
//  - odd: the rest describes header and trailer fields whose lengths lie
//    around the limits (the field limit, a share of the header limit,
//    the 65,533 bytes of Beast's field storage, a short field), sent whole
//    or in pieces. A header within both limits is served (200), one past
//    either is refused with 431; trailer fields count against the same
//    limits, and a trailer past them makes the body unreadable.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/api/server.hpp"
#include "internal/api/workers.hpp"
#include "internal/core/fd.hpp"

using namespace veskarine;

namespace {

struct Fixture {
  api::IoPool io{1};
  api::WorkerPool workers{16};
  std::unique_ptr<api::Server> server;
};

// The handler reads the body (the read-ahead and the rest) and says
// whether it could.
void readBody(core::http::ResponseWriter& w, core::http::Request& r) {
  auto body = r.readUpTo(64 << 10);
  (void)w.write(body ? "ok" : "error");
}

// Never destroyed: its threads serve until the process ends. The calling
// thread no longer takes libFuzzer's once-a-second SIGALRM (the server's
// threads do), so its socket calls are not interrupted.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    api::ServerOptions o;
    o.preReadBodyBytes = 1024;
    o.preReadTimeout = std::chrono::seconds(5);
    o.preReadBudget = std::make_shared<api::BodyBudget>(1 << 20);
    fx->server = std::make_unique<api::Server>(fx->io, fx->workers, readBody, o);
    if (!fx->server->listen(0).ok()) std::abort();
    fx->server->start();
    fx->io.run();
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    return fx;
  }();
  return *f;
}

[[noreturn]] void fail(const std::string& what, const std::string& got) {
  std::fprintf(stderr, "%s; got: %.200s\n", what.c_str(), got.c_str());
  std::abort();
}

// Sends raw (in pieces of `piece` bytes, 0: at once), ends the sending
// side and returns all the server sent until it closed.
std::string roundTrip(std::string_view raw, std::size_t piece) {
  const int port = fixture().server->port();
  const core::Fd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = conn.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!raw.empty()) {
    const std::size_t n = piece == 0 ? raw.size() : std::min(piece, raw.size());
    const ssize_t k = ::send(fd, raw.data(), n, MSG_NOSIGNAL);
    if (k <= 0) break;
    raw.remove_prefix(static_cast<std::size_t>(k));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads the fuzzer's bytes one at a time (0 once used up).
struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

void limits(Bytes in) {
  // Line lengths (name, ": ", value, line end) the fields lie around; the
  // third puts values around 65,534 bytes, where Beast's storage ends.
  constexpr std::size_t kBases[] = {api::kMaxHeaderFieldBytes, api::kMaxHeaderBytes / 3, 65542, 40};
  const std::string requestLine = "POST /x HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> header = {{"Host", "f"}, {"Transfer-Encoding", "chunked"}};
  std::vector<std::pair<std::string, std::string>> trailer;
  const int fields = 1 + in.next() % 4;
  for (int i = 0; i < fields; ++i) {
    const std::size_t line = kBases[in.next() % 4] + in.next() % 9 - 4;  // name ": " value CRLF
    const std::string name = fmt::format("X-F{}", i);
    auto& where = in.next() % 3 == 0 ? trailer : header;
    where.emplace_back(name, std::string(line - name.size() - 4, 'v'));
  }
  constexpr std::size_t kPieces[] = {0, 1000, 7000};
  const std::size_t piece = kPieces[in.next() % 3];

  // The request line, its line end and the empty line that ends the header.
  std::size_t used = requestLine.size() + 2 + 2;
  bool lineFits = true;
  std::string raw = requestLine + "\r\n";
  for (const auto& [k, v] : header) {
    raw += k + ": " + v + "\r\n";
    used += k.size() + v.size() + 4;
    lineFits = lineFits && k.size() + v.size() + 4 <= api::kMaxHeaderFieldBytes;
  }
  raw += "\r\n";
  const bool headerFits = lineFits && used <= api::kMaxHeaderBytes;
  raw += "1\r\na\r\n0\r\n";
  for (const auto& [k, v] : trailer) {
    raw += k + ": " + v + "\r\n";
    used += k.size() + v.size() + 4;
    lineFits = lineFits && k.size() + v.size() + 4 <= api::kMaxHeaderFieldBytes;
  }
  raw += "\r\n";
  const bool trailerFits = lineFits && used <= api::kMaxHeaderBytes;

  const std::string got = roundTrip(raw, piece);
  const std::size_t headerSize = raw.find("\r\n\r\n") + 4;
  // The server reads at most its buffer of a request it refuses; of a
  // longer one the reset of the unread rest may overtake the answer.
  const bool mayBeReset = raw.size() > api::kMaxHeaderBytes + (16 << 10);
  if (got.empty() && mayBeReset) return;
  if (!headerFits) {
    if (got.starts_with("HTTP/1.1 431 ")) return;
    fail(fmt::format("header of {} bytes past a limit not refused with 431", headerSize), got);
  }
  if (!got.starts_with("HTTP/1.1 200 "))
    fail(fmt::format("header of {} bytes within the limits not served", headerSize), got);
  const bool read = got.ends_with("\r\nok");
  if (read != trailerFits)
    fail(trailerFits ? "trailer within the limits refused" : "trailer past a limit accepted", got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    const std::string got = roundTrip(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 0);
    if (!got.empty() && !got.starts_with("HTTP/1.")) fail("an answer that is not HTTP", got);
    return 0;
  }
  limits(Bytes{data + 1, size - 1});
  return 0;
}
