/*
 * Hashes the package file, then opens it again and streams it once through a gzip reader and a tar
 * reader, keeping one record per tar header. The first regular manifest.json at the root is read
 * and parsed in passing, because the stream has moved beyond it once the next header is asked for.
 * An error from either reader ends the walk and drops the listing, while trouble with the manifest
 * is only stored in the result.
 */
#include "tools/vespack/lib/inspect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/gzip.hpp"
#include "internal/extract/tar.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::vespack {

namespace {

// Manifests are a few kilobytes; this only bounds what a hostile archive
// can make us hold.
constexpr std::int64_t kMaxManifestBytes = 16 << 20;

// Old tar archives mark a plain file with NUL, and '7' is a contiguous file, which POSIX lets
// readers treat as a regular one.
bool isRegular(char type) {
  return type == '0' || type == '\0' || type == '7';
}

std::string typeName(char type) {
  switch (type) {
    case '0':
    case '\0':
    case '7': return "file";
    case '1': return "hardlink";
    case '2': return "symlink";
    case '3': return "chardev";
    case '4': return "blockdev";
    case '5': return "dir";
    case '6': return "fifo";
    case 'g': return "paxglobal";
    default: return "type" + core::quote(std::string_view(&type, 1));
  }
}

// Names come from the archive: anything that could steer a terminal is
// shown escaped.
std::string shown(const std::string& s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // below 0x20 and get valid UTF-8 names escaped.
  const bool plain = core::validUTF8(s) && std::none_of(s.begin(), s.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x20 || u == 0x7f;
                     });
  return plain ? s : core::quote(s);
}

core::Result<std::string> readContent(extract::TarReader& tar, std::int64_t size) {
  if (size > kMaxManifestBytes) {
    return core::errorf("manifest.json is {} bytes, more than the {} this tool reads", size, kMaxManifestBytes);
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    auto n = tar.read(data.data() + have, data.size() - have);
    if (!n) return n.error();
    // Content that ends early is no error here; the resize below cuts the string to what arrived.
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return data;
}

core::Result<void> readArchive(int fd, Inspection& out) {
  extract::Reader file = [fd](char* buf, std::size_t n) -> core::Result<std::size_t> {
    const ssize_t got = core::readSome(fd, buf, n);
    if (got < 0) return core::lastErrno();
    return static_cast<std::size_t>(got);
  };
  auto gz = extract::GzipReader::open(std::move(file));
  if (!gz) return gz.error();
  // The tar reader's callback only borrows this pointer. gz is declared before tar, so it is
  // destroyed after it.
  extract::GzipReader* g = gz->get();
  extract::TarReader tar([g](char* buf, std::size_t n) { return g->read(buf, n); });

  bool haveManifest = false;
  for (;;) {
    auto next = tar.next();
    if (!next) return next.error();
    if (!next->has_value()) return core::ok();
    const extract::TarHeader& h = **next;
    out.entries.push_back({h.typeflag, h.mode, h.size, h.uid, h.gid, h.name, h.linkname});
    if (!haveManifest && isRegular(h.typeflag) && core::cleanPath(h.name) == "manifest.json") {
      // The first one counts: the node's extractor refuses a second.
      haveManifest = true;
      auto text = readContent(tar, h.size);
      if (!text) {
        // The error takes the manifest's place and the walk goes on, so the remaining entries are
        // still listed.
        out.manifest = text.error();
        continue;
      }
      out.manifest = minion::ParseManifest(*text);
    }
  }
}

}  // namespace

core::Result<Inspection> Inspect(const std::string& packageFile) {
  Inspection out;
  auto digest = extract::FileSHA256(packageFile);
  if (!digest) return digest.error();
  out.digest = std::move(*digest);

  const core::Fd fd(::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::pathError("open", packageFile, errno);
  if (auto r = readArchive(fd.get(), out); !r) return core::wrapf(r.error(), "read package {}", packageFile);
  return out;
}

std::string formatEntry(const InspectedEntry& e) {
  // The mask keeps the set-id and sticky bits visible: 04755 prints as 4755, 0755 as 0755. A size
  // in the header of anything but a regular file is shown as 0.
  std::string line = fmt::format("{:<9} {:04o} {:>10} {}", typeName(e.type), e.mode & 07777,
                                 isRegular(e.type) ? e.size : 0, shown(e.name));
  if (e.type == '1' || e.type == '2') line += " -> " + shown(e.linkname);
  return line;
}

}  // namespace veskarine::vespack
