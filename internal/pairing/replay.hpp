// Replay protection for signed requests.
//
// Every signed request carries a nonce, and a controller may use each nonce
// once. The cache remembers "<controller id>/<nonce>" with the moment it was
// first seen. Its time-to-live (120 s) is at least the width of the
// timestamp window (±30 s), so a nonce whose request could still pass the
// timestamp test is always remembered. Old keys are swept inside Seen, at
// most once per sweep interval, so the cache needs no thread of its own and
// a key lives at most about twice the time-to-live.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/core/time.hpp"

namespace veskarine::pairing {

// The source of the current time; tests pass a clock they move by hand.
using Clock = std::function<core::Time()>;

class nonceCache {
 public:
  nonceCache(core::Duration ttl, core::Duration gcEvery, Clock clock);
  nonceCache(const nonceCache&) = delete;
  nonceCache& operator=(const nonceCache&) = delete;

  // Whether key was already used within the time-to-live; records it (with
  // the current time) if not. A key that is found keeps its first time.
  bool Seen(const std::string& key);
  // Keys held, swept or not yet.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, core::Time> seen_;
  core::Duration ttl_;
  core::Time lastGC_;  // the zero time, so the first Seen sweeps
  core::Duration gcEvery_;
  Clock clock_;
};

std::unique_ptr<nonceCache> newNonceCache(core::Duration ttl, core::Duration gcEvery,
                                          Clock clock = &core::Time::now);

}  // namespace veskarine::pairing
