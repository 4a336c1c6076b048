// The low-level tools with which the persistent partition is found, added
// and mounted on the boot stick.
//
// The stick is a written image whose partition table and filesystems need
// not match what the kernel registered, so positions come from the kernel's
// extents in sysfs, and partitions are formatted and mounted through loop
// devices that map their byte range on the whole disk rather than through
// partition device nodes. Every external command goes through the runner;
// nothing here logs, retries (beyond the two waits) or undoes a step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/hostpaths.hpp"

namespace veskarine::vesstate {

// One partition line of `parted -m -s DISK unit B print`.
struct Partition {
  int Number = 0;
  std::uint64_t StartBytes = 0;
  std::uint64_t EndBytes = 0;  // last byte, inclusive, as parted prints it
  std::uint64_t SizeBytes = 0;
  std::string FileSystem;
  std::string Name;
  std::string Flags;  // empty when the line has no seventh field

  bool operator==(const Partition&) const = default;
};

// One disk as parted reports it.
struct Disk {
  std::string Device;
  std::uint64_t SizeBytes = 0;
  std::vector<Partition> Partitions;

  bool operator==(const Disk&) const = default;
};

// Reading starts at the unit line ("BYT;"): the diagnostics parted writes
// before it (an unused tail, a corrupt backup table) arrive first in the
// combined output. Without a unit line the first line is taken as one.
// Errors: "unexpected parted output: %q", "unexpected parted disk summary
// line: %q", "parse disk size: %w". Partition lines that do not fit are
// skipped.
core::Result<Disk> ParsePartedMachine(std::string_view out);

// Digits with an optional trailing "B" (white space around allowed).
// Error: "invalid byte count %q" with the field as given.
core::Result<std::uint64_t> parseByteField(std::string_view field);

// A partition as the kernel registered it.
struct sysfsExtent {
  std::string Name;  // kernel name, e.g. sda3 or nvme0n1p3
  std::uint64_t StartBytes = 0;
  std::uint64_t EndBytes = 0;  // first byte after it (exclusive)

  bool operator==(const sysfsExtent&) const = default;
};

// The extents under <paths.sys>/class/block/<name>, where name is the last
// element of disk (so "/dev/sda" and "sda" are the same), in name order.
// Error: "read %s: %w" with the directory.
core::Result<std::vector<sysfsExtent>> readSysfsPartitions(const core::HostPaths& paths, std::string_view disk);

// The byte size of the ISO9660 filesystem at the start of disk (`isosize`),
// or nothing when it cannot be read. Never an error.
std::optional<std::uint64_t> isoFilesystemEndBytes(cmdrunner::Runner& runner, const std::string& disk);

// The one extent of after whose name is not in before. Error: "expected
// exactly one new partition after creation, found %d".
core::Result<sysfsExtent> diffNewPartition(const std::vector<sysfsExtent>& before,
                                           const std::vector<sysfsExtent>& after);

// Returns once path exists (any kind of file), polling every 100 ms. After
// timeout: "device node %s did not appear".
core::Result<void> waitForDevice(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Mounts the partition at partitionPath (e.g. /dev/sda3) on mountPoint
// through a loop device over its byte range of the parent disk, and gives
// that loop device's path; it stays attached while mounted. The kernel's
// extents are read under paths.sys, and the new loop device's node is
// awaited under paths.dev. Errors: "list
// partitions: %w", "could not resolve parent disk of %s", "read partitions
// of %s: %w", "%s not found in sysfs partition list of %s", "map partition
// via loop device: %w", "loop device never appeared: %w", or mount's own.
core::Result<std::string> mountPartition(cmdrunner::Runner& runner, const core::HostPaths& paths,
                                         const std::string& partitionPath, const std::string& mountPoint);

// Moves a misplaced GPT backup header to the end of disk (`sgdisk -e`) when
// `sgdisk -v` reports a problem with it (as "backup" or, when it is not at
// the end of the disk, as the "secondary header"). No GPT at all is no
// problem. An error only when the repair itself fails.
core::Result<void> repairBackupHeaderIfNeeded(cmdrunner::Runner& runner, const std::string& disk);

}  // namespace veskarine::vesstate
