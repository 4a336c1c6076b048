// Real loop devices for tests of the storage code: a private mount
// namespace to mount in, and a partitioned image attached as a loop disk
// that cleans up after itself.
//
// This machine's kernel registers no partitions of a loop device by itself
// (losetup -P shows none), so LoopDisk registers them with `partx --add`;
// then /sys/class/block/loopN/loopNpM and /dev/loopNpM exist and lsblk lists
// loopNpM as a "part" of loopN. No udev runs, so lsblk shows no labels.
//
// Typical use, in a test that may touch loop devices:
//   if (auto why = testutil::loopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   if (auto why = testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
//   testutil::TempDir dir("x");      // declared before the disk: outlives it
//   testutil::LoopDisk disk;
//   ASSERT_TRUE(disk.create(dir.path(), 64, {{"boot", 1, 17}, {"state", 17, 49}}).ok());
//   ASSERT_TRUE(disk.formatExt4(2, "VESSTATE").ok());
//   ... disk.adoptLoop(loop); disk.adoptMount(mountPoint);  // undone by ~LoopDisk
//
// Uses cmdrunner::Exec, so the test executable links vk_cmdrunner.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/text.hpp"

namespace veskarine::testutil {

// Moves this test process into a mount namespace of its own, once, with
// every mount made private, so nothing it mounts is seen by the host (and
// mounts vanish when the process ends). Call it from the test's main
// thread (a fixture's SetUp) before mounting; programs started afterwards
// inherit the namespace. Gives "" when inside one, else why not.
inline const std::string& privateMountNamespace() {
  static const std::string why = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make / private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return why;
}

// Why loop-device tests cannot run here, or "" when they can: they need
// root, the loop driver, parted, partx, losetup, mkfs.ext4 and the extra
// tools named.
inline std::string loopDevicesUnavailable(std::initializer_list<const char*> extraTools = {}) {
  if (::geteuid() != 0) return "loop-device tests need root";
  if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control: loop devices unavailable";
  const char* path = std::getenv("PATH");
  std::vector<const char*> tools{"parted", "partx", "losetup", "mkfs.ext4"};
  tools.insert(tools.end(), extraTools.begin(), extraTools.end());
  for (const char* tool : tools) {
    bool found = false;
    for (auto dir : core::split(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ":")) {
      if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) found = true;
    }
    if (!found) return std::string(tool) + " is not installed (scripts/install-deps)";
  }
  cmdrunner::Exec exec;
  if (auto free = exec.Output("losetup", {"-f"}); !free.ok()) {
    return "loop devices unavailable: " + free.error().message();
  }
  return "";
}

// One partition of a LoopDisk, in MiB from the start of the disk.
struct PartitionSpec {
  std::string name;
  std::uint64_t startMiB = 0;
  std::uint64_t endMiB = 0;  // exclusive
};

inline constexpr std::uint64_t kMiB = 1 << 20;

// A sparse image file partitioned with parted, attached as /dev/loopN with
// its partitions registered. The destructor undoes everything it did and
// everything adopted, in order: unmount, detach adopted and mapping loop
// devices, unregister the partitions, detach the disk, remove the image.
class LoopDisk {
 public:
  LoopDisk() = default;
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;
  ~LoopDisk() { cleanup(); }

  // Makes dir/disk.img of sizeMiB with a `table` ("gpt" or "msdos") label
  // holding parts (named for gpt), attaches it, registers the partitions and
  // waits for their device nodes.
  core::Result<void> create(const std::string& dir, std::uint64_t sizeMiB, const std::vector<PartitionSpec>& parts,
                            const std::string& table = "gpt") {
    image_ = dir + "/disk.img";
    parts_ = parts;
    if (auto r = exec_.Run("truncate", {"-s", std::to_string(sizeMiB) + "M", image_}); !r.ok()) return r;
    std::vector<std::string> parted{"-s", image_, "mklabel", table};
    for (const auto& p : parts) {
      parted.insert(parted.end(), {"mkpart", table == "gpt" ? p.name : "primary", std::to_string(p.startMiB) + "MiB",
                                   std::to_string(p.endMiB) + "MiB"});
    }
    if (auto r = exec_.Run("parted", parted); !r.ok()) return r;
    auto dev = exec_.Output("losetup", {"-f", "--show", image_});
    if (!dev.ok()) return dev.error();
    device_ = std::string(core::trimSpace(*dev));
    if (parts.empty()) return core::ok();
    if (auto r = exec_.Run("partx", {"--add", device_}); !r.ok()) return r;
    registered_ = true;
    for (std::size_t n = 1; n <= parts.size(); ++n) {
      if (!waitFor(partition(static_cast<int>(n))))
        return core::errorf("{} never appeared", partition(static_cast<int>(n)));
    }
    return core::ok();
  }

  // /dev/loopN.
  const std::string& device() const { return device_; }
  // The kernel name, loopN.
  std::string name() const { return device_.substr(device_.rfind('/') + 1); }
  // /dev/loopNpM of partition n (1-based).
  std::string partition(int n) const { return device_ + "p" + std::to_string(n); }
  const std::string& image() const { return image_; }

  // Attaches a loop device over [offset, offset+size) of the disk (detached
  // again by cleanup) and gives its path.
  core::Result<std::string> mapRange(std::uint64_t offset, std::uint64_t size) {
    auto loop = exec_.Output(
        "losetup", {"-f", "--show", "--offset", std::to_string(offset), "--sizelimit", std::to_string(size), device_});
    if (!loop.ok()) return loop.error();
    std::string path(core::trimSpace(*loop));
    adoptLoop(path);
    return path;
  }

  // mkfs.ext4 with this label on partition n, through a loop device over
  // its range (as the agent formats), detached again right after; with
  // contents, the file system starts as a copy of that directory (modes
  // and owners included).
  core::Result<void> formatExt4(int n, const std::string& label, const std::string& contents = "") {
    const PartitionSpec& p = parts_.at(static_cast<std::size_t>(n - 1));
    auto loop = mapRange(p.startMiB * kMiB, (p.endMiB - p.startMiB) * kMiB);
    if (!loop.ok()) return loop.error();
    std::vector<std::string> args{"-q", "-F", "-L", label};
    if (!contents.empty()) args.insert(args.end(), {"-d", contents});
    args.push_back(*loop);
    auto made = exec_.Run("mkfs.ext4", args);
    auto detached = detach(*loop);
    if (!made.ok()) return made;
    return detached;
  }

  // Makes the image larger and tells the loop driver, leaving the table
  // as it was: its backup GPT header then no longer sits at the end.
  core::Result<void> grow(std::uint64_t sizeMiB) {
    if (auto r = exec_.Run("truncate", {"-s", std::to_string(sizeMiB) + "M", image_}); !r.ok()) return r;
    return exec_.Run("losetup", {"-c", device_});
  }

  // A loop device or mount made by the code under test, undone by cleanup.
  void adoptLoop(const std::string& loop) { loops_.push_back(loop); }
  void adoptMount(const std::string& mountPoint) { mounts_.push_back(mountPoint); }

  // Undoes everything; safe to call more than once.
  void cleanup() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (::umount2(it->c_str(), 0) != 0 && errno != EINVAL) ::umount2(it->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    while (!loops_.empty()) (void)detach(loops_.back());
    if (registered_) (void)exec_.Run("partx", {"-d", device_});
    registered_ = false;
    if (!device_.empty()) (void)exec_.Run("losetup", {"-d", device_});
    device_.clear();
    if (!image_.empty()) {
      std::error_code ec;
      std::filesystem::remove(image_, ec);
      image_.clear();
    }
  }

 private:
  core::Result<void> detach(const std::string& loop) {
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
    return exec_.Run("losetup", {"-d", loop});
  }

  static bool waitFor(const std::string& path) {
    for (int i = 0; i < 50; ++i) {
      if (::access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  cmdrunner::Exec exec_;
  std::string image_;
  std::string device_;
  std::vector<PartitionSpec> parts_;
  std::vector<std::string> loops_;
  std::vector<std::string> mounts_;
  bool registered_ = false;
};

}  // namespace veskarine::testutil
