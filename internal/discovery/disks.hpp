// Whole disks and partitions, as lsblk and findmnt report them.
//
// Nothing here changes anything: every call runs its commands afresh
// through the runner it is given (production: cmdrunner::Exec, which runs
// lsblk and findmnt directly) and keeps no state, so calls may run
// concurrently. lsblk prints typed JSON in newer versions and all strings in
// older ones; flexibleJSONScalar makes both read the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/json.hpp"

namespace veskarine::discovery {

struct Disk {
  std::string Device;  // "/dev/" and the kernel name
  std::string Model;   // white space around it removed
  std::uint64_t SizeBytes = 0;
  bool IsBootMedium = false;  // removable, USB, or holds the root filesystem

  // {"device","model","size_bytes","is_boot_medium"}
  core::json::Value toJSON() const;
  bool operator==(const Disk&) const = default;
};

struct Partition {
  std::string Device;      // full path, e.g. /dev/sda1
  std::string Parent;      // full path of its disk
  std::string Label;       // as reported, not trimmed
  std::string Filesystem;  // lower-cased; empty if none
  std::string Mountpoint;  // empty if not mounted
  std::uint64_t SizeBytes = 0;
  bool Browsable = false;
  bool Protected = false;

  // {"device","parent","label","filesystem","mountpoint"?,"size_bytes",
  //  "browsable","protected"}; "mountpoint" left out when empty.
  core::json::Value toJSON() const;
  bool operator==(const Partition&) const = default;
};

// One lsblk value as text: null "", a string as decoded, true "1", false
// "0", an unsigned integer that fits 64 bits as its digits. Anything else:
// "unsupported lsblk JSON scalar %q" with the value's compact JSON text.
core::Result<std::string> flexibleJSONScalar(const core::json::Value& v);

// The disks of `lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN`, top-level
// entries of type "disk" in output order. rootDisk is the kernel name of the
// root filesystem's disk, or empty. Error: "parse lsblk output: %w".
core::Result<std::vector<Disk>> ParseLsblkDisks(std::string_view lsblkJSON, std::string_view rootDisk);
// Runs lsblk and RootDiskDevice. Error: "lsblk: %w" or the parse error.
core::Result<std::vector<Disk>> ListDisks(cmdrunner::Runner& runner);

// The kernel name (e.g. sda) of the disk holding "/", or empty when it
// cannot be told (a root on an overlay, a RAM or a network filesystem).
// Never fails: when lsblk cannot name the disk, the answer is the root
// device's own name. A bracketed subdirectory after the device in
// findmnt's answer ("/dev/sda2[/@]", a bind-mounted root or a btrfs
// subvolume) is not part of the device.
std::string RootDiskDevice(cmdrunner::Runner& runner);

// The kernel name (no "/dev/") of the disk of the first partition with a
// protected label. Errors: "lsblk: %w", "parse lsblk output: %w",
// "no VESBOOT/VESSTATE partition found".
core::Result<std::string> BootDiskDevice(cmdrunner::Runner& runner);

// VESBOOT, VESSTATE or VESSTATE-PENDING after trimming and upper-casing.
bool IsProtectedLabel(std::string_view label);

// The partitions of `lsblk -b -J -l -p -o
// NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE`, entries of type "part" in
// output order. Error: "parse partitions: %w".
core::Result<std::vector<Partition>> ParsePartitions(std::string_view lsblkJSON);
// Runs lsblk. Error: "lsblk partitions: %w" or the parse error.
core::Result<std::vector<Partition>> ListPartitions(cmdrunner::Runner& runner);

}  // namespace veskarine::discovery
