// The control group (cgroup v2) that caps one minion's memory and tasks.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>

#include "internal/core/error.hpp"

namespace veskarine::minion {

// Whether cgroup v2 with the memory and pids controllers is usable under
// cgroupRoot (production "/sys/fs/cgroup"): its cgroup.controllers names
// both.
bool CgroupsAvailable(const std::string& cgroupRoot);

class Cgroup {
 public:
  std::string Path;  // the group's directory

  // Errors: the write's.
  core::Result<void> AddProcess(pid_t pid) const;
  // Removes the (empty) group directory; one already gone is success.
  core::Result<void> Remove() const;
  // memory.current, or nothing when unreadable.
  bool MemoryCurrentBytes(std::int64_t& bytes) const;
  // Whether memory.events counts an oom_kill.
  bool OOMKilled() const;
};

// <cgroupRoot>/veskarine/<name> with memory.max = limitBytes and
// pids.max = 256. Errors: "create cgroup parent: %w", "delegate cgroup
// controllers: %w", "create cgroup: %w", "set memory.max: %w",
// "set pids.max: %w".
core::Result<Cgroup> NewCgroup(const std::string& cgroupRoot, const std::string& name, std::int64_t limitBytes);

}  // namespace veskarine::minion
