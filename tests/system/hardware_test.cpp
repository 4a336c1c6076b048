/*
 * Tests how hardware facts and uptime are read from the kernel's proc and sys files. Most tests
 * build a small tree in a temporary directory, point the host paths at it and compare the parsed
 * values, including the fallbacks for missing or malformed files. The last two run against the
 * real system: one compares the cached uptime with fresh reads, the other narrows the CPU mask to
 * show that the reported count stays fixed.
 */
#include "internal/system/hardware.hpp"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
namespace core = veskarine::core;
using namespace veskarine::system;

namespace {

// A fixture tree with proc/ and sys/ roots.
class HostTree : public ::testing::Test {
 protected:
  // Both roots exist but are empty, so a test that puts no files sees a host whose sources are all
  // missing.
  void SetUp() override {
    paths_.proc = root_ + "/proc";
    paths_.sys = root_ + "/sys";
    fs::create_directories(paths_.proc);
    fs::create_directories(paths_.sys);
  }

  // Writes a file below the tree root, creating its directories.
  std::string put(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Replaces earlier content, which lets a table reuse one file name. The temporary stream
    // closes here, so the caller can read the file at once.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Must stay before root_, which is initialized from it. The directory has to outlive the paths
  // that point into it.
  veskarine::testutil::TempDir tmp_{"system-test"};
  const std::string root_ = tmp_.path();
  core::HostPaths paths_;
};

// The second processor has another model name, so a parser that takes the last match gives a
// visibly wrong answer.
const char kCPUInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 154\n"
    "model name\t: 12th Gen Intel(R) Core(TM) i5-1235U\n"
    "stepping\t: 4\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: second entry is not used\n";

const char kMeminfo[] =
    "MemTotal:       16084468 kB\n"
    "MemFree:         9581492 kB\n"
    "MemAvailable:   13313648 kB\n";

TEST_F(HostTree, DetectsFromKernelFiles) {
  put("proc/cpuinfo", kCPUInfo);
  put("proc/meminfo", kMeminfo);
  put("proc/sys/kernel/osrelease", "6.1.0-28-amd64\n");
  put("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  put("sys/class/dmi/id/product_name", "  21AH00BXGE \n");
  put("sys/class/dmi/id/product_serial", "PF3ABCDE\n");

  const HardwareInfo info = DetectHardware(paths_);
  EXPECT_EQ(info.CPUModel, "12th Gen Intel(R) Core(TM) i5-1235U");
  // The count comes from the process, not from the fixture, which lists two processors whatever
  // the test machine has.
  EXPECT_EQ(info.CPUCores, cpusAtStart());
  // The file gives kB in units of 1024 bytes: 16084468 * 1024 = 16470495232, the number in the
  // JSON below.
  EXPECT_EQ(info.TotalMemoryBytes, 16084468ull * 1024);
  EXPECT_EQ(info.Architecture, "amd64");
  EXPECT_EQ(info.KernelVersion, "6.1.0-28-amd64");
  EXPECT_EQ(info.Manufacturer, "LENOVO");
  EXPECT_EQ(info.ProductName, "21AH00BXGE");
  EXPECT_EQ(info.ProductSerial, "PF3ABCDE");

  HardwareInfo fixed = info;
  // The core count differs between machines, so it is set to a fixed value before the exact text
  // is compared.
  fixed.CPUCores = 4;
  EXPECT_EQ(core::json::encode(fixed.toJSON()),
            "{\"cpu_model\":\"12th Gen Intel(R) Core(TM) i5-1235U\",\"cpu_cores\":4,"
            "\"total_memory_bytes\":16470495232,\"architecture\":\"amd64\","
            "\"kernel_version\":\"6.1.0-28-amd64\",\"manufacturer\":\"LENOVO\","
            "\"product_name\":\"21AH00BXGE\",\"product_serial\":\"PF3ABCDE\"}");
}

// A missing source is not an error: texts become "unknown" and numbers 0. The core count and
// architecture do not depend on the tree, so they keep real values.
TEST_F(HostTree, MissingSourcesGiveFallbacks) {
  const HardwareInfo info = DetectHardware(paths_);
  EXPECT_EQ(info.CPUModel, "unknown");
  EXPECT_GE(info.CPUCores, 1);
  EXPECT_EQ(info.TotalMemoryBytes, 0u);
  EXPECT_EQ(info.Architecture, "amd64");
  EXPECT_EQ(info.KernelVersion, "unknown");
  EXPECT_EQ(info.Manufacturer, "unknown");
  EXPECT_EQ(info.ProductName, "unknown");
  EXPECT_EQ(info.ProductSerial, "unknown");
  EXPECT_EQ(UptimeSeconds(paths_), 0u);
}

TEST_F(HostTree, ReadTrimmedOr) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"  value with inner  blanks \n", "value with inner  blanks"},
      {" \t\n \r\n", "fallback"},
      {"", "fallback"},
      {"x", "x"},
  };
  for (const Case& c : cases) {
    // Outer blanks are removed and inner ones kept. Content with nothing left after trimming
    // counts as missing.
    EXPECT_EQ(readTrimmedOr(put("f", c.content), "fallback"), c.want) << '"' << c.content << '"';
  }
  EXPECT_EQ(readTrimmedOr(root_ + "/missing", "fallback"), "fallback");
  EXPECT_EQ(readTrimmedOr(paths_.proc, "fallback"), "fallback");  // a directory cannot be read
}

// The first matching line decides even when its value is empty, so that row expects "" and not
// "unknown" or the later name. An indented line does not match.
TEST_F(HostTree, CPUModel) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {kCPUInfo, "12th Gen Intel(R) Core(TM) i5-1235U"},
      {"processor\t: 0\nvendor_id\t: GenuineIntel\n", "unknown"},
      // The first line with the prefix and a colon counts, and only the
      // first colon splits.
      {"model name without colon\nmodel name\t: A: B \n", "A: B"},
      {"model name\t:\nmodel name\t: later\n", ""},
      {"  model name\t: indented\n", "unknown"},
      {"model name\t: crlf line\r\n", "crlf line"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpuModelFromProcCPUInfo(put("cpuinfo", c.content)), c.want) << c.content;
  }
  EXPECT_EQ(cpuModelFromProcCPUInfo(root_ + "/missing"), "unknown");
}

// Only plain decimal digits count: signs and 0x10 are passed over. 18446744073709551616 is 2^64,
// one more than 64 bits can hold, so the line is skipped and the next gives 7 * 1024 = 7168.
TEST_F(HostTree, MemTotal) {
  struct Case {
    const char* content;
    std::uint64_t want;
  };
  const Case cases[] = {
      {kMeminfo, 16084468ull * 1024},
      {"MemTotal: 1 kB\n", 1024},
      // Lines that do not give a number are skipped; the search goes on.
      {"MemTotal:       abc kB\nMemTotal:       2048 kB\n", 2048ull * 1024},
      {"MemTotal:\nMemTotal: 3 kB\n", 3072},
      {"MemTotal: -5 kB\nMemTotal: +5 kB\nMemTotal: 0x10 kB\n", 0},
      {"MemTotal: 18446744073709551616 kB\nMemTotal: 7 kB\n", 7168},
      {"MemFree: 100 kB\n", 0},
      {" MemTotal: 100 kB\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memTotalFromProcMeminfo(put("meminfo", c.content)), c.want) << c.content;
  }
  EXPECT_EQ(memTotalFromProcMeminfo(root_ + "/missing"), 0u);
}

// The first field is read as a decimal number and its fraction dropped, so 123.9 gives 123 and 1e3
// gives 1000. Unlike MemTotal, a leading plus is accepted. Negative values, nan and trailing
// letters give 0.
TEST_F(HostTree, Uptime) {
  struct Case {
    const char* content;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"123.9 456.70\n", 123}, {"5\n", 5},      {"0.99 1\n", 0},  {"1e3 0\n", 1000}, {"  \n", 0},
      {"abc 123\n", 0},        {"-3.5 1\n", 0}, {"12.5x 1\n", 0}, {"+7.2\n", 7},     {"nan 1\n", 0},
  };
  for (const Case& c : cases) {
    put("proc/uptime", c.content);
    EXPECT_EQ(UptimeSeconds(paths_), c.want) << c.content;
  }
}

// The cache answers what the file says; a changed file is seen within
// about a second (at the latest when the cached whole second would end).
TEST_F(HostTree, UptimeCacheFollowsTheFile) {
  put("proc/uptime", "41.99 0\n");
  UptimeCache cache;
  EXPECT_EQ(cache.seconds(paths_), 41u);
  put("proc/uptime", "77.00 0\n");
  std::uint64_t seen = cache.seconds(paths_);
  // Polls for up to 300 * 10 ms, about three seconds, which leaves room for a slow machine beyond
  // the expected second. It stops as soon as the new value shows.
  for (int i = 0; i < 300 && seen != 77; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = cache.seconds(paths_);
  }
  EXPECT_EQ(seen, 77u);
}

// Against the kernel's own file the cached answer never differs from a
// fresh read by more than the second that may pass between the two.
TEST(UptimeCache, MatchesProc) {
  core::HostPaths host;
  UptimeCache cache;
  // 200 rounds of at least 7 ms take 1.4 seconds or more, so the loop crosses a whole second and
  // tests the cache at the change. The fresh reads before and after bracket the cached one.
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t before = UptimeSeconds(host);
    const std::uint64_t cached = cache.seconds(host);
    const std::uint64_t after = UptimeSeconds(host);
    EXPECT_LE(before, cached);
    EXPECT_LE(cached, after);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
}

TEST(CPUCores, CountedAtStart) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const int atStart = cpusAtStart();
  EXPECT_EQ(atStart, CPU_COUNT(&before));
  // With one CPU the narrowed mask would equal the old one and the test would prove nothing.
  if (atStart < 2) GTEST_SKIP() << "needs two CPUs to narrow the mask";

  // Narrowing the mask later does not change the reported count.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Takes the first CPU the process may already use, since asking for one outside its allowed
    // set can be refused.
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int later = DetectHardware(core::HostPaths{}).CPUCores;
  // The mask is restored before the result is compared, so a failed comparison does not leave
  // later tests on one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(later, atStart);
}

}  // namespace
