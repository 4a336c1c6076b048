#include "internal/core/mutex.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

using namespace std::chrono_literals;

// A counter and a queue under one mutex, the shape of the annotated
// classes of the tree; the clang builds check these annotations too.
class Counter {
 public:
  void add() VK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++n_;
    changed_.notifyAll();
  }
  // Waits until the count reaches want; false when d passed first.
  bool waitFor(int want, std::chrono::milliseconds d) VK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return changed_.waitFor(lock, d, [&]() VK_REQUIRES(mu_) { return n_ >= want; });
  }
  int get() VK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int n_ VK_GUARDED_BY(mu_) = 0;
};

// Whether another thread finds mu free (std::mutex may not be tried by
// the thread that holds it).
bool freeElsewhere(Mutex& mu) {
  bool free = false;
  std::thread([&] {
    if (mu.try_lock()) {
      mu.unlock();
      free = true;
    }
  }).join();
  return free;
}

TEST(Mutex, LockKeepsIncrementsOfManyThreadsWhole) {
  Counter c;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) c.add();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.get(), 8000);
}

TEST(Mutex, WaitReturnsHoldingTheLockOnceThePredicateHolds) {
  Counter c;
  std::thread adder([&] {
    for (int i = 0; i < 3; ++i) c.add();
  });
  EXPECT_TRUE(c.waitFor(3, 1h));
  adder.join();
  // The lock was given back: another thread can take it.
  std::thread other([&] { c.add(); });
  other.join();
  EXPECT_EQ(c.get(), 4);
}

TEST(Mutex, TimedWaitsGiveUpWithTheLockHeldAgain) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.waitFor(lock, 1ms, [] { return false; }));
  EXPECT_EQ(cv.waitFor(lock, 1ms), std::cv_status::timeout);
  EXPECT_FALSE(cv.waitUntil(lock, std::chrono::steady_clock::now() + 1ms, [] { return false; }));
  EXPECT_FALSE(freeElsewhere(mu));
}

TEST(Mutex, ScopedLockCanLetGoAndTakeAgain) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.unlock();  // its end does not unlock again
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(TimedMutex, DeadlineLockWaitsForTheHolderOrGivesUp) {
  TimedMutex mu;
  mu.lock();
  // Held here: another thread's attempts fail, at once or at their deadline.
  bool gotAtOnce = true, gotInTime = true;
  std::thread([&] {
    gotAtOnce = mu.try_lock();  // (neither succeeds: nothing to unlock)
    gotInTime = mu.try_lock_for(5ms);
  }).join();
  EXPECT_FALSE(gotAtOnce);
  EXPECT_FALSE(gotInTime);
  // A waiter with time to spare gets it once the holder lets go.
  bool gotLater = false;
  std::thread waiter([&] {
    if (mu.try_lock_until(std::chrono::steady_clock::now() + 1h)) {
      gotLater = true;
      mu.unlock();
    }
  });
  std::this_thread::sleep_for(5ms);
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(gotLater);
  {
    std::unique_lock lock(mu, std::chrono::steady_clock::now() + 1h);
    EXPECT_TRUE(lock.owns_lock());
  }
  mu.lock();
  mu.unlock();
}

}  // namespace
}  // namespace veskarine::core
