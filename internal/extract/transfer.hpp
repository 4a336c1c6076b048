// Receiving and downloading archives into private staging files.
//
// An archive reaches the node either as a request body or as a download.
// Both paths end in the same staging step: the bytes are streamed once
// through a fixed buffer, each chunk written to a fresh ".veskarine-archive-"
// file (mode 0600) and fed to a SHA-256 hasher at the same time, and the
// file is handed on only when the digest equals the expected one. Nothing
// is held in memory as a whole, and at most limit + 1 bytes are taken from
// the sender, so an oversized stream is refused after one byte too many.
// Every failure after the staging file exists removes it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"
#include "internal/extract/sha256.hpp"

namespace veskarine::extract {

// Size, entry and time limits, passed by value to every transfer and
// extraction.
struct Limits {
  // The largest accepted archive, counted as transferred (compressed).
  std::int64_t MaxArchiveBytes = 0;
  // The largest total of regular-file content extraction may write.
  std::int64_t MaxExtractedBytes = 0;
  // The largest number of archive entries.
  std::int64_t MaxEntries = 0;
  // The time limit of a whole download, request to last body byte; zero
  // means none. Only downloads use it.
  std::chrono::milliseconds DownloadTimeout{0};
};

inline const core::Sentinel ErrArchiveTooLarge{"archive exceeds the configured size limit"};
inline const core::Sentinel ErrArchiveDigestMismatch{"archive SHA-256 does not match the expected digest"};

// A byte stream: reads up to n bytes into buf and returns how many; 0 means
// the stream has ended.
using Reader = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;

// A staged archive and the operation that removes it. The caller runs
// cleanup once it is done with the file.
struct StagedArchive {
  std::string path;
  std::function<void()> cleanup;
};

// The digest trimmed and in lower case; refuses anything but 64 hex digits.
core::Result<std::string> NormalizeSHA256(std::string_view text);

// The SHA-256 of the file's content as 64 lower-case hex digits; file
// system errors are returned unchanged ("open <path>: <cause>").
core::Result<std::string> FileSHA256(const std::string& path);

// Stages the stream `body` in stagingDir and verifies it against
// expectedSHA256. declaredSize is the length the sender announced, negative
// when it announced none.
core::Result<StagedArchive> ReceiveAndVerify(const Reader& body, std::int64_t declaredSize,
                                             std::string_view expectedSHA256, const std::string& stagingDir,
                                             Limits limits);

// Downloads url (http or https; redirects followed, proxies from the
// environment, TLS verified, one time limit over the whole transfer) into a
// staging file in stagingDir and verifies it against expectedSHA256.
core::Result<StagedArchive> DownloadAndVerify(const std::string& url, std::string_view expectedSHA256,
                                              const std::string& stagingDir, Limits limits);

// Package-internal: the staging step shared by receive and download. The
// bytes are pushed in as they arrive.
class StagingFile {
 public:
  // Creates ".veskarine-archive-*.tar.gz" in dir with mode 0600.
  static core::Result<StagingFile> create(const std::string& dir, std::int64_t limit);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();  // removes the file unless finish() succeeded

  // How many more bytes the staging step reads: one beyond the limit, so
  // an oversized stream is recognised.
  std::uint64_t wanted() const;
  // Appends bytes to the file and the hasher. Error: "read archive body: %w"
  // for a write failure, the too-large error once more than the limit
  // arrived (those bytes are not written).
  core::Result<void> append(const char* data, std::size_t n);
  // Compares digests, flushes the file and its directory, and hands the
  // file over.
  core::Result<StagedArchive> finish(const std::string& expectedDigest);

  const std::string& path() const { return path_; }

 private:
  StagingFile() = default;
  void discard();
  std::string dir_, path_;
  core::Fd fd_;
  std::int64_t limit_ = 0;
  std::uint64_t received_ = 0;
  Sha256 hasher_;
};

}  // namespace veskarine::extract
