// An elastic pool of worker threads for handlers that may block.
//
// A job goes to an idle worker when there is one; otherwise a new worker is
// started, up to a high cap, so a slow job (a minion start, a gateway call,
// an installation) never holds up an unrelated one. Workers that stay idle
// for a while end, so the pool shrinks back after a burst. Every worker is
// a thread the pool owns: one that ends hands itself over to be joined by
// the next submit or by the destructor, so none outlives the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>
#include "internal/core/mutex.hpp"

namespace veskarine::api {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t maxThreads = 4096, std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  // Waits for every worker to finish its job and end, and joins it.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  std::size_t threads() const;
  // Waits until no job is queued or running, or the deadline passes;
  // whether none is. For the end of a run, after every source of jobs
  // has stopped.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void workerLoop();
  // Joins the workers that have ended (taken out under mu_).
  static void joinAll(std::vector<std::thread> ended);

  mutable core::Mutex mu_;
  core::CondVar wake_, gone_, idleCv_;
  std::deque<Job> queue_ VK_GUARDED_BY(mu_);
  std::size_t threads_ VK_GUARDED_BY(mu_) = 0, idle_ VK_GUARDED_BY(mu_) = 0;
  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;
  bool stopping_ VK_GUARDED_BY(mu_) = false;
  std::unordered_map<std::thread::id, std::thread> workers_ VK_GUARDED_BY(mu_);  // running
  std::vector<std::thread> ended_ VK_GUARDED_BY(mu_);                            // to be joined
};

}  // namespace veskarine::api
