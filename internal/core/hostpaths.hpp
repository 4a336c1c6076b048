// Every fixed host path the agent touches, in one value that start-up
// builds and hands down. Production uses the defaults; tests point the
// fields at temporary directories.
#pragma once

#include <cstdlib>
#include <string>

namespace veskarine::core {

// The system temporary directory: $TMPDIR when set and not empty, else /tmp.
inline std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string cgroupRoot = "/sys/fs/cgroup";
  std::string persistentMount = "/var/lib/kelvarion-veskarine";
  std::string runtimeRoot = "/run/kelvarion-veskarine";
  std::string tty1 = "/dev/tty1";
  std::string ttyS0 = "/dev/ttyS0";
  std::string tmp = systemTempDir();
};

}  // namespace veskarine::core
