#include "internal/api/workers.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::api {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : max_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> ended;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    wake_.notifyAll();
    gone_.wait(lock, [&]() VK_REQUIRES(mu_) { return threads_ == 0; });
    ended.swap(ended_);
  }
  joinAll(std::move(ended));
}

void WorkerPool::joinAll(std::vector<std::thread> ended) {
  // Each has handed itself over as the last thing it did under the lock.
  for (std::thread& t : ended) t.join();
}

void WorkerPool::submit(Job job) {
  std::vector<std::thread> ended;
  {
    core::MutexLock lock(mu_);
    ended.swap(ended_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_ >= max_) {
      wake_.notifyOne();
    } else {
      ++threads_;
      try {
        // It waits for the lock, so it is in workers_ before it runs.
        std::thread t([this] { workerLoop(); });
        const auto id = t.get_id();
        workers_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had: the workers there are take the job in turn;
        // with none at all the caller learns it was not taken.
        --threads_;
        if (threads_ == 0) {
          queue_.pop_back();
          ended_.swap(ended);
          throw;
        }
      }
    }
  }
  joinAll(std::move(ended));
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
  core::MutexLock lock(mu_);
  return idleCv_.waitUntil(lock, deadline, [&]() VK_REQUIRES(mu_) { return queue_.empty() && idle_ == threads_; });
}

std::size_t WorkerPool::threads() const {
  core::MutexLock lock(mu_);
  return threads_;
}

void WorkerPool::workerLoop() {
  core::MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      idleCv_.notifyAll();
      bool woke = wake_.waitFor(lock, idleExit_, [&]() VK_REQUIRES(mu_) { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A job that throws ends, the worker does not: it serves outside
    // input, and one request must not take the process with it.
    try {
      job();
    } catch (const std::exception& e) {
      core::logf("worker: job failed: {}", e.what());
    } catch (...) {
      core::logf("worker: job failed: unknown exception");
    }
    job = nullptr;  // destroy captured state outside the lock
    lock.lock();
  }
  if (auto self = workers_.extract(std::this_thread::get_id())) ended_.push_back(std::move(self.mapped()));
  --threads_;
  gone_.notifyAll();
  idleCv_.notifyAll();
}

}  // namespace veskarine::api
