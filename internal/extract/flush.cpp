#include "internal/extract/flush.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include "internal/core/mutex.hpp"

namespace veskarine::extract {

FlushPool::FlushPool(std::size_t maxThreads, std::size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

FlushPool::~FlushPool() {
  std::vector<std::thread> threads;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    threads.swap(threads_);  // no thread is started once stopping_ is set
  }
  haveWork_.notifyAll();
  haveRoom_.notifyAll();
  for (std::thread& t : threads) t.join();
}

std::optional<core::Error> FlushPool::flush(Item& item) {
  std::optional<core::Error> err;
  if (::fsync(item.fd.get()) != 0) err = core::pathError("sync", item.path, errno);
  if (const int closeErr = item.fd.close(); closeErr != 0 && !err && item.kind == Kind::File) {
    err = core::pathError("close", item.path, closeErr);
  }
  return err;
}

void FlushPool::submit(core::Fd fd, std::string path, Kind kind, std::int64_t bytes) {
  core::MutexLock lock(mu_);
  haveRoom_.wait(lock, [&]() VK_REQUIRES(mu_) { return queue_.size() < maxQueued_ || stopping_; });
  // Once the extraction has failed, flushing would be wasted: fd is just
  // closed.
  if (failure_ || stopping_) return;
  queue_.push_back(Item{std::move(fd), std::move(path), kind});
  // Busy workers come back for more without sleeping, so another worker is
  // woken (or started) only when the queue outgrows them by a few items.
  // When flushes are cheap (tmpfs, or a file system with nothing to commit)
  // one worker drains a handful of files per wake-up instead of being woken
  // for every file; when they are slow the queue grows and more workers
  // join, up to maxThreads. A large file is worth a wake-up of its own: its
  // flush can then run while the next files are written.
  if (queue_.size() > busy_ + kWakeSlack || queue_.size() >= maxQueued_ || bytes >= kEagerBytes) {
    wakeLocked();
  }
}

void FlushPool::wakeLocked() {
  if (idle_ > 0) {
    haveWork_.notifyOne();
    return;
  }
  if (threads_.size() >= maxThreads_) return;
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the running ones will get to the work, or, with
    // none at all, it is done right here.
    if (!threads_.empty()) return;
    while (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      process(std::move(item));
    }
  }
}

void FlushPool::process(Item item) {
  const bool skip = failure_.has_value();
  mu_.unlock();
  std::optional<core::Error> err;
  if (skip) {
    item.fd.reset();
  } else {
    err = flush(item);
  }
  mu_.lock();
  if (err && !failure_) failure_ = std::move(err);
}

void FlushPool::work() {
  core::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    haveWork_.wait(lock, [&]() VK_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    haveRoom_.notifyOne();
    process(std::move(item));
    --busy_;
    if (queue_.empty() && busy_ == 0) allDone_.notifyAll();
  }
}

std::optional<core::Error> FlushPool::failure() {
  core::MutexLock lock(mu_);
  return failure_;
}

core::Result<void> FlushPool::wait() {
  core::MutexLock lock(mu_);
  if (!queue_.empty()) {
    wakeLocked();
    haveWork_.notifyAll();
  }
  allDone_.wait(lock, [&]() VK_REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
  if (failure_) return *failure_;
  return core::ok();
}

}  // namespace veskarine::extract
