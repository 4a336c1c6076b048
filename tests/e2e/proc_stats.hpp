// What a running process holds, read from /proc: open descriptors,
// threads and resident memory. Leak checks compare these before and after
// a load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace veskarine::e2e {

struct ProcStats {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t residentKiB = 0;
};

// The process's counts now; all zero if it is gone.
inline ProcStats procStats(pid_t pid) {
  ProcStats s;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.descriptors;
  }
  for (auto it = std::filesystem::directory_iterator(dir / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.threads;
  }
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.residentKiB = std::stoul(line.substr(6));
  }
  return s;
}

}  // namespace veskarine::e2e
