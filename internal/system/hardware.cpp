#include "internal/system/hardware.hpp"

#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "internal/core/mutex.hpp"
#include "internal/core/text.hpp"

namespace veskarine::system {
namespace {

#if defined(__x86_64__)
constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#elif defined(__i386__)
constexpr const char* kArchitecture = "386";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArchitecture = "riscv64";
#else
#error "unsupported architecture"
#endif

// Drops the reason for a failure, since the callers here only choose between the content and a
// fallback.
std::optional<std::string> readFile(const std::string& path) {
  auto data = core::readFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Calls fn with each line (without "\n" or a trailing "\r") until it
// returns true.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest, so an unterminated last line is
    // still delivered. Text ending in a newline gives no extra empty line: "a\r\nb\n" yields "a"
    // and "b".
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
  }
}

// An unsigned decimal number, digits only.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check refuses trailing characters such as "12kB", and a value beyond 64 bits fails
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole text must be a number. from_chars also takes "inf" and "nan", so callers have to deal
// with both.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes "-" but not "+"; a sign may appear only once.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int countAffinityCPUs() {
  // A kernel built for more CPUs than the set can hold answers EINVAL, so the set doubles from
  // CPU_SETSIZE up to 4194304 bits. The result counts the CPUs this process may run on, which can
  // be fewer than the machine has; when nothing works it is 1.
  for (int n = CPU_SETSIZE; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    // Kept before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  return 1;
}

// Taken while the process starts, before anything could change the mask.
const int kCPUsAtStart = countAffinityCPUs();

}  // namespace

int cpusAtStart() {
  return kCPUsAtStart;
}

// A file holding only white space counts as missing and gives the fallback too.
std::string readTrimmedOr(const std::string& path, const std::string& fallback) {
  auto data = readFile(path);
  if (!data) return fallback;
  std::string_view trimmed = core::trimSpace(*data);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

std::string cpuModelFromProcCPUInfo(const std::string& path) {
  auto data = readFile(path);
  if (!data) return "unknown";
  std::optional<std::string> model;
  eachLine(*data, [&model](std::string_view line) {
    const std::size_t colon = line.find(':');
    // Returning false moves on to the next line. The first line that fits ends the search, so a
    // machine with several processors reports the first one's model.
    if (!line.starts_with("model name") || colon == std::string_view::npos) return false;
    model = std::string(core::trimSpace(line.substr(colon + 1)));
    return true;
  });
  return model.value_or("unknown");
}

std::uint64_t memTotalFromProcMeminfo(const std::string& path) {
  auto data = readFile(path);
  if (!data) return 0;
  std::uint64_t total = 0;
  eachLine(*data, [&total](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return false;
    // "MemTotal: 16384 kB" splits into three fields, and the second gives 16384 * 1024 = 16777216
    // bytes. A malformed line is skipped, which leaves the total at 0.
    const auto f = core::fields(line);
    if (f.size() < 2) return false;
    const auto kib = parseDecimal(f[1]);
    if (!kib) return false;
    total = *kib * 1024;
    return true;
  });
  return total;
}

HardwareInfo DetectHardware(const core::HostPaths& paths) {
  const std::string dmi = paths.sys + "/class/dmi/id/";
  HardwareInfo info;
  info.CPUModel = cpuModelFromProcCPUInfo(paths.proc + "/cpuinfo");
  info.CPUCores = cpusAtStart();
  info.TotalMemoryBytes = memTotalFromProcMeminfo(paths.proc + "/meminfo");
  info.Architecture = kArchitecture;
  info.KernelVersion = readTrimmedOr(paths.proc + "/sys/kernel/osrelease", "unknown");
  info.Manufacturer = readTrimmedOr(dmi + "sys_vendor", "unknown");
  info.ProductName = readTrimmedOr(dmi + "product_name", "unknown");
  // The kernel normally lets only root read the serial number, so an unprivileged process gets
  // "unknown" here.
  info.ProductSerial = readTrimmedOr(dmi + "product_serial", "unknown");
  return info;
}

namespace {

// The first field of <proc>/uptime; 0 when unknown.
double uptimeField(const core::HostPaths& paths) {
  const std::string text = readTrimmedOr(paths.proc + "/uptime", "0");
  const auto f = core::fields(text);
  if (f.empty()) return 0;
  const auto seconds = parseFloat(f[0]);
  // Written as a negated >= so that NaN, for which every ordering comparison is false, is refused
  // along with negative values.
  if (!seconds || !(*seconds >= 0)) return 0;
  return *seconds;
}

std::uint64_t wholeSeconds(double seconds) {
  // The bound is 2^64. Converting a double that large, or infinity, to a 64-bit integer is
  // undefined, so it saturates first. Smaller values are cut: 12.99 gives 12.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

std::int64_t bootClockNs() {
  // CLOCK_BOOTTIME keeps counting during suspend, as /proc/uptime does, so a cached second also
  // expires after the machine has slept.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::uint64_t UptimeSeconds(const core::HostPaths& paths) {
  return wholeSeconds(uptimeField(paths));
}

std::uint64_t UptimeCache::seconds(const core::HostPaths& paths) {
  core::MutexLock lock(mu_);
  const std::int64_t now = bootClockNs();
  if (validUntilNs_ != 0 && now < validUntilNs_) return value_;
  const double up = uptimeField(paths);
  value_ = wholeSeconds(up);
  // The file shows hundredths, cut rather than rounded, so the true uptime
  // may be up to 0.01 s ahead of it; keep a margin beyond that.
  constexpr double kMargin = 0.02;
  double left = 0;
  if (up < 9.0e15) left = static_cast<double>(value_) + 1 - up - kMargin;
  validUntilNs_ = left > 0 ? now + static_cast<std::int64_t>(left * 1e9) : 0;
  return value_;
}

core::json::Value HardwareInfo::toJSON() const {
  core::json::Object o;
  o["cpu_model"] = CPUModel;
  o["cpu_cores"] = CPUCores;
  o["total_memory_bytes"] = TotalMemoryBytes;
  o["architecture"] = Architecture;
  o["kernel_version"] = KernelVersion;
  o["manufacturer"] = Manufacturer;
  o["product_name"] = ProductName;
  o["product_serial"] = ProductSerial;
  return o;
}

}  // namespace veskarine::system
