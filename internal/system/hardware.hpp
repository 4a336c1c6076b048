// Hardware facts reported by the hardware endpoint.
//
// Everything comes from kernel files (/proc, /sys/class/dmi/id) under the
// roots of a HostPaths value, so tests point it at fixture trees. Missing
// or unreadable sources give fixed fallbacks; detection never fails.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/hostpaths.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::system {

struct HardwareInfo {
  std::string CPUModel;
  int CPUCores = 0;
  std::uint64_t TotalMemoryBytes = 0;
  std::string Architecture;
  std::string KernelVersion;
  std::string Manufacturer;
  std::string ProductName;
  std::string ProductSerial;

  core::json::Value toJSON() const;
};

HardwareInfo DetectHardware(const core::HostPaths& paths);
// Whole seconds since boot, from <proc>/uptime; 0 when unknown.
std::uint64_t UptimeSeconds(const core::HostPaths& paths);

// UptimeSeconds for a caller that asks many times a second. The whole
// seconds of /proc/uptime only change when its clock (the boot clock, the
// same one CLOCK_BOOTTIME reads) passes the next whole second, so an answer
// is kept until shortly before that moment and the file is read at most
// about once a second. A file that does not advance (a test's fixture) is
// read again at least that often and every answer is still its value.
class UptimeCache {
 public:
  // paths is the same on every call.
  std::uint64_t seconds(const core::HostPaths& paths);

 private:
  core::Mutex mu_;
  std::uint64_t value_ VK_GUARDED_BY(mu_) = 0;
  std::int64_t validUntilNs_ VK_GUARDED_BY(mu_) = 0;  // boot clock; 0: nothing read yet
};

// The readers behind DetectHardware.
// The file's content trimmed of white space, or fallback when it cannot be
// read or is blank.
std::string readTrimmedOr(const std::string& path, const std::string& fallback);
// The first "model name" line's value, or "unknown".
std::string cpuModelFromProcCPUInfo(const std::string& path);
// The first usable "MemTotal:" line in bytes, or 0.
std::uint64_t memTotalFromProcMeminfo(const std::string& path);
// Logical CPUs the process could run on when it started.
int cpusAtStart();

}  // namespace veskarine::system
