// Reading partition tables (parted, sysfs, isosize), waiting for device
// nodes, repairing a misplaced GPT backup header, and mounting a partition
// through a loop device over its byte range of the whole disk.
//
// parted's machine output is read from the runner's combined output, so
// the diagnostics parted writes to standard error before the table (a GPT
// that does not span the whole disk, a corrupt backup table: exactly the
// state of a freshly written stick) arrive ahead of the unit line. The
// reader therefore starts at the unit line rather than at the first line.
#include "internal/vesstate/partitions.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::vesstate {
namespace {

constexpr std::uint64_t kSysfsUnit = 512;  // sysfs start/size count 512-byte units

// Strict unsigned decimal: digits only, no sign, no overflow.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// White space around the line and one trailing ";" removed.
std::string_view machineLine(std::string_view line) {
  line = core::trimSpace(line);
  if (!line.empty() && line.back() == ';') line.remove_suffix(1);
  return line;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The last element of a path: "/dev/sda" and "sda" both give "sda".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> readSysfsNumber(const std::string& file) {
  auto text = core::readFile(file);
  if (!text.ok()) return std::nullopt;
  return parseUnsigned(core::trimSpace(*text));
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

core::Result<std::uint64_t> parseByteField(std::string_view field) {
  std::string_view digits = core::trimSpace(field);
  if (!digits.empty() && digits.back() == 'B') digits.remove_suffix(1);
  auto v = parseUnsigned(digits);
  if (!v) return core::errorf("invalid byte count {}", core::quote(field));
  return *v;
}

core::Result<Disk> ParsePartedMachine(std::string_view out) {
  auto lines = core::split(core::trimSpace(out), "\n");
  // Whatever parted wrote before its unit line is a diagnostic, not table.
  std::size_t unit = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (core::trimSpace(lines[i]) == "BYT;") {
      unit = i;
      break;
    }
  }
  if (lines.size() - unit < 2) return core::errorf("unexpected parted output: {}", core::quote(out));

  std::string_view diskLine = machineLine(lines[unit + 1]);
  auto disk = core::split(diskLine, ":");
  if (disk.size() < 2) return core::errorf("unexpected parted disk summary line: {}", core::quote(diskLine));
  Disk result;
  result.Device = std::string(disk[0]);
  auto size = parseByteField(disk[1]);
  if (!size.ok()) return core::wrap("parse disk size", size.error());
  result.SizeBytes = *size;

  for (std::size_t i = unit + 2; i < lines.size(); ++i) {
    std::string_view line = machineLine(lines[i]);
    if (line.empty()) continue;
    auto f = core::split(line, ":");
    if (f.size() < 6) continue;
    auto number = parseInt(f[0]);
    auto start = parseByteField(f[1]);
    auto end = parseByteField(f[2]);
    auto bytes = parseByteField(f[3]);
    if (!number || !start.ok() || !end.ok() || !bytes.ok()) continue;
    Partition p;
    p.Number = *number;
    p.StartBytes = *start;
    p.EndBytes = *end;
    p.SizeBytes = *bytes;
    p.FileSystem = std::string(f[4]);
    p.Name = std::string(f[5]);
    if (f.size() > 6) p.Flags = std::string(f[6]);
    result.Partitions.push_back(std::move(p));
  }
  return result;
}

core::Result<std::vector<sysfsExtent>> readSysfsPartitions(const core::HostPaths& paths, std::string_view disk) {
  const std::string name(baseName(disk));
  const std::string dir = paths.sys + "/class/block/" + name;

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return core::wrap("read " + dir, core::lastErrno());
  std::vector<std::string> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view entry = e->d_name;
    if (entry.size() > name.size() && entry.starts_with(name)) entries.emplace_back(entry);
    errno = 0;
  }
  if (errno != 0) return core::wrap("read " + dir, core::lastErrno());
  std::sort(entries.begin(), entries.end());

  std::vector<sysfsExtent> extents;
  for (const auto& entry : entries) {
    auto start = readSysfsNumber(dir + "/" + entry + "/start");
    auto size = readSysfsNumber(dir + "/" + entry + "/size");
    if (!start || !size) continue;
    // Counts that cannot be bytes are not a partition the kernel could hold.
    constexpr std::uint64_t kMaxUnits = std::numeric_limits<std::uint64_t>::max() / kSysfsUnit;
    if (*start > kMaxUnits || *size > kMaxUnits - *start) continue;
    extents.push_back({entry, *start * kSysfsUnit, (*start + *size) * kSysfsUnit});
  }
  return extents;
}

std::optional<std::uint64_t> isoFilesystemEndBytes(cmdrunner::Runner& runner, const std::string& disk) {
  auto out = runner.Output("isosize", {disk});
  if (!out.ok()) return std::nullopt;
  return parseUnsigned(core::trimSpace(*out));
}

core::Result<sysfsExtent> diffNewPartition(const std::vector<sysfsExtent>& before,
                                           const std::vector<sysfsExtent>& after) {
  std::set<std::string_view> known;
  for (const auto& e : before) known.insert(e.Name);
  std::vector<const sysfsExtent*> added;
  for (const auto& e : after) {
    if (!known.contains(e.Name)) added.push_back(&e);
  }
  if (added.size() != 1) {
    return core::errorf("expected exactly one new partition after creation, found {}", added.size());
  }
  return *added.front();
}

core::Result<void> waitForDevice(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pathExists(path)) return core::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::errorf("device node {} did not appear", path);
}

core::Result<std::string> mountPartition(cmdrunner::Runner& runner, const core::HostPaths& paths,
                                         const std::string& partitionPath, const std::string& mountPoint) {
  auto parts = discovery::ListPartitions(runner);
  if (!parts.ok()) return core::wrap("list partitions", parts.error());
  std::string parent;
  for (const auto& p : *parts) {
    if (p.Device == partitionPath) {
      parent = p.Parent;
      break;
    }
  }
  if (parent.empty()) return core::errorf("could not resolve parent disk of {}", partitionPath);

  auto extents = readSysfsPartitions(paths, parent);
  if (!extents.ok()) return core::wrapf(extents.error(), "read partitions of {}", parent);
  std::string_view kernelName = partitionPath;
  if (kernelName.starts_with("/dev/")) kernelName.remove_prefix(5);
  auto it = std::find_if(extents->begin(), extents->end(), [&](const sysfsExtent& e) { return e.Name == kernelName; });
  if (it == extents->end()) {
    return core::errorf("{} not found in sysfs partition list of {}", partitionPath, parent);
  }

  auto mapped = runner.Output("losetup", {"-f", "--show", "--offset", std::to_string(it->StartBytes), "--sizelimit",
                                          std::to_string(it->EndBytes - it->StartBytes), parent});
  if (!mapped.ok()) return core::wrap("map partition via loop device", mapped.error());
  std::string loop(core::trimSpace(*mapped));
  if (auto ready = waitForDevice(deviceNode(paths, loop)); !ready.ok()) {
    return core::wrap("loop device never appeared", ready.error());
  }

  if (auto mounted = runner.Run("mount", {loop, mountPoint}); !mounted.ok()) return mounted.error();
  return loop;
}

core::Result<void> repairBackupHeaderIfNeeded(cmdrunner::Runner& runner, const std::string& disk) {
  auto verified = runner.Output("sgdisk", {"-v", disk});
  std::string text;
  if (verified.ok()) {
    text = core::toLower(*verified);
  } else {
    // A failed command's output is part of its error text.
    text = core::toLower(verified.error().message());
    if (contains(text, "not a gpt disk") || contains(text, "gpt fdisk is not able") || contains(text, "mbr")) {
      return core::ok();
    }
  }
  const bool backupReported =
      contains(text, "backup") && (contains(text, "not") || contains(text, "invalid") || contains(text, "mismatch"));
  // sgdisk calls the backup header the secondary one when it reports it
  // away from the end of the disk (an image written to a larger stick), and
  // still exits 0.
  const bool secondaryMisplaced = contains(text, "secondary header") && contains(text, "end of the disk");
  if (backupReported || secondaryMisplaced) return runner.Run("sgdisk", {"-e", disk});
  return core::ok();
}

}  // namespace veskarine::vesstate
