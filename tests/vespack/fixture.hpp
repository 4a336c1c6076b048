// Small package trees and archive readers shared by the vespack tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/extract/gzip.hpp"
#include "internal/extract/tar.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vespack::testing {

// Tests search this text for "1.2.3" and for the panel value with its closing brace in order to
// spoil them, and they expect its id, name and version in output. Its entry points must match the
// files makeTree writes.
inline const std::string kManifest = R"({
  "kind": "veskarine-minion",
  "manifestVersion": 1,
  "id": "com.example.minion.hello",
  "name": "Hello",
  "version": "1.2.3",
  "architectures": ["amd64"],
  "runtime": {"entryPoint": "bin/hello", "persistence": "ephemeral", "ramLimitBytes": 67108864},
  "storage": {"hostAccess": "none"},
  "panel": {"entryPoint": "panel"}
})";

// Creates missing parent directories, replaces an existing file and then sets the exact mode. The
// assertion returns from this helper only, so a caller runs on after a failure.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream before chmod. The mode is thus set last: it does not
    // depend on the umask, and a later write cannot clear set-id bits such as those of 04755.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A valid package tree: manifest, an executable entry point, a panel.
inline void makeTree(const std::string& root, const std::string& manifest = kManifest) {
  writeFile(root + "/manifest.json", manifest);
  writeFile(root + "/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  writeFile(root + "/panel/index.html", "<p>hello</p>\n");
}

// The decompressed bytes of a gzip file (the tar stream).
inline std::string gunzip(const std::string& path) {
  const std::string gz = testutil::readFileText(path);
  z_stream zs{};
  // 15 selects the largest window and adding 16 makes zlib accept only a gzip wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // A complete stream ends the loop with Z_STREAM_END. Truncated input ends it too, because
  // inflate reports Z_BUF_ERROR once it can make no progress, and the check after the loop then
  // fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Every entry of the package as the node's tar reader sees it, with the
// content of regular files.
struct ReadEntry {
  extract::TarHeader header;
  std::string content;
};

// Problems are recorded as test failures and the entries read so far are returned, so callers
// compare sizes before indexing. The readers form a chain, tar over gzip over the descriptor,
// linked by a raw pointer and a plain fd, so file and gz must outlive tar.
inline std::vector<ReadEntry> readPackage(const std::string& path) {
  std::vector<ReadEntry> out;
  const core::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  EXPECT_GE(fd, 0) << path;
  auto gz = extract::GzipReader::open([fd](char* b, std::size_t n) -> core::Result<std::size_t> {
    const ssize_t got = core::readSome(fd, b, n);
    if (got < 0) return core::lastErrno();
    return static_cast<std::size_t>(got);
  });
  EXPECT_TRUE(gz.ok());
  if (gz) {
    extract::GzipReader* g = gz->get();
    extract::TarReader tar([g](char* b, std::size_t n) { return g->read(b, n); });
    for (;;) {
      auto next = tar.next();
      EXPECT_TRUE(next.ok()) << (next ? "" : next.error().message());
      // Two cases end the loop: a read error, already reported above, and an empty result, which
      // is the normal end of the archive.
      if (!next || !next->has_value()) break;
      ReadEntry e{**next, {}};
      char buf[4096];
      // Reads the current entry's data to its end, which a count of 0 marks, before the outer loop
      // asks for the next header.
      for (;;) {
        auto n = tar.read(buf, sizeof buf);
        EXPECT_TRUE(n.ok());
        if (!n || *n == 0) break;
        e.content.append(buf, *n);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace veskarine::vespack::testing
