/*
 * Remembers recently used nonces in memory, so that a replayed request can be refused. Used only
 * looks; Record checks and claims the key under one lock, so of two simultaneous claims just one
 * wins.
 */
#include "internal/pairing/replay.hpp"

#include <utility>
#include "internal/core/mutex.hpp"

namespace veskarine::pairing {

nonceCache::nonceCache(core::Duration ttl, core::Duration gcEvery, Clock clock)
    : ttl_(ttl), gcEvery_(gcEvery), clock_(std::move(clock)), started_(clock_()) {}

bool nonceCache::Used(const std::string& key, core::Time signedAt) const {
  // The map starts empty, so nonces taken before a restart are unknown; anything signed earlier
  // counts as used.
  if (signedAt < started_) return true;
  core::MutexLock lock(mu_);
  const core::Time now = clock_();
  auto it = seen_.find(key);
  return it != seen_.end() && now - it->second <= ttl_;
}

bool nonceCache::Record(const std::string& key) {
  core::MutexLock lock(mu_);
  const core::Time now = clock_();
  if (now - lastGC_ > gcEvery_) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > ttl_; });
    lastGC_ = now;
  }
  // An expired entry can linger until a sweep, so its age decides: with a ttl_ of 120 s, one
  // exactly 120 s old still blocks.
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second <= ttl_) return false;
  seen_.insert_or_assign(key, now);
  return true;
}

std::size_t nonceCache::size() const {
  core::MutexLock lock(mu_);
  return seen_.size();
}

std::unique_ptr<nonceCache> newNonceCache(core::Duration ttl, core::Duration gcEvery, Clock clock) {
  return std::make_unique<nonceCache>(ttl, gcEvery, std::move(clock));
}

}  // namespace veskarine::pairing
