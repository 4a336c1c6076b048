// Real partitions for the storage broker's tests: one GPT disk image
// attached as a loop device, its partitions registered, with the udev
// records lsblk reads labels and types from.
//
//   p1  16 MiB  ext4, no label            a managed volume
//   p2   8 MiB  "vfat" labelled MEDIA     (no vfat driver here: mounting fails)
//   p3   8 MiB  ext4 labelled VESSTATE    the node's own system storage
//   p4   4 MiB  nothing on it             unrecognised
//
// No udev daemon runs here (and none may be started), so the records are
// written on a tmpfs put over /run inside this process's private mount
// namespace: /run/udev does not exist on the host, and nothing may be
// created there. Everything is undone by cleanup(): the loop device is
// detached, the image removed, the tmpfs unmounted.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::testutil {

class LoopVolumes {
 public:
  static constexpr std::uint64_t kVolumeBytes = 16 * kMiB;

  LoopVolumes() = default;
  LoopVolumes(const LoopVolumes&) = delete;
  LoopVolumes& operator=(const LoopVolumes&) = delete;
  ~LoopVolumes() { cleanup(); }

  // "" when the volumes are ready, else why they cannot be made here.
  // Call from the test's main thread (it enters the private namespace).
  std::string create() {
    if (auto why = loopDevicesUnavailable(); !why.empty()) return why;
    if (auto why = privateMountNamespace(); !why.empty()) return why;
    if (::mount("brokertest-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return std::string("mount tmpfs on /run: ") + std::strerror(errno);
    }
    runMounted_ = true;
    ::mkdir("/run/udev", 0755);
    ::mkdir("/run/udev/data", 0755);
    auto made = disk_.create(dir_.path(), 40, {{"vol", 1, 17}, {"media", 17, 25}, {"state", 25, 33}, {"raw", 33, 37}});
    if (!made) return "loop disk: " + made.error().message();
    if (auto f = disk_.formatExt4(1, ""); !f) return "mkfs p1: " + f.error().message();
    if (auto f = disk_.formatExt4(3, "VESSTATE"); !f) return "mkfs p3: " + f.error().message();
    if (!record(1, "ext4", "") || !record(2, "vfat", "MEDIA") || !record(3, "ext4", "VESSTATE")) {
      return "cannot write udev records";
    }
    return "";
  }

  // /dev/loopNpM.
  std::string partition(int n) const { return disk_.partition(n); }
  // loopNpM.
  std::string name(int n) const { return disk_.name() + "p" + std::to_string(n); }
  const std::string& disk() const { return disk_.device(); }
  const std::string& image() const { return image_; }

  void cleanup() {
    disk_.cleanup();
    if (runMounted_ && ::umount2("/run", 0) != 0) ::umount2("/run", MNT_DETACH);
    runMounted_ = false;
  }

 private:
  bool record(int n, const std::string& type, const std::string& label) {
    const std::string dev =
        std::string(core::trimSpace(core::readFile("/sys/class/block/" + name(n) + "/dev").valueOr({})));
    if (dev.empty()) return false;
    std::ofstream out("/run/udev/data/b" + dev);
    out << "E:ID_FS_TYPE=" << type << "\n";
    if (!label.empty()) out << "E:ID_FS_LABEL_ENC=" << label << "\n";
    return static_cast<bool>(out.flush());
  }

  TempDir dir_{"broker-volumes"};
  LoopDisk disk_;
  std::string image_ = dir_ / "disk.img";
  bool runMounted_ = false;
};

// Whether any mount of this process's namespace lies at or below path.
inline bool anyMountBelow(const std::string& path) {
  const std::string table = core::readFile("/proc/self/mountinfo").valueOr({});
  for (std::string_view line : core::split(table, "\n")) {
    auto f = core::fields(line);
    if (f.size() > 4 && (f[4] == path || f[4].starts_with(path + "/"))) return true;
  }
  return false;
}

// Whether the image is still attached to some loop device.
inline bool imageAttached(const std::string& image) {
  cmdrunner::Exec exec;
  auto out = exec.Output("losetup", {"-j", image});
  return out.ok() && !core::trimSpace(*out).empty();
}

}  // namespace veskarine::testutil
