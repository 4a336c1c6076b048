// Reading and writing descriptors with EINTR retried: the one place the
// tree spells out the retry loop.
//
// A signal handler installed without SA_RESTART (and some calls even with
// it, e.g. poll and waitid) makes a blocking call fail with EINTR, or a
// read or write return short after moving some bytes. These helpers retry
// the first and continue after the second, so callers see either the whole
// transfer, the end of file, or a real error.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace veskarine::core {

// Calls `call` (a system call returning -1 with errno set on failure) again
// for as long as it fails with EINTR; its last result, errno kept.
//   const int fd = core::retryEintr([&] { return ::open(path, O_RDONLY); });
template <class Call>
auto retryEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// One read(2), EINTR retried: bytes read, 0 at end of file, -1 (errno set).
[[nodiscard]] ssize_t readSome(int fd, void* buf, std::size_t n);
// read(2) until n bytes, end of file or an error: the bytes read. Fewer
// than n means end of file, or an error with errno set (errno is 0 at
// end of file). -1 (errno set) only when the error came before any byte.
[[nodiscard]] ssize_t readFull(int fd, void* buf, std::size_t n);
// The whole of data to fd, EINTR retried and short writes continued: 0, or
// the errno of the write that failed (EAGAIN on a non-blocking descriptor
// that is full; EIO if write returned 0). Bytes before the failure stay
// written.
[[nodiscard]] int writeAll(int fd, std::string_view data);

}  // namespace veskarine::core
