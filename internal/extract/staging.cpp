// The staging step shared by uploads and downloads, and ReceiveAndVerify.
#include <fcntl.h>
#include <stdlib.h>  // mkostemps
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/core/io.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

namespace {

constexpr std::string_view kStagingPrefix = ".veskarine-archive-";
constexpr std::string_view kStagingSuffix = ".tar.gz";
constexpr std::size_t kCopyBuffer = 256 * 1024;

core::Error tooLarge(std::int64_t limit) {
  return core::Error::sentinelf(ErrArchiveTooLarge, fmt::format("exceeds compressed size limit of {} bytes", limit));
}

}  // namespace

core::Result<StagingFile> StagingFile::create(const std::string& dir, std::int64_t limit) {
  std::string name = dir + "/" + std::string(kStagingPrefix) + "XXXXXX" + std::string(kStagingSuffix);
  // mkostemps opens with O_EXCL, so a name that exists is never reused.
  core::Fd fd(::mkostemps(name.data(), static_cast<int>(kStagingSuffix.size()), O_CLOEXEC));
  if (fd.get() < 0) {
    const std::string pattern = dir + "/" + std::string(kStagingPrefix) + "*" + std::string(kStagingSuffix);
    return core::wrap("create staging file", core::pathError("open", pattern, errno));
  }
  StagingFile f;
  f.dir_ = dir;
  f.path_ = std::move(name);
  f.fd_ = std::move(fd);
  // A negative limit becomes 0, since wanted() and append() cast it to unsigned, where it would
  // turn into a huge allowance.
  f.limit_ = std::max<std::int64_t>(limit, 0);
  // f owns the file by now, so this early return removes it through the destructor.
  if (::fchmod(f.fd_.get(), 0600) != 0) {
    return core::wrap("secure staging file", core::pathError("chmod", f.path_, errno));
  }
  return f;
}

// path_ is exchanged, not just moved, because the old object must end up with an empty path: its
// destructor would otherwise unlink the file that now belongs to the new one.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      limit_(other.limit_),
      received_(other.received_),
      hasher_(std::move(other.hasher_)) {}

StagingFile::~StagingFile() {
  discard();
}

// Can be called repeatedly: an empty path_, also the state after finish() or a move, means there
// is nothing to remove.
void StagingFile::discard() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// Asks for one byte more than is still allowed, so that an oversized body is noticed rather than
// cut at the limit. With limit 100 and 60 received this gives 41, and append() refuses if all 41
// arrive.
std::uint64_t StagingFile::wanted() const {
  const std::uint64_t allowed = static_cast<std::uint64_t>(limit_) + 1;
  return received_ >= allowed ? 0 : allowed - received_;
}

core::Result<void> StagingFile::append(const char* data, std::size_t n) {
  if (received_ + n > static_cast<std::uint64_t>(limit_)) return tooLarge(limit_);
  if (const int err = core::writeAll(fd_.get(), std::string_view(data, n)); err != 0) {
    return core::wrap("read archive body", core::pathError("write", path_, err));
  }
  // The hash and the count advance only after the whole write has succeeded.
  hasher_.update(data, n);
  received_ += n;
  return core::ok();
}

// Works once, as it uses up the hasher. The digests are compared as text, so expectedDigest must
// be lower-case hex. After an error path_ is still set and the destructor removes the file.
core::Result<StagedArchive> StagingFile::finish(const std::string& expectedDigest) {
  const std::string got = hasher_.hexDigest();
  if (got != expectedDigest) {
    return core::Error::sentinelf(ErrArchiveDigestMismatch, fmt::format("got {}, want {}", got, expectedDigest));
  }
  if (::fsync(fd_.get()) != 0) {
    return core::wrap("sync staging file", core::pathError("sync", path_, errno));
  }
  // The new name must survive a crash too; a directory that cannot be
  // flushed does not make the archive itself any less valid.
  if (const core::Fd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.get() >= 0) {
    (void)::fsync(dfd.get());
  }
  fd_.reset();
  StagedArchive staged;
  // Emptying path_ hands the file over: the destructor no longer removes it, and removal now rests
  // with staged.cleanup.
  staged.path = std::exchange(path_, {});
  staged.cleanup = [path = staged.path] { ::unlink(path.c_str()); };
  return staged;
}

core::Result<StagedArchive> ReceiveAndVerify(const Reader& body, std::int64_t declaredSize,
                                             std::string_view expectedSHA256, const std::string& stagingDir,
                                             Limits limits) {
  auto expected = NormalizeSHA256(expectedSHA256);
  if (!expected) return expected.error();
  // Only an early refusal; a negative size skips it, and append() counts the real bytes in either
  // case.
  if (declaredSize >= 0 && declaredSize > limits.MaxArchiveBytes) {
    return core::Error::sentinelf(ErrArchiveTooLarge,
                                  fmt::format("declared {} bytes (limit {})", declaredSize, limits.MaxArchiveBytes));
  }
  auto staging = StagingFile::create(stagingDir, limits.MaxArchiveBytes);
  if (!staging) return staging.error();
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    // want is at least 1 here, because append() fails before received_ can pass the limit. A
    // return of 0 therefore means the end of the body.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), staging->wanted()));
    auto n = body(buf.data(), want);
    if (!n) return core::wrap("read archive body", n.error());
    if (*n == 0) break;
    if (*n > want) return core::Error("read archive body: reader returned more bytes than asked for");
    if (auto r = staging->append(buf.data(), *n); !r) return r.error();
  }
  return staging->finish(*expected);
}

}  // namespace veskarine::extract
