#include "internal/api/hub.hpp"

#include <vector>

#include <fmt/format.h>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::api {

namespace {
const core::Error kClosed{"use of closed network connection"};
}

core::Result<void> safeConn::writeJSON(const core::json::Value& v) {
  std::string msg = core::json::encode(v);
  msg.push_back('\n');
  return writeText(std::make_shared<const std::string>(std::move(msg)));
}

core::Result<void> safeConn::writeText(std::shared_ptr<const std::string> message) {
  core::MutexLock lock(mu_);
  if (closed_) return *closed_;
  if (!queue_.empty() && queuedBytes_ + message->size() > limits_.maxQueuedBytes) {
    const std::size_t waiting = queuedBytes_;  // read under the lock: the writer changes it
    lock.unlock();
    core::Error overflow(fmt::format("outgoing queue full ({} bytes waiting): client is not reading", waiting));
    if (markClosed(overflow)) conn_->close();
    return overflow;
  }
  queuedBytes_ += message->size();
  queue_.push_back(std::move(message));
  if (writing_) return core::ok();
  writing_ = true;
  lock.unlock();
  pump();
  return core::ok();
}

// Starts the write of the queue's front. Runs with writing_ set, so only
// one caller at a time gets here; the front stays queued (and alive) until
// its write has ended.
void safeConn::pump() {
  std::shared_ptr<const std::string> front;
  {
    core::MutexLock lock(mu_);
    front = queue_.front();
  }
  conn_->asyncWriteText(*front, [self = shared_from_this()](const core::Result<void>& r) { self->written(r); });
}

void safeConn::written(const core::Result<void>& r) {
  if (!r) {
    // A write cut short by our own close is no news.
    if (markClosed(r.error())) {
      core::logf("ws write error: {}", r.error().message());
      conn_->close();
    }
    core::MutexLock lock(mu_);
    writing_ = false;
    queue_.clear();
    queuedBytes_ = 0;
    return;
  }
  {
    core::MutexLock lock(mu_);
    queuedBytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (queue_.empty() || closed_) {
      writing_ = false;
      queue_.clear();
      queuedBytes_ = 0;
      return;
    }
  }
  pump();
}

bool safeConn::markClosed(const core::Error& why) {
  core::MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = why;
  // The message being written stays until its write ends; the rest goes.
  if (writing_) {
    while (queue_.size() > 1) {
      queuedBytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
  } else {
    queue_.clear();
    queuedBytes_ = 0;
  }
  return true;
}

void safeConn::close() {
  if (markClosed(kClosed)) conn_->close();
}

bool safeConn::closed() const {
  core::MutexLock lock(mu_);
  return closed_.has_value();
}

void Hub::registerConn(const std::shared_ptr<safeConn>& c, std::string controllerID) {
  core::MutexLock lock(mu_);
  conns_.insert_or_assign(c, std::move(controllerID));
}

void Hub::unregister(const std::shared_ptr<safeConn>& c) {
  core::MutexLock lock(mu_);
  conns_.erase(c);
}

std::size_t Hub::size() const {
  core::MutexLock lock(mu_);
  return conns_.size();
}

std::vector<std::shared_ptr<safeConn>> Hub::copy(std::optional<std::string_view> controllerID) const {
  std::vector<std::shared_ptr<safeConn>> out;
  core::MutexLock lock(mu_);
  for (const auto& [c, id] : conns_) {
    if (!controllerID || id == *controllerID) out.push_back(c);
  }
  return out;
}

void Hub::Broadcast(const protocol::Event& ev) {
  const std::vector<std::shared_ptr<safeConn>> conns = copy();
  if (conns.empty()) return;
  std::string text = core::json::encode(ev.toJSON());
  text.push_back('\n');
  auto msg = std::make_shared<const std::string>(std::move(text));
  for (const auto& c : conns) {
    if (auto r = c->writeText(msg); !r) core::logf("ws broadcast error: {}", r.error().message());
  }
}

void Hub::closeAll() {
  for (const auto& c : copy()) c->close();
}

std::size_t Hub::closeController(std::string_view controllerID) {
  const std::vector<std::shared_ptr<safeConn>> conns = copy(controllerID);
  for (const auto& c : conns) c->close();
  return conns.size();
}

std::unique_ptr<Hub> NewHub() {
  return std::make_unique<Hub>();
}

}  // namespace veskarine::api
