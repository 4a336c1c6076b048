/*
 * Marks the pool ids held by the given records in a table of 1000 flags, then returns the lowest
 * unmarked one.
 */
#include "internal/minion/uid_pool.hpp"

#include <array>

namespace veskarine::minion {

core::Result<int> AllocateUID(const std::vector<Deployment>& deployments) {
  std::array<bool, kIsolationUIDLast - kIsolationUIDFirst + 1> used{};
  for (const Deployment& d : deployments) {
    // Ids outside the pool would index past the table, so they are passed over.
    if (d.UID >= kIsolationUIDFirst && d.UID <= kIsolationUIDLast) used[d.UID - kIsolationUIDFirst] = true;
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) return kIsolationUIDFirst + static_cast<int>(i);
  }
  return core::errorf("no free UID in isolation pool [{},{}]", kIsolationUIDFirst, kIsolationUIDLast);
}

}  // namespace veskarine::minion
