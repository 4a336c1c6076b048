// Flushing many files to stable storage without waiting for each in turn.
//
// A flush of a small new file costs half a millisecond to a millisecond on
// ext4, almost all of it waiting for the journal commit, so flushing a
// package of 100000 files one after another takes a minute or more while
// the writing itself takes seconds. The extractor instead hands each finished
// file's descriptor to this pool: a few threads (started as work appears,
// up to a fixed count) call fsync and close, so that many flushes are in
// flight at once and the file system commits them together. The queue is
// bounded, which keeps the number of open descriptors bounded too: when it
// is full, the extractor waits for a free slot. wait() returns once every
// handed-over descriptor has been flushed and closed, with the first error
// any of them met; after an error the remaining descriptors are closed
// without flushing, since the extraction has failed anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::extract {

class FlushPool {
 public:
  enum class Kind { File, Directory };

  explicit FlushPool(std::size_t maxThreads = 16, std::size_t maxQueued = 256);
  // Waits for the flushes in progress; descriptors still queued are closed.
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // Takes fd over: it is flushed and closed. A file's failures read
  // "sync <path>: <cause>" and "close <path>: <cause>"; a directory's
  // flush failure reads "sync <path>: <cause>" and its close is not checked.
  // bytes: how much was written, a hint for when to start the flush.
  void submit(core::Fd fd, std::string path, Kind kind, std::int64_t bytes = 0);
  // The first failure so far, without waiting.
  std::optional<core::Error> failure();
  // Waits until everything submitted is flushed and closed.
  core::Result<void> wait();

 private:
  struct Item {
    core::Fd fd;
    std::string path;
    Kind kind;
  };
  static constexpr std::size_t kWakeSlack = 8;
  static constexpr std::int64_t kEagerBytes = 1 << 20;
  void work();
  // Flushes the item (only closes it once a flush has failed) with mu_
  // released, and records the first error. Called and returns with mu_ held.
  void process(Item item) VK_REQUIRES(mu_);
  void wakeLocked() VK_REQUIRES(mu_);
  static std::optional<core::Error> flush(Item& item);

  const std::size_t maxThreads_, maxQueued_;
  core::Mutex mu_;
  core::CondVar haveWork_, haveRoom_, allDone_;
  std::deque<Item> queue_ VK_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ VK_GUARDED_BY(mu_);
  std::size_t idle_ VK_GUARDED_BY(mu_) = 0, busy_ VK_GUARDED_BY(mu_) = 0;
  bool stopping_ VK_GUARDED_BY(mu_) = false;
  std::optional<core::Error> failure_ VK_GUARDED_BY(mu_);
};

}  // namespace veskarine::extract
