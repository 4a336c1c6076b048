// Installing an operating system onto one of the node's internal disks.
//
// provision.cpp holds the pieces that touch no disk: the request and its
// checks, the partition naming rule, reading the new filesystems' UUIDs
// through a runner, and writing the installed system's configuration into
// a target root directory. execute.cpp is the installation itself, which
// puts them together with the partitioning, formatting, mounting, payload
// download and boot loader commands.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/discovery/disks.hpp"

namespace veskarine::provision {

// The smallest disk an installation accepts: 10 GiB.
inline constexpr std::uint64_t kMinTargetDiskBytes = 10737418240ULL;

// The payload of the provisioning command.
struct ProvisionRequest {
  std::string TargetDisk;   // device path of a listed disk, e.g. /dev/sdb
  std::string Filesystem;   // empty or "ext4"
  std::string ImageURL;     // absolute http(s) URL of a .tar.gz payload
  std::string ImageSHA256;  // expected SHA-256 of the archive
  std::string Hostname;     // optional

  // {"target_disk","filesystem","image_url","image_sha256","hostname"}
  core::json::Value toJSON() const;
  // Absent or null keys leave the field empty; a value of the wrong type
  // fails with the JSON reader's error.
  static core::Result<ProvisionRequest> fromJSON(const core::json::Value& v);

  bool operator==(const ProvisionRequest&) const = default;
};

// The first rule the request breaks, in a fixed order (mode, target disk
// given, filesystem, host name, URL, digest, disk listed, not the boot
// medium, large enough), or success.
core::Result<void> ValidateProvisionRequest(config::Mode mode, const std::vector<discovery::Disk>& disks,
                                            const ProvisionRequest& req);

// "p" when the disk's last path element begins with "nvme", "mmcblk" or
// "loop" (their kernel names end in a digit), else "".
std::string partitionSuffix(std::string_view disk);
// The device path of partition `number` of `disk`: /dev/sdb2, /dev/nvme0n1p2.
std::string partitionPath(std::string_view disk, int number);

// The filesystem UUIDs of the EFI, root and data partitions.
struct FilesystemIdentifiers {
  std::string EFI;
  std::string Root;
  std::string Data;
};

// Asks blkid for each partition's UUID, in the order EFI, root, data; the
// first failure ends the reading. A runner error is returned unchanged; an
// answer that is not a bare identifier fails with
// "blkid returned an invalid UUID for <partition>".
core::Result<FilesystemIdentifiers> readFilesystemIdentifiers(cmdrunner::Runner& runner,
                                                              const std::string& efiPartition,
                                                              const std::string& rootPartition,
                                                              const std::string& dataPartition);

// Writes the installed system's configuration under targetRoot: the node
// identity copied from stateDir, the payload digest, the host name (when
// the request gives one), the mount table, the boot loader defaults and
// the shares root. Files are created or truncated in place and left with
// exactly their mode. Nothing is written through a symbolic link below
// targetRoot (the payload's links would lead into the running system):
// "refusing to write through symbolic link <path>" for a directory on the
// way, the open error (ELOOP) for a file.
core::Result<void> writeProvisionedConfiguration(const std::string& stateDir, const std::string& targetRoot,
                                                 const ProvisionRequest& req, const FilesystemIdentifiers& ids);

// Where the new root filesystem is mounted while it is being installed.
inline constexpr std::string_view kTargetRoot = "/mnt/target";

// Told the name of each stage as it begins, with the share of the whole
// installation done and a line for people ("partitioning", 10,
// "Wiping and partitioning target disk...").
using ProgressFunc = std::function<void(std::string_view stage, int percent, std::string_view message)>;

// Installs an operating system onto req.TargetDisk: validates the request
// (a broken rule comes back as it is, before anything is touched), then
// partitions and formats the disk, mounts it at kTargetRoot, downloads,
// verifies and unpacks the payload there, writes the configuration,
// installs the boot loader and unmounts everything, reporting each stage
// through progress on the calling thread (progress may be empty). A stage
// failure comes back as "provisioning failed at \"<stage>\": <cause>", with
// everything the installation had mounted unmounted again.
//
// On success a background thread runs "reboot" through runner 5 seconds
// later and the call returns at once. That thread uses runner after the
// call has returned, so runner must outlive it: pass one that lives as
// long as the process (the agent's own cmdrunner::Exec).
core::Result<void> ExecuteProvisioning(cmdrunner::Runner& runner, config::Mode mode, const std::string& stateDir,
                                       const std::vector<discovery::Disk>& disks, const ProvisionRequest& req,
                                       const ProgressFunc& progress);

// Package-internal, declared for the tests: ExecuteProvisioning with the
// wait before the reboot given.
core::Result<void> executeProvisioning(cmdrunner::Runner& runner, config::Mode mode, const std::string& stateDir,
                                       const std::vector<discovery::Disk>& disks, const ProvisionRequest& req,
                                       const ProgressFunc& progress, std::chrono::milliseconds rebootDelay);

}  // namespace veskarine::provision
