// A deterministic writer of gzip-compressed tar archives.
//
// Two builds of the same tree must give the same bytes, so that a digest
// (and the signature over it) names the package's content and nothing
// else. Everything a tar header could pick up from the build machine is
// therefore fixed: owner and group 0:0 with empty user and group names,
// modification time 0, device numbers 0. Headers are POSIX ustar; a name
// or link text too long for ustar gets a PAX extended header ('x') in front
// of its entry, carrying the full text, and nothing else ever does. The
// gzip member has a fixed header as well: no file name, no comment,
// modification time 0, operating system "Unix".
//
// The writer streams: content goes through the compressor in chunks
// straight into the output descriptor, hashed with SHA-256 on the way.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/extract/sha256.hpp"

namespace veskarine::vespack {

// The modification time written into every header.
inline constexpr std::int64_t kFixedMTime = 0;

struct TarEntry {
  enum class Type { Regular, Directory, Symlink };
  Type type = Type::Regular;
  std::string path;           // relative to the package root, no trailing "/"
  std::uint32_t mode = 0644;  // permission bits (0777 at most)
  std::uint64_t size = 0;     // content length of a regular file
  std::string linkTarget;     // text of a symbolic link
};

// The header blocks of one entry: a PAX extended header when the name or
// link text does not fit ustar, then the ustar header. Directory names end
// in "/". A multiple of 512 bytes.
std::string tarHeaderBlocks(const TarEntry& e);

class TarGzWriter {
 public:
  // Writes to fd, which stays open and owned by the caller.
  static core::Result<std::unique_ptr<TarGzWriter>> create(int fd);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Starts an entry; the previous regular file must have had all its
  // content.
  core::Result<void> begin(const TarEntry& e);
  // Content of the current regular file.
  core::Result<void> content(std::string_view data);
  // The end-of-archive marker and the gzip trailer. Nothing may follow.
  core::Result<void> finish();

  // The SHA-256 of the compressed bytes written, as 64 lower-case hex
  // digits (after finish; the hasher is spent afterwards).
  std::string hexDigest() { return hasher_.hexDigest(); }
  std::uint64_t compressedBytes() const { return written_; }

 private:
  explicit TarGzWriter(int fd) : fd_(fd) {}
  core::Result<void> put(std::string_view data);
  core::Result<void> deflateAll(int flush);
  core::Result<void> endEntry();

  int fd_;
  z_stream zs_{};  // zlib keeps a pointer to it: the object never moves
  gz_header gzHeader_{};
  bool initialised_ = false;
  std::vector<unsigned char> out_;
  extract::Sha256 hasher_;
  std::uint64_t written_ = 0;
  std::uint64_t remaining_ = 0;  // content still owed by the current entry
  std::uint64_t padding_ = 0;    // zero bytes after it, up to the next block
};

}  // namespace veskarine::vespack
