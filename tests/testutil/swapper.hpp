// The sandboxed side of a race: a thread that keeps exchanging an entry of
// a directory with another one beside it (renameat2 with RENAME_EXCHANGE,
// so each name always exists: one is the directory, the other usually a
// link planted to lead elsewhere), while the code under test works in
// that directory. Exchanges fail while either name is missing or a mount
// point, and the thread simply tries again.
#pragma once

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/core/fd.hpp"

namespace veskarine::testutil {

class Swapper {
 public:
  Swapper(const std::string& dir, std::string name, std::string other)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), name_(std::move(name)), other_(std::move(other)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (::renameat2(fd_.get(), name_.c_str(), fd_.get(), other_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool ok() const { return fd_.get() >= 0; }

  // Ends the swapping, leaves a link found at name back at other, and
  // gives the number of exchanges made.
  int stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      struct stat st {};
      if (::fstatat(fd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        (void)::renameat2(fd_.get(), name_.c_str(), fd_.get(), other_.c_str(), RENAME_EXCHANGE);
      }
    }
    fd_.reset();
    return swaps_;
  }

 private:
  core::Fd fd_;
  std::string name_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace veskarine::testutil
