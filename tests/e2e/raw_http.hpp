// Raw HTTP exchanges with the built agent, for requests no client library
// would send: whatever bytes a test makes, sent at once or in pieces, and
// the status of the first answer.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/fd.hpp"
#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {

// The status of a response text, 0 when there is none.
inline int statusOf(std::string_view response) {
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

struct ExchangeOptions {
  bool halfClose = false;         // end the sending side once all is sent
  std::size_t piece = 0;          // send in pieces of this many bytes, pausing after each (0: at once)
  std::string* answer = nullptr;  // receives what came back (up to the end of the first header)
};

// One raw exchange on a fresh connection: sends `raw` (as much as the peer
// takes) and reads the first response's status line and headers. 0 when
// the agent closed the connection without answering (it may refuse a long
// request before it has read all of it, and the reset of the unread rest
// can overtake its answer); -1 when nothing came within the 30 s guard.
inline int rawExchange(int port, std::string_view raw, ExchangeOptions o = {}) {
  const core::Fd conn(connectLoopback(port));
  const int fd = conn.get();
  if (fd < 0) return -2;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!raw.empty()) {
    const std::size_t n = o.piece == 0 ? raw.size() : std::min(o.piece, raw.size());
    const ssize_t k = ::send(fd, raw.data(), n, MSG_NOSIGNAL);
    if (k <= 0) break;  // the agent answered early and closed: read what it said
    raw.remove_prefix(static_cast<std::size_t>(k));
    if (o.piece != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (o.halfClose) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  bool timedOut = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      timedOut = true;
      break;
    }
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos) break;
  }
  if (o.answer) *o.answer = got;
  if (timedOut && got.empty()) return -1;
  return statusOf(got);
}

}  // namespace veskarine::e2e
