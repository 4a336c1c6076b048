// What the control API reads of the package store: the deployment
// records and the manifests of their packages. The store answers in the
// agent (StoreRecords); what changes the store (installation, uninstall)
// and the package files the panels serve stay with minion::Store itself.
#pragma once

#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/minion/install.hpp"

namespace veskarine::api {

class DeploymentRecords {
 public:
  virtual ~DeploymentRecords() = default;

  // Every deployment record, in the store's order.
  virtual core::Result<std::vector<minion::Deployment>> ListDeployments() const = 0;
  // The installed package's manifest, and where the package is.
  virtual minion::LoadedManifest LoadManifest(std::string_view packageID, std::string_view version) const = 0;
};

// The store as the API reads it.
class StoreRecords final : public DeploymentRecords {
 public:
  explicit StoreRecords(const minion::Store& s) : s_(s) {}

  core::Result<std::vector<minion::Deployment>> ListDeployments() const override;
  minion::LoadedManifest LoadManifest(std::string_view packageID, std::string_view version) const override;

 private:
  const minion::Store& s_;
};

}  // namespace veskarine::api
