// Reading lines from a minion's control socket, and closing it safely.
//
// Close() may race with a reader blocked in poll() or read() on another
// thread. Closing the descriptor under that reader would let the number be
// reused by an unrelated open() and the reader would then consume someone
// else's bytes, so Close() only shuts the socket down (which wakes the
// reader: poll reports it readable and read returns 0) and the descriptor
// itself is released by the last read or write that was using it.
#include "internal/minion/lineconn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "internal/core/mutex.hpp"

#include "internal/core/io.hpp"
#include "internal/core/scopeexit.hpp"

namespace veskarine::minion {

LineConn::LineConn(int fd) : fd_(fd), owned_(fd) {
  // Reads try the socket first and wait in poll() only when it is empty,
  // which saves a system call per line on a busy channel. Only this end's
  // open file is changed; the minion's end is its own.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

LineConn::~LineConn() {
  Close();
}

void LineConn::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  core::MutexLock lock(mu_);
  deadline_ = deadline;
}

bool LineConn::acquire() {
  core::MutexLock lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void LineConn::release() {
  core::MutexLock lock(mu_);
  --users_;
  if (closed_ && users_ == 0 && !released_) {
    released_ = true;
    owned_.reset();
  }
}

void LineConn::Close() {
  core::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (users_ == 0) {
    released_ = true;
    owned_.reset();
  }
}

core::Result<void> LineConn::checkOpen() {
  core::MutexLock lock(mu_);
  if (closed_) return ErrConnClosed;
  if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) return ErrTimeout;
  return core::ok();
}

core::Result<void> LineConn::waitReady(short events,
                                       std::optional<std::chrono::steady_clock::time_point> writeDeadline) {
  for (;;) {
    int timeoutMs = -1;
    {
      core::MutexLock lock(mu_);
      if (closed_) return ErrConnClosed;
      // The read deadline may be moved while a read waits: look again
      // every round.
      const auto deadline = events == POLLIN ? deadline_ : writeDeadline;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout;
        // Rounded up, so the wait never ends just short of the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
      }
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    // Not core::retryEintr: after a signal, as after a timeout, the time
    // left is worked out again (the deadline check above decides).
    if (n < 0 && errno != EINTR) return core::wrap("poll", core::lastErrno());
    if (n <= 0) continue;
    {
      core::MutexLock lock(mu_);
      if (closed_) return ErrConnClosed;
    }
    return core::ok();
  }
}

core::Result<std::string> LineConn::readLine(std::size_t limit) {
  if (!acquire()) return ErrConnClosed;
  const core::ScopeExit releaseOnReturn([this] { release(); });

  std::string line;
  bool tooLong = false;  // past the limit: the rest of the line is dropped
  auto take = [&](const char* begin, std::size_t len) {
    if (tooLong) return;
    if (line.size() + len > limit) {
      tooLong = true;
      std::string().swap(line);
      return;
    }
    line.append(begin, len);
  };
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_ + start_;
      const void* lf = std::memchr(begin, '\n', end_ - start_);
      if (lf != nullptr) {
        const std::size_t len = static_cast<const char*>(lf) - begin + 1;
        take(begin, len);
        start_ += len;
        if (tooLong) return ErrLineTooLong;
        return line;
      }
      take(begin, end_ - start_);
    }
    start_ = end_ = 0;
    if (auto open = checkOpen(); !open) return open.error();
    const ssize_t n = core::readSome(fd_, buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = waitReady(POLLIN); !ready) return ready.error();
        continue;
      }
      const int err = errno;
      {
        core::MutexLock lock(mu_);
        if (closed_) return ErrConnClosed;
      }
      return core::wrap("read", core::Error::fromErrno(err));
    }
    if (n == 0) {
      core::MutexLock lock(mu_);
      if (closed_) return ErrConnClosed;
      return ErrEOF;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

core::Result<void> LineConn::writeAll(std::string_view data,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!acquire()) return ErrConnClosed;
  const core::ScopeExit releaseOnReturn([this] { release(); });

  while (!data.empty()) {
    const ssize_t n = core::retryEintr([&] { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (auto ready = waitReady(POLLOUT, deadline); !ready) return ready.error();
        continue;
      }
      {
        core::MutexLock lock(mu_);
        if (closed_) return ErrConnClosed;
      }
      return core::wrap("write", core::Error::fromErrno(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

}  // namespace veskarine::minion
