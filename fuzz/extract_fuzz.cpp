// libFuzzer target for the tar reader and the extractor.
//
// Each input is extracted into a fresh directory on a tmpfs (so the
// per-file flushes cost nothing): input that starts like gzip goes through
// the gzip reader first, anything else is read as a plain tar. Whatever the
// outcome, nothing may appear beside the extraction root: the run aborts
// if its scratch directory holds anything but the root afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/extract/extract.hpp"
#include "internal/extract/gzip.hpp"
#include "internal/extract/tar.hpp"

namespace fs = std::filesystem;
using namespace veskarine;

namespace {

std::string scratchBase() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path().string();
}

extract::Reader memoryReader(const std::uint8_t* data, std::size_t size) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, size, pos](char* buf, std::size_t n) -> core::Result<std::size_t> {
    const std::size_t k = std::min(n, size - *pos);
    std::memcpy(buf, data + *pos, k);
    *pos += k;
    return k;
  };
}

// Archives may leave directories without write or search permission:
// restore them first so that the tree can be removed without root.
void makeRemovable(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) makeRemovable(e.path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = scratchBase();
  std::string parent = base + "/vk-extract-fuzz-XXXXXX";
  if (::mkdtemp(parent.data()) == nullptr) std::abort();
  const std::string root = parent + "/root";
  if (::mkdir(root.c_str(), 0755) != 0) std::abort();

  extract::Limits limits;
  limits.MaxArchiveBytes = 1 << 20;
  limits.MaxExtractedBytes = 1 << 20;
  limits.MaxEntries = 256;

  extract::Reader input = memoryReader(data, size);
  std::unique_ptr<extract::GzipReader> gz;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto opened = extract::GzipReader::open(input);
    if (opened) {
      gz = std::move(*opened);
      input = [g = gz.get()](char* buf, std::size_t n) { return g->read(buf, n); };
    }
  }
  extract::TarReader reader(input);
  (void)extract::ExtractTar(reader, root, limits);

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (e.path().filename() != "root") std::abort();  // written outside the root
  }
  makeRemovable(root);
  fs::remove_all(parent, ec);
  return 0;
}
