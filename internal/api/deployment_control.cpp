#include "internal/api/deployment_control.hpp"

namespace veskarine::api {

core::Result<void> DispatcherControl::Start(const minion::Deployment& dep) {
  return d_.Start(dep, false);
}

core::Result<void> DispatcherControl::Stop(const std::string& deploymentID) {
  return d_.Stop(deploymentID);
}

core::Result<void> DispatcherControl::Restart(const minion::Deployment& dep) {
  return d_.Restart(dep);
}

core::Result<void> DispatcherControl::StopForUninstall(const minion::Deployment& dep, bool deleteData) {
  return d_.StopForUninstall(dep, deleteData);
}

std::optional<minion::LiveStatus> DispatcherControl::Status(const std::string& deploymentID) const {
  return d_.Status(deploymentID);
}

std::optional<std::int64_t> DispatcherControl::MemoryUsageBytes(const std::string& deploymentID) const {
  return d_.MemoryUsageBytes(deploymentID);
}

std::shared_ptr<minion::OutputLog> DispatcherControl::Output(const std::string& deploymentID) const {
  return d_.Output(deploymentID);
}

core::Result<std::string> DispatcherControl::Call(const std::string& deploymentID, const std::string& operation,
                                                  const std::string& payload) {
  return d_.Call(deploymentID, operation, payload);
}

core::Result<minion::GatewayResponse> DispatcherControl::CallHTTP(const std::string& deploymentID,
                                                                  std::chrono::milliseconds timeout,
                                                                  const minion::GatewayRequest& request) {
  return d_.CallHTTP(deploymentID, timeout, request);
}

}  // namespace veskarine::api
