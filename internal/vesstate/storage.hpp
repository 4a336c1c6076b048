// First-time setup of the node's persistent partition, and the routines
// that work on its mounted tree.
//
// Everything the node keeps across reboots lives on an ext4 partition
// labelled "VESSTATE" in the unallocated tail of its own boot stick. Init
// creates it, formats it, lays out the state tree and mounts it; when the
// partition exists it mounts it; after an interrupted setup it resumes. The
// label says how far a setup got: none (just created), "VESSTATE-PENDING"
// (formatted, tree not yet complete), "VESSTATE" (complete). The final label
// is set only once the whole tree and its version marker are on disk and
// synced, so a "VESSTATE" label always means a complete tree. Existing
// partitions of the image are never touched and nothing is ever reformatted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cmdrunner/runner.hpp"
#include "internal/core/error.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/core/names.hpp"

namespace veskarine::vesstate {

// The outcome of Init.
struct Result {
  bool Mounted = false;
  bool Degraded = false;       // set on every failure
  std::string DegradedReason;  // operator-facing, set on every failure
  bool Created = false;        // this run laid out the state tree
  std::uint64_t CapacityBytes = 0;
  std::uint64_t FreeBytes = 0;
  std::string DeviceModel;
  std::uint64_t DeviceCapacityBytes = 0;
};

// The steps of Init as it reports them, and their words in the setup log.
enum class Stage { Identifying, Mounting, Partitioning, Formatting, Initializing };
inline constexpr core::Names<Stage> kStageNames[] = {
    {Stage::Identifying, "identifying"}, {Stage::Mounting, "mounting"},         {Stage::Partitioning, "partitioning"},
    {Stage::Formatting, "formatting"},   {Stage::Initializing, "initializing"},
};

// Called on Init's own thread with a stage and a message.
using Progress = std::function<void(Stage stage, std::string_view message)>;

// Brings the persistent partition up at paths.persistentMount. On failure
// the Result has Degraded and DegradedReason set and the error is the
// underlying one (or a short fixed one); nothing done before is undone.
std::pair<Result, core::Result<void>> Init(cmdrunner::Runner& runner, const core::HostPaths& paths,
                                           const Progress& progress = {});

struct Usage {
  std::uint64_t FreeBytes = 0;      // available to unprivileged users
  std::uint64_t CapacityBytes = 0;  // total
};
// The usage of the filesystem holding path. Error: "statfs %s: %w".
core::Result<Usage> DiskUsage(const std::string& path);

// Creates the state tree under mountPoint with its exact modes, then writes
// the version marker. Errors: "create %s: %w", "set permissions on %s: %w",
// "write version marker: %w".
core::Result<void> InitLayout(const std::string& mountPoint);
// Whether the version marker exists.
bool IsInitialized(const std::string& mountPoint);
// Puts the modes of the tree's existing directories back; creates nothing.
// Error: "set permissions on %s: %w".
core::Result<void> FixupPermissions(const std::string& mountPoint);

// Where the node of a device named "/dev/..." is found: under paths.dev
// (the same path in production; a stand-in directory in tests).
std::string deviceNode(const core::HostPaths& paths, const std::string& device);

// A byte count as the console writes it (256 MiB is "256.0 MiB"): core::formatBytes.
std::string formatBytes(std::uint64_t bytes);

}  // namespace veskarine::vesstate
