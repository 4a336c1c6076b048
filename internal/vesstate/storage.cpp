// Init: find the boot stick, then continue from whatever state its
// persistent partition is in (absent, formatted but incomplete, complete).
#include "internal/vesstate/storage.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/discovery/mounts.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/vesstate/partitions.hpp"

namespace veskarine::vesstate {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinimumTail = 256 * kMiB;
constexpr int kMaxPartitions = 4;
constexpr auto kNewPartitionWait = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

constexpr const char* kLabelDone = "VESSTATE";
constexpr const char* kLabelPending = "VESSTATE-PENDING";

std::uint64_t roundUpMiB(std::uint64_t n) {
  return (n + kMiB - 1) / kMiB * kMiB;
}

// One run of Init: the stick it works on and the outcome so far.
class run {
 public:
  run(cmdrunner::Runner& runner, const core::HostPaths& paths, const Progress& progress)
      : runner_(runner), paths_(paths), progress_(progress) {}

  std::pair<Result, core::Result<void>> execute();

 private:
  using Outcome = std::pair<Result, core::Result<void>>;

  // Ends the run: the reason for the operator, the error for the log.
  Outcome fail(std::string reason, core::Error err) {
    result_.Degraded = true;
    result_.DegradedReason = std::move(reason);
    return {result_, std::move(err)};
  }
  // The same, the reason being prefix and the error's message.
  Outcome failOn(const std::string& prefix, const core::Error& err) { return fail(prefix + err.message(), err); }
  Outcome succeed(bool created, const Usage& usage) {
    result_.Mounted = true;
    result_.Created = created;
    result_.CapacityBytes = usage.CapacityBytes;
    result_.FreeBytes = usage.FreeBytes;
    return {result_, core::ok()};
  }

  void report(Stage stage, std::string_view message) {
    if (progress_) progress_(stage, message);
  }
  // Asks the kernel and mdev to catch up with the partition table; both
  // are best effort.
  void probe() {
    (void)runner_.Run("partprobe", {device_});
    (void)runner_.Run("mdev", {"-s"});
  }

  std::optional<Outcome> identify();
  Outcome createPartition();
  Outcome finish(const std::string& partition);
  Outcome mountExisting(const std::string& partition);

  cmdrunner::Runner& runner_;
  const core::HostPaths& paths_;
  const Progress& progress_;
  Result result_;
  std::string device_;  // the stick, "/dev/..."
  std::uint64_t deviceSize_ = 0;
};

// Steps 1 to 3: which disk is the stick, and is it really one. Gives an
// outcome only when the run ends here.
std::optional<run::Outcome> run::identify() {
  if (auto byLabel = discovery::BootDiskDevice(runner_)) {
    device_ = "/dev/" + *byLabel;
  } else {
    auto disks = discovery::ListDisks(runner_);
    if (!disks) return failOn("cannot enumerate disks: ", disks.error());
    int candidates = 0;
    for (const auto& d : *disks) {
      if (!d.IsBootMedium) continue;
      if (++candidates > 1) {
        return fail("more than one candidate boot medium found; refusing to guess",
                    core::Error("ambiguous boot medium"));
      }
      device_ = d.Device;
    }
    if (candidates == 0) return fail("could not identify the boot USB device", core::Error("no boot medium found"));
  }

  // The label alone proves nothing: a disk found by label on an internal,
  // fixed disk that does not hold the root filesystem is refused.
  auto disks = discovery::ListDisks(runner_);
  if (!disks) return failOn("cannot enumerate disks: ", disks.error());
  const discovery::Disk* stick = nullptr;
  for (const auto& d : *disks) {
    if (d.Device == device_) {
      stick = &d;
      break;
    }
  }
  if (stick == nullptr || !stick->IsBootMedium) {
    return fail("resolved device is not confirmed as the removable/USB boot medium",
                core::Error("boot medium not confirmed"));
  }
  result_.DeviceModel = stick->Model;
  result_.DeviceCapacityBytes = stick->SizeBytes;
  deviceSize_ = stick->SizeBytes;
  report(Stage::Identifying, fmt::format("Identified boot USB: {} ({} bytes)", stick->Model, stick->SizeBytes));
  return std::nullopt;
}

run::Outcome run::execute() {
  if (auto ended = identify()) return std::move(*ended);
  probe();

  if (auto parts = discovery::ListPartitions(runner_)) {
    const discovery::Partition* pending = nullptr;
    for (const auto& p : *parts) {
      if (p.Parent != device_) continue;
      if (p.Label == kLabelDone) return mountExisting(p.Device);
      if (p.Label == kLabelPending && pending == nullptr) pending = &p;
    }
    if (pending != nullptr) {
      report(Stage::Formatting, "Resuming interrupted setup...");
      return finish(pending->Device);
    }
  }
  return createPartition();
}

// Steps 6 to 20: a new partition in the free tail, formatted "pending".
run::Outcome run::createPartition() {
  auto printed = runner_.Output("parted", {"-m", "-s", device_, "unit", "B", "print"});
  if (!printed) return failOn("failed to read partition table: ", printed.error());
  auto table = ParsePartedMachine(*printed);
  if (!table) return failOn("failed to parse partition table: ", table.error());
  if (table->Partitions.size() > kMaxPartitions) {
    return fail("partition layout contains an unusually large number of partitions; refusing to guess the free tail",
                core::Error("ambiguous partition layout"));
  }
  if (auto repaired = repairBackupHeaderIfNeeded(runner_, device_); !repaired) {
    return failOn("GPT backup header repair failed: ", repaired.error());
  }
  probe();

  auto before = readSysfsPartitions(paths_, device_);
  if (!before) return failOn("failed to read current partitions: ", before.error());
  std::uint64_t end = 0;
  for (const auto& e : *before) end = std::max(end, e.EndBytes);
  std::uint64_t start = roundUpMiB(end);
  if (auto iso = isoFilesystemEndBytes(runner_, device_); iso && roundUpMiB(*iso) > start) start = roundUpMiB(*iso);

  const std::uint64_t left = start < deviceSize_ ? deviceSize_ - start : 0;
  if (left < kMinimumTail) {
    return fail(fmt::format("only {} free after existing partitions, need at least {}", formatBytes(left),
                            formatBytes(kMinimumTail)),
                core::Error("insufficient free space"));
  }

  report(Stage::Partitioning, "Creating persistent VESSTATE partition...");
  // parted often fails only to tell the kernel about the new partition;
  // whether the partition is there is decided by the kernel's list below.
  auto made = runner_.Run(
      "parted", {"-s", "-a", "optimal", device_, "mkpart", "primary", "ext4", fmt::format("{}B", start), "100%"});
  probe();

  std::optional<sysfsExtent> created;
  const auto deadline = std::chrono::steady_clock::now() + kNewPartitionWait;
  for (;;) {
    if (auto after = readSysfsPartitions(paths_, device_)) {
      if (auto added = diffNewPartition(*before, *after)) {
        created = std::move(*added);
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!created) {
    std::string reason = "new partition device node never appeared";
    if (!made) reason += ": " + made.error().message();
    return fail(std::move(reason), core::Error("timed out waiting for new partition"));
  }
  const std::string partition = "/dev/" + created->Name;
  if (auto appeared = waitForDevice(deviceNode(paths_, partition)); !appeared) {
    return failOn("new partition device node never appeared: ", appeared.error());
  }

  report(Stage::Formatting, "Formatting persistent storage...");
  // Formatted through a loop device over the kernel's byte range, which is
  // right even where the partition node would not be.
  auto mapped =
      runner_.Output("losetup", {"-f", "--show", "--offset", std::to_string(created->StartBytes), "--sizelimit",
                                 std::to_string(created->EndBytes - created->StartBytes), device_});
  if (!mapped) return failOn("failed to map new partition for formatting: ", mapped.error());
  const std::string loop(core::trimSpace(*mapped));
  auto formatted = runner_.Run("mkfs.ext4", {"-F", "-L", kLabelPending, loop});
  auto detached = runner_.Run("losetup", {"-d", loop});
  if (!formatted) return failOn("failed to format partition: ", formatted.error());
  if (!detached) return failOn("failed to release loop device after formatting: ", detached.error());
  return finish(partition);
}

// Mounts a "pending" partition, completes its tree and only then gives it
// its final label.
run::Outcome run::finish(const std::string& partition) {
  const std::string& mountPoint = paths_.persistentMount;
  if (auto made = fsutil::MkdirAll(mountPoint, 0755); !made) {
    return failOn("failed to create mount point: ", made.error());
  }
  std::string labelDevice = partition;
  bool throughLoop = false;
  auto mounted = discovery::IsMountPoint(mountPoint, paths_.proc);
  if (!mounted || !*mounted) {
    auto loop = mountPartition(runner_, paths_, partition, mountPoint);
    if (!loop) return failOn("failed to mount VESSTATE: ", loop.error());
    labelDevice = *loop;
    throughLoop = true;
  }

  bool created = false;
  if (IsInitialized(mountPoint)) {
    if (auto fixed = FixupPermissions(mountPoint); !fixed) {
      return failOn("failed to correct state tree permissions: ", fixed.error());
    }
  } else {
    report(Stage::Initializing, "Initializing Veskarine identity and Minion store...");
    if (auto laid = InitLayout(mountPoint); !laid) return failOn("failed to initialize state tree: ", laid.error());
    created = true;
  }

  (void)runner_.Run("sync", {});
  if (auto labelled = runner_.Run("tune2fs", {"-L", kLabelDone, labelDevice}); !labelled) {
    return failOn("failed to finalize VESSTATE label: ", labelled.error());
  }
  (void)runner_.Run("sync", {});
  // The label was written through the loop device, which writes into the
  // whole disk's cache: write that out, then drop the partition device's
  // cached blocks, so readers of the partition see the new label.
  if (throughLoop) {
    (void)runner_.Run("blockdev", {"--flushbufs", device_});
    (void)runner_.Run("blockdev", {"--flushbufs", partition});
  }
  // lsblk reads labels from udev's database, which a label written in
  // place does not update: have udev read the partition again, so that the
  // bootstrap run of this same boot finds it as VESSTATE. Without udev
  // there is no database to refresh.
  (void)runner_.Run("udevadm", {"trigger", "--action=change", partition});
  (void)runner_.Run("udevadm", {"settle", "--timeout=30"});

  auto usage = DiskUsage(mountPoint);
  if (!usage) return failOn("VESSTATE mounted but capacity could not be read: ", usage.error());
  return succeed(created, *usage);
}

run::Outcome run::mountExisting(const std::string& partition) {
  report(Stage::Mounting, "Mounting persistent Minion storage...");
  const std::string& mountPoint = paths_.persistentMount;
  auto mounted = discovery::IsMountPoint(mountPoint, paths_.proc);
  if (!mounted || !*mounted) {
    if (auto made = fsutil::MkdirAll(mountPoint, 0755); !made) {
      return failOn("failed to create mount point: ", made.error());
    }
    if (auto loop = mountPartition(runner_, paths_, partition, mountPoint); !loop) {
      return failOn("failed to mount existing VESSTATE: ", loop.error());
    }
  }
  if (!IsInitialized(mountPoint)) {
    return fail("VESSTATE partition exists but is missing its version marker; refusing to reformat automatically",
                core::Error("uninitialized VESSTATE"));
  }
  if (auto fixed = FixupPermissions(mountPoint); !fixed) {
    return failOn("failed to correct state tree permissions: ", fixed.error());
  }
  auto usage = DiskUsage(mountPoint);
  if (!usage) return failOn("VESSTATE mounted but capacity could not be read: ", usage.error());
  return succeed(false, *usage);
}

}  // namespace

std::pair<Result, core::Result<void>> Init(cmdrunner::Runner& runner, const core::HostPaths& paths,
                                           const Progress& progress) {
  return run(runner, paths, progress).execute();
}

}  // namespace veskarine::vesstate
