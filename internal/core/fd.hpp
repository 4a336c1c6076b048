// One owned file descriptor, closed when its owner goes.
//
// Where the outcome of close(2) matters (a written file whose last error
// may only show there), close() closes now and reports it; the destructor
// and reset() ignore it.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace veskarine::core {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or the errno close(2) failed with. The descriptor is
  // released either way (Linux frees it even when close fails), so the
  // call is never repeated. 0 when nothing is held.
  [[nodiscard]] int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace veskarine::core
