// An elastic pool of worker threads for handlers that may block.
//
// A job goes to an idle worker when there is one; otherwise a new worker is
// started, up to a high cap, so a slow job (a minion start, a gateway call,
// an installation) never holds up an unrelated one. Workers that stay idle
// for a while end, so the pool shrinks back after a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace veskarine::api {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t maxThreads = 4096, std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  // Waits for every worker to finish its job and end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  std::size_t threads() const;

 private:
  void workerLoop();

  mutable std::mutex mu_;
  std::condition_variable wake_, gone_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0, idle_ = 0;
  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;
  bool stopping_ = false;
};

}  // namespace veskarine::api
