// Audit records per second with 16 concurrent writers: through the Log
// (group commit: one flush per group of queued records) against the naive
// design of one open, write, fsync and close per record, measured in the
// same run on the same file system.
//
//   bench_audit_bench [seconds per run, default 3] [directory, default $TMPDIR or /tmp]
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/file.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/fd.hpp"

namespace audit = veskarine::audit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// main hands one closure at a time to run(): naiveAppend on a single thread, naiveAppend on
// kWriters threads, then log->Record on kWriters threads. Each closure builds its record with
// sample() inside the timed loop, so that cost is part of all three figures. The files live in a
// fresh temporary directory that is deleted after the last run.
constexpr int kWriters = 16;

// sample(3, 7) yields the detail "GET /services/dep-3/index.html 7", so records differ by writer
// and by count.
audit::Record sample(int writer, long n) {
  return audit::Record{.Time = {},
                       .Actor = "gateway",
                       .Action = "gateway.request",
                       .Detail = "GET /services/dep-" + std::to_string(writer) + "/index.html " + std::to_string(n),
                       .DeployID = "dep-" + std::to_string(writer),
                       .PackageID = "",
                       .Successful = true};
}

// Runs `writers` threads calling one(writer, n) until `seconds` have
// passed; returns records per second.
template <class F>
double run(int writers, double seconds, F one) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  threads.reserve(writers);
  auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    // w is copied because the loop changes it while threads start; the references stay valid
    // because run() joins every thread before returning.
    threads.emplace_back([&, w] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) one(w, n++);
      // Added once per thread, which keeps contention on the shared counter out of the measured
      // loop.
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // The joins must come before total is read, and the clock stops after them, so calls still in
  // progress at the stop count in both records and time.
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

void naiveAppend(const std::string& path, const audit::Record& rec) {
  auto line = audit::encodeLine(rec);
  if (!line) return;
  // Each call has its own descriptor, so O_APPEND is what makes concurrent writers add to the end
  // instead of overwriting from offset 0.
  const veskarine::core::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  if (::write(fd.get(), line->data(), line->size()) == static_cast<ssize_t>(line->size())) ::fsync(fd.get());
}

std::string fsName(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "unknown";
  switch (st.f_type) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs (flushes cost nothing here)";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "f_type 0x%lx", static_cast<unsigned long>(st.f_type));
      return buf;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // atof returns 0 for text that is not a number, so "abc" also ends up as 3.0.
  if (seconds <= 0) seconds = 3.0;
  const char* base = argc > 2 ? argv[2] : std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/audit-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::printf("directory %s on %s, %d writers, %.1f s per run\n", dir.c_str(), fsName(dir).c_str(), kWriters, seconds);

  const std::string naivePath = dir + "/naive.json";
  double single = run(1, seconds, [&](int w, long n) { naiveAppend(naivePath, sample(w, n)); });
  // With one writer the inverse rate is the time per record: 250 records/s prints 4.000 ms.
  std::printf("naive, 1 writer:     %9.0f records/s (%.3f ms per record)\n", single, 1000.0 / single);
  // The next run starts on a new, empty file.
  fs::remove(naivePath);
  double naive = run(kWriters, seconds, [&](int w, long n) { naiveAppend(naivePath, sample(w, n)); });
  std::printf("naive, %d writers:   %9.0f records/s\n", kWriters, naive);

  auto [log, err] = audit::LoadPersistent(500, dir + "/audit.json");
  if (err) {
    std::fprintf(stderr, "load: %s\n", err->message().c_str());
    return 1;
  }
  double grouped = run(kWriters, seconds, [&](int w, long n) { log->Record(sample(w, n)); });
  std::printf("audit.Log, %d writers: %9.0f records/s\n", kWriters, grouped);
  std::printf("ratio Log / naive (%d writers): %.1fx\n", kWriters, grouped / naive);

  // The log is let go before the directory holding its file is deleted.
  log.reset();
  fs::remove_all(dir);
  return 0;
}
