// The agent's end of a minion's control socket: a connected Unix-domain
// stream socket read line by line through one 4096-byte buffer.
//
// The readiness wait and the control channel read through the same buffer,
// so bytes that arrive in one burst with the readiness line are not lost.
// One thread reads at a time; writes may come from any thread (callers
// serialise whole messages themselves). Close() may be called from any
// thread at any time: it wakes a blocked reader, whose read then fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::minion {

// The conditions a read or write can end in, tested with core::is.
inline const core::Sentinel ErrTimeout{"i/o timeout"};
inline const core::Sentinel ErrEOF{"EOF"};
inline const core::Sentinel ErrConnClosed{"use of closed network connection"};
// A line longer than the reader's limit: its bytes were read and dropped.
inline const core::Sentinel ErrLineTooLong{"line too long"};

// The longest line readLine returns by default, line feed included: room
// for the largest gateway answer (4 MiB of body in Base64) several times
// over, and a bound on what a minion that never ends its line can make the
// agent hold.
inline constexpr std::size_t kMaxLineBytes = 16 << 20;

class LineConn {
 public:
  // Takes ownership of fd (a connected stream socket, close-on-exec) and
  // makes it non-blocking.
  explicit LineConn(int fd);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // A read that has not completed by this moment fails with a timeout
  // error ("i/o timeout"); nothing clears it.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // The next line, up to and including its line feed, if it is at most
  // `limit` bytes long. A longer line is not collected: its bytes are
  // dropped as they arrive and, once its line feed has been read, the call
  // fails with ErrLineTooLong (the next call reads the following line).
  // End of stream before a line feed, a closed connection, a deadline or a
  // socket error fail (at end of stream: "EOF"; once closed: "use of
  // closed network connection"; at the deadline: "i/o timeout"; a socket
  // error: "read: <strerror>"). Bytes of a line that failed are consumed.
  // A line already in the buffer is returned even past the deadline.
  core::Result<std::string> readLine(std::size_t limit = kMaxLineBytes);

  // Sends all of data, retrying partial writes. Fails once closed, with
  // "write: <strerror>" (a peer that has gone away: "broken pipe", without
  // a SIGPIPE), or, when data has not all been sent by `deadline`, with a
  // timeout error ("i/o timeout"; part of data may have been sent).
  core::Result<void> writeAll(std::string_view data,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Shuts the socket down (waking a blocked reader) and releases it once no
  // read or write is using it. Idempotent.
  void Close();

  // Bytes received but not yet returned by readLine; for the reader only.
  std::size_t buffered() const { return end_ - start_; }

  // The descriptor; meaningless once Close() has run.
  int fd() const { return fd_; }

 private:
  // Registers a read or write on fd_; false once closed. The descriptor
  // is released by whoever drops the last use after Close().
  bool acquire();
  void release();
  // Fails once closed or past the read deadline.
  core::Result<void> checkOpen();
  // Waits until fd_ is ready for reading (by the read deadline) or, with
  // a write deadline given, for writing by that deadline.
  core::Result<void> waitReady(short events,
                               std::optional<std::chrono::steady_clock::time_point> writeDeadline = std::nullopt);

  // The number, for every use without the lock; the ownership, dropped
  // (closing it) under mu_ by the last user once closed.
  const int fd_;
  core::Fd owned_ VK_GUARDED_BY(mu_);
  core::Mutex mu_;
  bool closed_ VK_GUARDED_BY(mu_) = false;
  bool released_ VK_GUARDED_BY(mu_) = false;
  int users_ VK_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_ VK_GUARDED_BY(mu_);

  // Only the one reader touches the buffer.
  char buf_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace veskarine::minion
