#include "internal/minion/outputlog.hpp"

#include <utility>

namespace veskarine::minion {

OutputLog::OutputLog(std::shared_ptr<FollowerCount> all) : all_(std::move(all)) {}

void OutputLog::Add(std::string line) {
  {
    core::MutexLock lock(mu_);
    if (dropped_) return;
    bytes_ += line.size();
    lines_.push_back({core::Time::now(), std::move(line)});
    ++next_;
    while (lines_.size() > kOutputLogLines || (bytes_ > kOutputLogBytes && lines_.size() > 1)) {
      bytes_ -= lines_.front().Line.size();
      lines_.pop_front();
    }
  }
  changed_.notifyAll();
}

void OutputLog::BeginRun() {
  {
    core::MutexLock lock(mu_);
    if (dropped_) return;
    ++run_;
    running_ = true;
  }
  changed_.notifyAll();
}

void OutputLog::EndRun() {
  {
    core::MutexLock lock(mu_);
    running_ = false;
  }
  changed_.notifyAll();
}

void OutputLog::Drop() {
  {
    core::MutexLock lock(mu_);
    running_ = false;
    dropped_ = true;
    lines_.clear();
    bytes_ = 0;
  }
  changed_.notifyAll();
}

OutputLog::Recent OutputLog::Last(std::optional<std::size_t> tail) const {
  core::MutexLock lock(mu_);
  Recent r;
  const std::size_t n = tail ? std::min(*tail, lines_.size()) : lines_.size();
  r.lines.assign(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
  r.next = next_;
  r.run = run_;
  r.running = running_;
  return r;
}

OutputLog::Followed OutputLog::collect(std::uint64_t from, std::uint64_t run) const {
  Followed f;
  const std::uint64_t oldest = next_ - lines_.size();
  const std::uint64_t start = std::max(from, oldest);
  if (start < next_) f.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(start - oldest), lines_.end());
  f.next = std::max(from, next_);
  f.ended = run_ != run || !running_;
  return f;
}

OutputLog::Followed OutputLog::WaitAfter(std::uint64_t from, std::uint64_t run, std::chrono::milliseconds limit) const {
  core::MutexLock lock(mu_);
  changed_.waitFor(lock, limit, [&]() VK_REQUIRES(mu_) { return next_ > from || run_ != run || !running_; });
  return collect(from, run);
}

// A follower's place, given back when the last copy goes.
struct OutputLog::Place {
  explicit Place(OutputLog& log) : log(log) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    core::MutexLock lock(log.mu_);
    --log.followers_;
    core::MutexLock allLock(log.all_->mu);
    --log.all_->n;
  }
  OutputLog& log;
};

int OutputLog::Followers() const {
  core::MutexLock lock(mu_);
  return followers_;
}

std::shared_ptr<void> OutputLog::TryFollow() {
  {
    core::MutexLock lock(mu_);
    if (followers_ >= kMaxFollowersPerLog) return nullptr;
    core::MutexLock allLock(all_->mu);
    if (all_->n >= kMaxFollowers) return nullptr;
    ++followers_;
    ++all_->n;
  }
  return std::make_shared<Place>(*this);
}

}  // namespace veskarine::minion
