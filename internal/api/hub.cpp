#include "internal/api/hub.hpp"

#include <vector>

#include "internal/core/log.hpp"

namespace veskarine::api {

core::Result<void> safeConn::writeJSON(const core::json::Value& v) {
  std::string msg = core::json::encode(v);
  msg.push_back('\n');
  std::lock_guard lock(mu_);
  return conn_->writeText(msg);
}

void Hub::registerConn(const std::shared_ptr<safeConn>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
}

void Hub::unregister(const std::shared_ptr<safeConn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::size_t Hub::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Hub::Broadcast(const protocol::Event& ev) {
  std::vector<std::shared_ptr<safeConn>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(conns_.begin(), conns_.end());
  }
  if (copy.empty()) return;
  core::json::Value v = ev.toJSON();
  for (const auto& c : copy) {
    if (auto r = c->writeJSON(v); !r) core::logf("ws broadcast error: {}", r.error().message());
  }
}

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

}  // namespace veskarine::api
