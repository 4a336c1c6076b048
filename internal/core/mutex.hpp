// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (-Wthread-safety, an error in the clang
// builds). libstdc++'s std::mutex carries no capability attributes, so the
// analysis cannot see it; this wrapper adds them and nothing else.
//
// A field that a mutex guards says so where it is declared:
//
//   core::Mutex mu_;
//   std::deque<Job> queue_ VK_GUARDED_BY(mu_);
//   void drainLocked() VK_REQUIRES(mu_);   // called with mu_ held
//   void submit(Job j) VK_EXCLUDES(mu_);   // takes mu_ itself
//
// and clang then refuses, at compile time, a read or write of the field
// without the lock and a call of drainLocked without it. Under g++ the
// macros expand to nothing. A lambda that reads guarded fields while its
// caller holds the lock (a condition variable's predicate) says so too:
// `[this]() VK_REQUIRES(mu_) { return !queue_.empty(); }`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VK_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (a capability).
#define VK_CAPABILITY(name) VK_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock for its lifetime (RAII).
#define VK_SCOPED_CAPABILITY VK_THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with this mutex held.
#define VK_GUARDED_BY(mu) VK_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer field: what it points to is guarded by this mutex.
#define VK_PT_GUARDED_BY(mu) VK_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a mutex: the lock order (this one is taken before / after those).
#define VK_ACQUIRED_BEFORE(...) VK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VK_ACQUIRED_AFTER(...) VK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds these mutexes.
#define VK_REQUIRES(...) VK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold these (the function takes them).
#define VK_EXCLUDES(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes / gives up these mutexes (none named: `this`).
#define VK_ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VK_RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VK_TRY_ACQUIRE(...) VK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: returns a reference to this mutex.
#define VK_RETURN_CAPABILITY(mu) VK_THREAD_ANNOTATION(lock_returned(mu))
// On a function the analysis cannot follow; say why beside it.
#define VK_NO_THREAD_SAFETY_ANALYSIS VK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace veskarine::core {

class CondVar;
class MutexLock;

// std::mutex with capability attributes. Prefer MutexLock to calling lock
// and unlock by hand.
class VK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VK_ACQUIRE() { mu_.lock(); }
  void unlock() VK_RELEASE() { mu_.unlock(); }
  bool try_lock() VK_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let
// go of it for a while in between (as std::unique_lock does).
class VK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VK_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() VK_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() VK_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable waited on with a MutexLock, which is held again
// when a wait returns. The predicate forms wait until it holds (evaluated
// with the lock held: annotate the lambda with VK_REQUIRES).
class CondVar {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted a(lock);
    cv_.wait(a.lock);
  }
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) {
    Adopted a(lock);
    cv_.wait(a.lock, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
    Adopted a(lock);
    return cv_.wait_for(a.lock, d);
  }
  // False when the time ran out with the predicate still false.
  template <class Rep, class Period, class Pred>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    Adopted a(lock);
    return cv_.wait_for(a.lock, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> t) {
    Adopted a(lock);
    return cv_.wait_until(a.lock, t);
  }
  template <class Clock, class Duration, class Pred>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> t, Pred pred) {
    Adopted a(lock);
    return cv_.wait_until(a.lock, t, std::move(pred));
  }

 private:
  // The held std::mutex of a MutexLock seen as a std::unique_lock for the
  // wait, and handed back still held (a wait returns only with it).
  struct Adopted {
    explicit Adopted(MutexLock& l) : lock(l.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// A mutex that can be waited for until a deadline (std::timed_mutex's
// interface, so std::unique_lock(mu, deadline) works). Built on Mutex and
// CondVar rather than on std::timed_mutex, whose deadline lock
// (pthread_mutex_clocklock) clang 16's ThreadSanitizer does not see, so
// that it took every unlock for one of an unlocked mutex.
class VK_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // The analysis sees the flag and the inner mutex, not this capability,
  // in the bodies of these four.
  void lock() VK_ACQUIRE() VK_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(mu_);
    free_.wait(l, [this]() VK_REQUIRES(mu_) { return !held_; });
    held_ = true;
  }
  bool try_lock() VK_TRY_ACQUIRE(true) VK_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(mu_);
    return !std::exchange(held_, true);
  }
  template <class Clock, class Duration>
  bool try_lock_until(std::chrono::time_point<Clock, Duration> t) VK_TRY_ACQUIRE(true) VK_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(mu_);
    if (!free_.waitUntil(l, t, [this]() VK_REQUIRES(mu_) { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> d) VK_TRY_ACQUIRE(true) {
    return try_lock_until(std::chrono::steady_clock::now() + d);
  }
  void unlock() VK_RELEASE() VK_NO_THREAD_SAFETY_ANALYSIS {
    {
      MutexLock l(mu_);
      held_ = false;
    }
    free_.notifyOne();
  }

 private:
  Mutex mu_;
  CondVar free_;
  bool held_ VK_GUARDED_BY(mu_) = false;
};

}  // namespace veskarine::core
