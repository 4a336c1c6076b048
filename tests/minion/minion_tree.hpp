// The directories a test needs to run real minions: a package store laid
// out as a node's first-time setup leaves it (the store root and its
// packages 0755, so a minion's user reaches its entry point; a store made
// only by EnsureLayout keeps packages at 0700), a runtime root, and a
// stand-in cgroup tree that offers the memory and pids controllers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/core/error.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/procrunner.hpp"

namespace veskarine::minion::testing {

// root holds the store (at root/minions) and gets run/ and cgroup/.
inline core::Result<LaunchPaths> layOutMinionTree(const std::string& root, Store& store) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms(0755));
  if (auto laid = store.EnsureLayout(); !laid) return laid.error();
  fs::permissions(root + "/minions", fs::perms(0755));
  fs::permissions(root + "/minions/packages", fs::perms(0755));
  LaunchPaths paths{.runtimeRoot = root + "/run", .cgroupRoot = root + "/cgroup"};
  fs::create_directories(paths.cgroupRoot);
  std::ofstream(paths.cgroupRoot + "/cgroup.controllers") << "cpuset cpu io memory hugetlb pids rdma misc\n";
  return paths;
}

}  // namespace veskarine::minion::testing
