// Replay protection for signed requests.
//
// Every signed request carries a nonce, and a controller may use each nonce
// once. The cache remembers "<controller id>/<nonce>" with the moment it was
// first used. Its time-to-live (120 s) is at least the width of the
// timestamp window (±30 s), so a nonce whose request could still pass the
// timestamp test is always remembered. Old keys are swept when a key is
// recorded, at most once per sweep interval, so the cache needs no thread
// of its own and a key lives at most about twice the time-to-live.
//
// The cache lives in memory only: what was used before it began is unknown
// to it. So a request signed before the cache began (before this start of
// the agent) counts as used: it may have been accepted by the agent's last
// run, and a captured request must not work again after a restart.
//
// Only a verified request records its nonce (Record, after the signature
// check); the test before it (Used) records nothing, so a stranger's forged
// requests cannot fill the cache.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/core/mutex.hpp"
#include "internal/core/time.hpp"

namespace veskarine::pairing {

// The source of the current time; tests pass a clock they move by hand.
using Clock = std::function<core::Time()>;

class nonceCache {
 public:
  nonceCache(core::Duration ttl, core::Duration gcEvery, Clock clock);
  nonceCache(const nonceCache&) = delete;
  nonceCache& operator=(const nonceCache&) = delete;

  // When the cache began (its clock's time at construction).
  core::Time started() const { return started_; }
  // Whether a request signed at `signedAt` with this key counts as used:
  // it was signed before the cache began, or the key was recorded within
  // the time-to-live. Records nothing.
  bool Used(const std::string& key, core::Time signedAt) const;
  // Records key as used now; false when it already was within the
  // time-to-live (the key keeps its first time). Of two simultaneous
  // records of one key exactly one succeeds.
  bool Record(const std::string& key);
  // Record's opposite: whether key was already used, recording it if not.
  bool Seen(const std::string& key) { return !Record(key); }
  // Keys held, swept or not yet.
  std::size_t size() const;

 private:
  mutable core::Mutex mu_;
  std::unordered_map<std::string, core::Time> seen_ VK_GUARDED_BY(mu_);
  core::Duration ttl_;
  core::Time lastGC_ VK_GUARDED_BY(mu_);  // the zero time, so the first Record sweeps
  core::Duration gcEvery_;
  Clock clock_;
  core::Time started_;
};

std::unique_ptr<nonceCache> newNonceCache(core::Duration ttl, core::Duration gcEvery, Clock clock = &core::Time::now);

}  // namespace veskarine::pairing
