// Control groups are plain directories and text files under the cgroup
// root. Every minion's group hangs below one parent, "veskarine", whose
// subtree_control (after the root's) hands the memory and pids controllers
// down to it; the
// group's memory.max and pids.max are its limits.
#include "internal/minion/cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/dirs.hpp"

namespace veskarine::minion {
namespace {

constexpr const char* kParentName = "veskarine";
constexpr const char* kPidsMax = "256";

// The whole of data into the file, as one write: the kernel reads a
// control file's value from a single write. A missing file is created
// 0644 (cgroupfs has it already).
core::Result<void> writeControl(const std::string& path, std::string_view data) {
  core::Fd fd(core::retryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
  if (fd.get() < 0) return core::pathError("open", path, errno);
  // Not writeAll: a short write is not continued, since the rest alone
  // would be taken for a value of its own.
  const ssize_t n = core::retryEintr([&] { return ::write(fd.get(), data.data(), data.size()); });
  const int err = n < 0 ? errno : n != static_cast<ssize_t>(data.size()) ? EIO : 0;
  // A close interrupted by a signal has still closed the file (Linux).
  if (const int closeErr = fd.close(); closeErr != 0 && err == 0 && closeErr != EINTR) {
    return core::pathError("close", path, closeErr);
  }
  if (err != 0) return core::pathError("write", path, err);
  return core::ok();
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

bool CgroupsAvailable(const std::string& cgroupRoot) {
  auto text = core::readFile(core::joinPath(cgroupRoot, "cgroup.controllers"));
  if (!text.ok()) return false;
  return text->find("memory") != std::string::npos && text->find("pids") != std::string::npos;
}

core::Result<Cgroup> NewCgroup(const std::string& cgroupRoot, const std::string& name, std::int64_t limitBytes) {
  // A group can hand down only the controllers its own parent handed to
  // it (the kernel answers ENOENT for the others): enable them at the root
  // first, then in the parent of the minions' groups.
  const std::string parent = core::joinPath(cgroupRoot, kParentName);
  if (auto r = writeControl(core::joinPath(cgroupRoot, "cgroup.subtree_control"), "+memory +pids"); !r.ok()) {
    return core::wrap("delegate cgroup controllers", r.error());
  }
  if (auto r = fsutil::MkdirAll(parent, 0755); !r.ok()) return core::wrap("create cgroup parent", r.error());
  if (auto r = writeControl(core::joinPath(parent, "cgroup.subtree_control"), "+memory +pids"); !r.ok()) {
    return core::wrap("delegate cgroup controllers", r.error());
  }
  Cgroup group;
  group.Path = core::joinPath(parent, name);
  if (auto r = fsutil::MkdirAll(group.Path, 0755); !r.ok()) return core::wrap("create cgroup", r.error());
  if (auto r = writeControl(core::joinPath(group.Path, "memory.max"), std::to_string(limitBytes)); !r.ok()) {
    return core::wrap("set memory.max", r.error());
  }
  if (auto r = writeControl(core::joinPath(group.Path, "pids.max"), kPidsMax); !r.ok()) {
    return core::wrap("set pids.max", r.error());
  }
  return group;
}

core::Result<void> Cgroup::AddProcess(pid_t pid) const {
  return writeControl(core::joinPath(Path, "cgroup.procs"), std::to_string(pid));
}

core::Result<void> Cgroup::Remove() const {
  if (::rmdir(Path.c_str()) == 0 || errno == ENOENT) return core::ok();
  return core::pathError("remove", Path, errno);
}

bool Cgroup::MemoryCurrentBytes(std::int64_t& bytes) const {
  bytes = 0;
  auto text = core::readFile(core::joinPath(Path, "memory.current"));
  std::int64_t value = 0;
  if (!text.ok() || !parseInt64(core::trimSpace(*text), value)) return false;
  bytes = value;
  return true;
}

bool Cgroup::OOMKilled() const {
  auto text = core::readFile(core::joinPath(Path, "memory.events"));
  if (!text.ok()) return false;
  for (std::string_view line : core::split(*text, "\n")) {
    auto f = core::fields(line);
    if (f.size() != 2 || f[0] != "oom_kill") continue;
    std::int64_t count = 0;
    return parseInt64(f[1], count) && count > 0;
  }
  return false;
}

}  // namespace veskarine::minion
