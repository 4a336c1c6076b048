// What the control API asks of the running side of the minions: start,
// stop and restart a deployment, call its operations and its gateway,
// read its live status. The dispatcher answers in the agent
// (DispatcherControl); the api tests answer with a fake, so that they
// need no root and no processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/error.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/outputlog.hpp"
#include "internal/minion/rpc.hpp"

namespace veskarine::api {

class DeploymentControl {
 public:
  virtual ~DeploymentControl() = default;

  virtual core::Result<void> Start(const minion::Deployment& dep) = 0;
  virtual core::Result<void> Stop(const std::string& deploymentID) = 0;
  virtual core::Result<void> Restart(const minion::Deployment& dep) = 0;
  // Stops dep, if it runs, ahead of its removal (with its data when
  // deleteData).
  virtual core::Result<void> StopForUninstall(const minion::Deployment& dep, bool deleteData) = 0;

  // Nothing for a deployment that has not run since the agent started.
  virtual std::optional<minion::LiveStatus> Status(const std::string& deploymentID) const = 0;
  virtual std::optional<std::int64_t> MemoryUsageBytes(const std::string& deploymentID) const = 0;
  // The deployment's output log; nothing before its first start.
  virtual std::shared_ptr<minion::OutputLog> Output(const std::string& deploymentID) const = 0;

  // One operation on the deployment's control channel; its JSON answer.
  virtual core::Result<std::string> Call(const std::string& deploymentID, const std::string& operation,
                                         const std::string& payload) = 0;
  // One gateway request to the deployment's published service.
  virtual core::Result<minion::GatewayResponse> CallHTTP(const std::string& deploymentID,
                                                         std::chrono::milliseconds timeout,
                                                         const minion::GatewayRequest& request) = 0;
};

// The dispatcher as the API uses it.
class DispatcherControl final : public DeploymentControl {
 public:
  explicit DispatcherControl(minion::Dispatcher& d) : d_(d) {}

  core::Result<void> Start(const minion::Deployment& dep) override;
  core::Result<void> Stop(const std::string& deploymentID) override;
  core::Result<void> Restart(const minion::Deployment& dep) override;
  core::Result<void> StopForUninstall(const minion::Deployment& dep, bool deleteData) override;
  std::optional<minion::LiveStatus> Status(const std::string& deploymentID) const override;
  std::optional<std::int64_t> MemoryUsageBytes(const std::string& deploymentID) const override;
  std::shared_ptr<minion::OutputLog> Output(const std::string& deploymentID) const override;
  core::Result<std::string> Call(const std::string& deploymentID, const std::string& operation,
                                 const std::string& payload) override;
  core::Result<minion::GatewayResponse> CallHTTP(const std::string& deploymentID, std::chrono::milliseconds timeout,
                                                 const minion::GatewayRequest& request) override;

 private:
  minion::Dispatcher& d_;
};

}  // namespace veskarine::api
