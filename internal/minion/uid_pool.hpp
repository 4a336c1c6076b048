// The pool of Linux user ids that sandboxed minion processes run as.
//
// Each deployment owns one id of the pool for as long as its record
// exists; nothing else on the node uses these ids. The pool's state is
// nothing but the records themselves, so an id is free again the moment
// its deployment's record is gone.
#pragma once

#include <vector>

#include "internal/core/error.hpp"
#include "internal/minion/install.hpp"

namespace veskarine::minion {

inline constexpr int kIsolationUIDFirst = 20000;
inline constexpr int kIsolationUIDLast = 20999;

// The lowest id of the pool that none of the deployments uses, or
// "no free UID in isolation pool [20000,20999]".
core::Result<int> AllocateUID(const std::vector<Deployment>& deployments);

}  // namespace veskarine::minion
