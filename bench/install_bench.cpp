// Package installation against the plain tools, measured in the same run on
// the same file system. bench/install/run prepares the archives and calls:
//
//   bench_install_bench package --archive PKG --digest HEX --signature HEX
//                               --pubkey HEX --id ID --work DIR [--runs N]
//     ours: the archive read from a descriptor into the store's staging
//     file (hashed on the way), then verified, signature-checked,
//     extracted with every file flushed and moved into place;
//     peer: openssl dgst -sha256 PKG && tar -xzf PKG -C DEST && sync -f DEST
//
//   bench_install_bench extract --archive A --work DIR --entries N [--runs N]
//     ours: extract::ExtractTarGzFile into a fresh directory (entry limit N);
//     peer: tar -xzf A -C DEST && sync -f DEST
//
//   bench_install_bench tree --dir DIR --dirs D --files F --size BYTES
//     writes D directories of F files of BYTES random bytes each under DIR,
//     the tree the extraction archive is made from.
//
// Every run installs into a fresh directory under DIR; a package run
// removes it afterwards (untimed, followed by a sync so its write-back does
// not fall into the next measurement), the many-entry trees stay until the
// end (see benchExtract). The first run warms the page cache and is
// shown but left out of the summary, which takes the median of the rest.
// The last line ("result ...") is for scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/extract.hpp"
#include "internal/extract/transfer.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/manifest.hpp"
#include "internal/minion/trustedkeys.hpp"

namespace core = veskarine::core;
namespace extract = veskarine::extract;
namespace minion = veskarine::minion;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_install_bench: %s\n", what.c_str());
  std::exit(1);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Single-quotes s for /bin/sh.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs command with /bin/sh (output discarded) and returns the wall time;
// a failing command ends the benchmark.
double timeShell(const std::string& command) {
  const std::string quiet = "exec >/dev/null; " + command;
  auto start = Clock::now();
  const int status = std::system(quiet.c_str());
  const double t = since(start);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("peer command failed: " + command);
  return t;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) die("remove " + path + ": " + ec.message());
  ::sync();
}

void makeDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) die("create " + path + ": " + ec.message());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Args {
  std::string mode;
  std::map<std::string, std::string> opts;
  int runs = 3;

  const std::string& need(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end()) die("missing --" + name);
    return it->second;
  }
};

Args parse(int argc, char** argv) {
  if (argc < 2) die("usage: bench_install_bench package|extract|tree [--NAME VALUE]... (see the comment at the top)");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) die("bad argument " + std::string(name));
    a.opts[std::string(name.substr(2))] = argv[i + 1];
  }
  if (a.opts.contains("runs")) a.runs = std::atoi(a.opts["runs"].c_str());
  if (a.mode != "tree" && a.runs < 2) die("--runs must be at least 2 (the first run is a warm-up)");
  return a;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat " + path + ": " + std::strerror(errno));
  return st.st_size;
}

// One measured pair per run; parts splits ours into its steps.
struct Run {
  double ours = 0, peer = 0;
  std::vector<std::pair<std::string, double>> parts;
};

void report(const std::string& what, const std::string& peerName, const std::vector<Run>& runs, double target) {
  std::printf("\n%s\n", what.c_str());
  std::printf("  %-4s %10s %10s %7s", "run", "ours s", "peer s", "ratio");
  for (const auto& [name, t] : runs.front().parts) std::printf(" %14s", (name + " s").c_str());
  std::printf("\n");
  std::vector<double> ours, peer;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    std::printf("  %-4zu %10.3f %10.3f %7.2f", i + 1, r.ours, r.peer, r.ours / r.peer);
    for (const auto& [name, t] : r.parts) std::printf(" %14.3f", t);
    std::printf("%s\n", i == 0 ? "   (warm-up, not counted)" : "");
    if (i > 0) {
      ours.push_back(r.ours);
      peer.push_back(r.peer);
    }
  }
  const double o = median(ours), p = median(peer);
  std::printf("  median of runs 2-%zu: ours %.3f s, %s %.3f s, ratio %.2f (target <= %.1f): %s\n", runs.size(), o,
              peerName.c_str(), p, o / p, target, o / p <= target ? "met" : "MISSED");
  std::printf("result ours_s=%.3f peer_s=%.3f ratio=%.2f target=%.1f\n", o, p, o / p, target);
}

int benchPackage(const Args& a) {
  const std::string& archive = a.need("archive");
  const std::string& digest = a.need("digest");
  const std::string& signature = a.need("signature");
  const std::string& id = a.need("id");
  const std::string& work = a.need("work");
  auto keyBytes = core::hexDecode(a.need("pubkey"));
  if (!keyBytes || keyBytes->size() != 32) die("--pubkey must be 64 hex digits");
  minion::PublicKey key{};
  std::memcpy(key.data(), keyBytes->data(), key.size());
  const std::int64_t size = fileSize(archive);

  std::vector<Run> runs;
  for (int i = 0; i < a.runs; ++i) {
    Run r;
    // Ours: a fresh store per run, its layout made before the clock starts.
    const std::string root = work + "/store-" + std::to_string(i);
    minion::Store store(root, minion::DefaultPolicy(), {key});
    if (auto e = store.EnsureLayout(); !e) die("store layout: " + e.error().message());
    ::sync();

    core::Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) die("open " + archive + ": " + std::strerror(errno));
    const extract::Reader body = [fd](char* buf, std::size_t n) -> core::Result<std::size_t> {
      const ssize_t got = core::readSome(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      return core::Error::fromErrno(errno);
    };
    auto start = Clock::now();
    auto staged = store.ReceivePackage(body, size, digest);
    if (!staged) die("receive package: " + staged.error().message());
    const double received = since(start);
    auto installed = store.VerifyAndInstallPackage(staged->path, digest, id, signature, {});
    staged->cleanup();
    r.ours = since(start);
    file.reset();
    if (!installed) die("install package: " + installed.error().message());
    r.parts = {{"receive", received}, {"verify+extract", r.ours - received}};
    removeTree(root);

    // Peer: the same archive, hashed once and unpacked by tar.
    const std::string dest = work + "/peer-" + std::to_string(i);
    makeDir(dest);
    ::sync();
    r.peer = timeShell("openssl dgst -sha256 " + shellQuote(archive) + " && tar -xzf " + shellQuote(archive) + " -C " +
                       shellQuote(dest) + " && sync -f " + shellQuote(dest));
    removeTree(dest);
    runs.push_back(r);
  }
  report("1. install one package of " + std::to_string(size / (1024 * 1024)) +
             " MiB (receive from a descriptor, verify, extract, flush)",
         "openssl dgst + tar -xzf + sync -f", runs, 1.5);
  return 0;
}

int benchExtract(const Args& a) {
  const std::string& archive = a.need("archive");
  const std::string& work = a.need("work");
  extract::Limits limits;
  limits.MaxArchiveBytes = std::int64_t{1} << 32;
  limits.MaxExtractedBytes = std::int64_t{1} << 34;
  limits.MaxEntries = std::atoll(a.need("entries").c_str());

  // The extracted trees stay until the script removes the work directory:
  // without a journal, ext4 skips inodes freed in the last minute when it
  // allocates new ones, so 100000 files removed between runs would slow the
  // next run's file creation by a scan that has nothing to do with either
  // extractor.
  std::vector<Run> runs;
  for (int i = 0; i < a.runs; ++i) {
    Run r;
    const std::string ours = work + "/ours-" + std::to_string(i);
    makeDir(ours);
    ::sync();
    auto start = Clock::now();
    auto done = extract::ExtractTarGzFile(archive, ours, limits);
    r.ours = since(start);
    if (!done) die("extract: " + done.error().message());

    const std::string dest = work + "/peer-" + std::to_string(i);
    makeDir(dest);
    ::sync();
    r.peer =
        timeShell("tar -xzf " + shellQuote(archive) + " -C " + shellQuote(dest) + " && sync -f " + shellQuote(dest));
    runs.push_back(r);
  }
  report("2. extract an archive of " + std::to_string(limits.MaxEntries) + " entries (every file flushed)",
         "tar -xzf + sync -f", runs, 3.0);
  return 0;
}

int makeTree(const Args& a) {
  const std::string& dir = a.need("dir");
  const int dirs = std::atoi(a.need("dirs").c_str());
  const int files = std::atoi(a.need("files").c_str());
  const std::size_t size = static_cast<std::size_t>(std::atoll(a.need("size").c_str()));
  // xorshift64: cheap bytes that gzip cannot shrink, like most payloads.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  std::string content(size, '\0');
  for (int d = 0; d < dirs; ++d) {
    char dname[32];
    std::snprintf(dname, sizeof dname, "/d%04d", d);
    const std::string sub = dir + dname;
    makeDir(sub);
    for (int f = 0; f < files; ++f) {
      for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      char fname[32];
      std::snprintf(fname, sizeof fname, "/f%02d", f);
      const std::string path = sub + fname;
      core::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (file.get() < 0 || ::write(file.get(), content.data(), size) != static_cast<ssize_t>(size)) {
        die("write " + path + ": " + std::strerror(errno));
      }
      if (const int err = file.close(); err != 0) die("write " + path + ": " + std::strerror(err));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  if (a.mode == "package") return benchPackage(a);
  if (a.mode == "extract") return benchExtract(a);
  if (a.mode == "tree") return makeTree(a);
  die("unknown mode " + a.mode);
}
