// The installation itself: partitioning, formatting, mounting, payload,
// configuration, boot loader, unmounting and the reboot.
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/log.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/extract.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/provision/provision.hpp"

namespace veskarine::provision {
namespace {

using namespace std::chrono_literals;

// An operating-system payload: up to 2 GiB of archive unpacking to at most
// 7 GiB (the root partition holds 8) in a million entries, fetched within
// half an hour.
constexpr extract::Limits kPayloadLimits{
    .MaxArchiveBytes = 2147483648LL,
    .MaxExtractedBytes = 7516192768LL,
    .MaxEntries = 1000000,
    .DownloadTimeout = 30min,
};

struct Stage {
  std::string_view name;
  int percent;
  std::string_view message;
};

constexpr Stage kPartitioning{"partitioning", 10, "Wiping and partitioning target disk..."};
constexpr Stage kFormatting{"formatting", 30, "Formatting target filesystems..."};
constexpr Stage kMounting{"mounting", 45, "Mounting target volumes..."};
constexpr Stage kDownloading{"downloading", 60, "Downloading and verifying target OS payload..."};
constexpr Stage kConfiguring{"configuring", 78, "Writing persistent identity, mounts, and network configuration..."};
constexpr Stage kBootloader{"bootloader", 90, "Installing portable GRUB UEFI bootloader..."};
constexpr Stage kUnmounting{"unmounting", 97, "Flushing and unmounting target filesystems..."};
constexpr Stage kComplete{"complete", 100, "Installation complete. Rebooting into the installed OS..."};

core::Error stageFailed(const Stage& stage, const core::Error& cause) {
  return core::wrapf(cause, "provisioning failed at {}", core::quote(stage.name));
}

// The target paths mounted so far, in mounting order. Whatever is still
// recorded when the list goes away (an installation that failed part way)
// is unmounted in reverse order, failures ignored, so no exit from the
// installation leaves the target mounted.
class MountList {
 public:
  explicit MountList(cmdrunner::Runner& runner) : runner_(runner) {}
  MountList(const MountList&) = delete;
  MountList& operator=(const MountList&) = delete;
  ~MountList() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) (void)runner_.Run("umount", {"-R", *it});
  }

  // Runs "mount" with args and records target once it succeeded.
  core::Result<void> mount(std::vector<std::string> args, const std::string& target) {
    args.push_back(target);
    if (auto r = runner_.Run("mount", args); !r) return r;
    paths_.push_back(target);
    return core::ok();
  }

  // Unmounts everything in reverse order, carrying on past failures, and
  // empties the list; the first failure is the answer.
  core::Result<void> unmountAll() {
    std::vector<std::string> paths = std::exchange(paths_, {});
    core::Result<void> first = core::ok();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      auto r = runner_.Run("umount", {"-R", *it});
      if (!r && first) first = r;
    }
    return first;
  }

 private:
  cmdrunner::Runner& runner_;
  std::vector<std::string> paths_;
};

// The node goes down once the caller had the chance to report success.
void rebootLater(cmdrunner::Runner& runner, std::chrono::milliseconds delay) {
  try {
    std::thread([&runner, delay] {
      std::this_thread::sleep_for(delay);
      if (auto r = runner.Run("reboot", {}); !r) core::logf("reboot after provisioning: {}", r.error().message());
    }).detach();
  } catch (const std::exception& e) {
    core::logf("reboot after provisioning: {}", e.what());
  }
}

// The target disk's three partitions and where they are mounted.
struct TargetLayout {
  std::string disk, efiPart, rootPart, dataPart;
  std::string root, efiDir, storageDir;
};

TargetLayout targetLayout(const std::string& disk) {
  const std::string root(kTargetRoot);
  return {.disk = disk,
          .efiPart = partitionPath(disk, 1),
          .rootPart = partitionPath(disk, 2),
          .dataPart = partitionPath(disk, 3),
          .root = root,
          .efiDir = root + "/boot/efi",
          .storageDir = root + "/mnt/storage"};
}

// A fresh GPT label with the EFI system partition, the 8 GiB root and the
// data partition over the rest.
core::Result<void> partitionDisk(cmdrunner::Runner& runner, const TargetLayout& t) {
  const std::string& disk = t.disk;
  return cmdrunner::RunAll(runner, {
                                       {"parted", "-s", disk, "mklabel", "gpt"},
                                       {"parted", "-s", disk, "mkpart", "ESP", "fat32", "1MiB", "513MiB"},
                                       {"parted", "-s", disk, "set", "1", "esp", "on"},
                                       {"parted", "-s", disk, "mkpart", "root", "ext4", "513MiB", "8705MiB"},
                                       {"parted", "-s", disk, "mkpart", "data", "ext4", "8705MiB", "100%"},
                                       {"partprobe", disk},
                                       {"mdev", "-s"},
                                   });
}

core::Result<void> formatPartitions(cmdrunner::Runner& runner, const TargetLayout& t) {
  return cmdrunner::RunAll(runner, {
                                       {"mkfs.vfat", "-F", "32", "-n", "VES_EFI", t.efiPart},
                                       {"mkfs.ext4", "-F", "-L", "VES_ROOT", t.rootPart},
                                       {"mkfs.ext4", "-F", "-L", "VES_DATA", t.dataPart},
                                   });
}

// The root, then the EFI and data partitions inside it.
core::Result<void> mountTarget(cmdrunner::Runner& runner, MountList& mounts, const TargetLayout& t) {
  // MkdirAll's error already reads "mkdir <path>: <cause>".
  if (auto r = fsutil::MkdirAll(t.root, 0755); !r) return r;
  if (auto r = mounts.mount({t.rootPart}, t.root); !r) return r;
  if (auto r = runner.Run("mkdir", {"-p", t.efiDir, t.storageDir}); !r) return r;
  if (auto r = mounts.mount({t.efiPart}, t.efiDir); !r) return r;
  return mounts.mount({t.dataPart}, t.storageDir);
}

// The running system's /dev, /proc, /sys and /run inside the target, for
// the boot loader's tools run there.
core::Result<void> bindSystemDirs(cmdrunner::Runner& runner, MountList& mounts, const std::string& root) {
  struct Bind {
    std::string source;
    std::string target;
    std::vector<std::string> options;
  };
  const std::vector<Bind> binds = {
      {"/dev", root + "/dev", {"--rbind"}},
      {"proc", root + "/proc", {"-t", "proc"}},
      {"/sys", root + "/sys", {"--rbind"}},
      {"/run", root + "/run", {"--rbind"}},
  };
  for (const Bind& b : binds) {
    // The payload decides what stands at these paths. Through a symbolic
    // link the bind (and later the recursive unmount) would land on the
    // running system's own directories.
    if (struct stat st{}; ::lstat(b.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return core::errorf("refusing to mount over symbolic link {}", b.target);
    }
    if (auto r = runner.Run("mkdir", {"-p", b.target}); !r) return r;
    std::vector<std::string> args = b.options;
    args.push_back(b.source);
    if (auto r = mounts.mount(std::move(args), b.target); !r) return r;
    if (b.options == std::vector<std::string>{"--rbind"}) {
      if (auto r = runner.Run("mount", {"--make-rslave", b.target}); !r) return r;
    }
  }
  return core::ok();
}

// GRUB for UEFI at the removable-media path, so the disk boots without
// an NVRAM entry, and its configuration; then everything to the disk.
core::Result<void> installBootloader(cmdrunner::Runner& runner, MountList& mounts, const std::string& root) {
  if (auto r = bindSystemDirs(runner, mounts, root); !r) return r;
  return cmdrunner::RunAll(runner,
                           {
                               {"chroot", root, "grub-install", "--target=x86_64-efi", "--efi-directory=/boot/efi",
                                "--bootloader-id=VESKARINE", "--removable", "--no-nvram"},
                               {"chroot", root, "grub-mkconfig", "-o", "/boot/grub/grub.cfg"},
                               {"sync"},
                           });
}

}  // namespace

core::Result<void> executeProvisioning(cmdrunner::Runner& runner, config::Mode mode, const std::string& stateDir,
                                       const std::vector<discovery::Disk>& disks, const ProvisionRequest& req,
                                       const ProgressFunc& progress, std::chrono::milliseconds rebootDelay) {
  if (auto r = ValidateProvisionRequest(mode, disks, req); !r) return r;

  auto report = [&](const Stage& stage) {
    if (progress) progress(stage.name, stage.percent, stage.message);
  };
  const TargetLayout t = targetLayout(req.TargetDisk);

  report(kPartitioning);
  if (auto r = partitionDisk(runner, t); !r) return stageFailed(kPartitioning, r.error());

  report(kFormatting);
  if (auto r = formatPartitions(runner, t); !r) return stageFailed(kFormatting, r.error());

  MountList mounts(runner);

  report(kMounting);
  if (auto r = mountTarget(runner, mounts, t); !r) return stageFailed(kMounting, r.error());

  // The archive is staged inside the new root while it is verified; what
  // it holds under boot/efi and mnt/storage lands on those partitions.
  report(kDownloading);
  if (auto r = extract::DownloadAndExtractTarGz(req.ImageURL, req.ImageSHA256, t.root, kPayloadLimits); !r) {
    return stageFailed(kDownloading, r.error());
  }

  report(kConfiguring);
  auto ids = readFilesystemIdentifiers(runner, t.efiPart, t.rootPart, t.dataPart);
  if (!ids) return stageFailed(kConfiguring, ids.error());
  if (auto r = writeProvisionedConfiguration(stateDir, t.root, req, *ids); !r) {
    return stageFailed(kConfiguring, r.error());
  }

  report(kBootloader);
  if (auto r = installBootloader(runner, mounts, t.root); !r) return stageFailed(kBootloader, r.error());

  report(kUnmounting);
  if (auto r = mounts.unmountAll(); !r) return stageFailed(kUnmounting, r.error());

  report(kComplete);
  rebootLater(runner, rebootDelay);
  return core::ok();
}

core::Result<void> ExecuteProvisioning(cmdrunner::Runner& runner, config::Mode mode, const std::string& stateDir,
                                       const std::vector<discovery::Disk>& disks, const ProvisionRequest& req,
                                       const ProgressFunc& progress) {
  return executeProvisioning(runner, mode, stateDir, disks, req, progress, 5s);
}

}  // namespace veskarine::provision
