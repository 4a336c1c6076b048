#include "internal/api/deployment_records.hpp"

namespace veskarine::api {

core::Result<std::vector<minion::Deployment>> StoreRecords::ListDeployments() const {
  return s_.ListDeployments();
}

minion::LoadedManifest StoreRecords::LoadManifest(std::string_view packageID, std::string_view version) const {
  return s_.LoadManifest(packageID, version);
}

}  // namespace veskarine::api
