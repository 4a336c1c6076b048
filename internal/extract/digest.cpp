// Digest text handling and whole-file hashing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/sha256.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

// Trims and lower-cases the digest text before checking it, so 64 digits in capitals followed by a
// line feed pass and come back as 64 lower-case characters.
core::Result<std::string> NormalizeSHA256(std::string_view text) {
  std::string digest = core::toLower(core::trimSpace(text));
  if (digest.size() != 64) {
    return core::Error("sha256 must contain exactly 64 hexadecimal characters");
  }
  // The length check lets any 64 characters through; decoding is what rejects non-hexadecimal
  // ones, and the decoded bytes are dropped.
  if (auto decoded = core::hexDecode(digest); !decoded) {
    return core::wrap("sha256 is not valid hexadecimal", decoded.error());
  }
  return digest;
}

core::Result<std::string> FileSHA256(const std::string& path) {
  const core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::pathError("open", path, errno);
  // Archives run to gigabytes: large reads keep the system-call count low.
  std::vector<char> buf(1 << 20);
  Sha256 hasher;
  for (;;) {
    const ssize_t n = core::readSome(fd.get(), buf.data(), buf.size());
    if (n < 0) return core::pathError("read", path, errno);
    // Zero means end of file, so an empty file yields the digest of no bytes, not an error.
    if (n == 0) break;
    // Only the first n bytes are fresh; after a short read the rest of the buffer is left over
    // from earlier.
    hasher.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hasher.hexDigest();
}

}  // namespace veskarine::extract
