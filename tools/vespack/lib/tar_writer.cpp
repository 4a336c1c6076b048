#include "tools/vespack/lib/tar_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/core/io.hpp"

namespace veskarine::vespack {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameLen = 100, kPrefixLen = 155, kLinkLen = 100;
// The largest size an 11-digit octal field holds.
constexpr std::uint64_t kMaxOctalSize = 077777777777ULL;
// The name of every PAX header block; readers take the real name from its
// records, so it only has to be fixed.
constexpr std::string_view kPaxName = "././@PaxHeader";

void putField(char* block, std::size_t off, std::size_t len, std::string_view s) {
  if (!s.empty()) std::memcpy(block + off, s.data(), std::min(len, s.size()));
}

// Zero-padded octal of width len-1 followed by NUL.
void putOctal(char* block, std::size_t off, std::size_t len, std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
  std::memcpy(block + off, buf, len - 1);
  block[off + len - 1] = '\0';
}

// A ustar name split into prefix and name: the name part at most 100
// bytes and not empty, the prefix at most 155, split at a "/". False when
// no split fits.
bool splitUstarName(std::string_view full, std::string_view& prefix, std::string_view& name) {
  if (full.size() <= kNameLen) {
    prefix = {};
    name = full;
    return true;
  }
  // The separator must leave at most 100 bytes after it: look from there.
  std::size_t from = full.size() - kNameLen - 1;
  for (std::size_t i = full.find('/', from); i != std::string_view::npos; i = full.find('/', i + 1)) {
    if (i > kPrefixLen) return false;
    if (i + 1 >= full.size()) return false;  // only a trailing "/" left
    if (i == 0) continue;
    prefix = full.substr(0, i);
    name = full.substr(i + 1);
    return true;
  }
  return false;
}

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string ustarBlock(std::string_view prefix, std::string_view name, char type, std::uint32_t mode,
                       std::uint64_t size, std::string_view link) {
  std::string block(kBlock, '\0');
  char* b = block.data();
  putField(b, 0, kNameLen, name);
  putOctal(b, 100, 8, mode);
  putOctal(b, 108, 8, 0);  // uid
  putOctal(b, 116, 8, 0);  // gid
  putOctal(b, 124, 12, size);
  putOctal(b, 136, 12, static_cast<std::uint64_t>(kFixedMTime));
  b[156] = type;
  putField(b, 157, kLinkLen, link);
  putField(b, 257, 6, std::string_view("ustar\0", 6));
  putField(b, 263, 2, "00");
  // uname and gname (265, 297) stay empty.
  putOctal(b, 329, 8, 0);  // devmajor
  putOctal(b, 337, 8, 0);  // devminor
  putField(b, 345, kPrefixLen, prefix);

  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(b + 148, chk, 6);
  b[154] = '\0';
  b[155] = ' ';
  return block;
}

std::string padToBlock(std::string s) {
  s.resize((s.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return s;
}

}  // namespace

std::string tarHeaderBlocks(const TarEntry& e) {
  char type = '0';
  std::string name = e.path;
  std::uint64_t size = e.size;
  switch (e.type) {
    case TarEntry::Type::Regular: type = '0'; break;
    case TarEntry::Type::Directory:
      type = '5';
      name += "/";
      size = 0;
      break;
    case TarEntry::Type::Symlink:
      type = '2';
      size = 0;
      break;
  }

  std::string records;
  std::string_view prefix, shortName;
  if (!splitUstarName(name, prefix, shortName)) {
    records += paxRecord("path", name);
    prefix = {};
    shortName = std::string_view(name).substr(0, kNameLen);
  }
  std::string_view link = e.linkTarget;
  if (link.size() > kLinkLen) {
    records += paxRecord("linkpath", link);
    link = link.substr(0, kLinkLen);
  }
  if (size > kMaxOctalSize) {
    records += paxRecord("size", std::to_string(size));
  }

  std::string out;
  if (!records.empty()) {
    out += ustarBlock({}, kPaxName, 'x', 0644, records.size(), {});
    out += padToBlock(std::move(records));
  }
  out += ustarBlock(prefix, shortName, type, e.mode & 0777, std::min(size, kMaxOctalSize), link);
  return out;
}

core::Result<std::unique_ptr<TarGzWriter>> TarGzWriter::create(int fd) {
  std::unique_ptr<TarGzWriter> w(new TarGzWriter(fd));
  if (deflateInit2(&w->zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Error("gzip: cannot initialise the compressor");
  }
  w->initialised_ = true;
  // zlib writes this header instead of its own default: no name, no
  // comment, time 0, so nothing of the build machine reaches the output.
  w->gzHeader_.text = 0;
  w->gzHeader_.time = 0;
  w->gzHeader_.os = 3;  // Unix
  w->gzHeader_.extra = Z_NULL;
  w->gzHeader_.name = Z_NULL;
  w->gzHeader_.comment = Z_NULL;
  w->gzHeader_.hcrc = 0;
  if (deflateSetHeader(&w->zs_, &w->gzHeader_) != Z_OK) return core::Error("gzip: cannot set the header");
  w->out_.resize(256 * 1024);
  return w;
}

TarGzWriter::~TarGzWriter() {
  if (initialised_) deflateEnd(&zs_);
}

core::Result<void> TarGzWriter::deflateAll(int flush) {
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return core::Error("gzip: compression failed");
    const std::size_t have = out_.size() - zs_.avail_out;
    if (const int err = core::writeAll(fd_, std::string_view(reinterpret_cast<const char*>(out_.data()), have));
        err != 0) {
      return core::wrap("write package", core::Error::fromErrno(err));
    }
    hasher_.update(out_.data(), have);
    written_ += have;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return core::ok();
  }
}

core::Result<void> TarGzWriter::put(std::string_view data) {
  while (!data.empty()) {
    // avail_in is 32 bits wide: feed large buffers in slices.
    const std::size_t n = std::min<std::size_t>(data.size(), 1U << 30);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(n);
    if (auto r = deflateAll(Z_NO_FLUSH); !r) return r;
    data.remove_prefix(n);
  }
  return core::ok();
}

core::Result<void> TarGzWriter::endEntry() {
  if (remaining_ != 0) return core::Error("tar entry ended before all its content was written");
  static const char zeros[kBlock] = {};
  if (auto r = put(std::string_view(zeros, padding_)); !r) return r;
  padding_ = 0;
  return core::ok();
}

core::Result<void> TarGzWriter::begin(const TarEntry& e) {
  if (auto r = endEntry(); !r) return r;
  if (auto r = put(tarHeaderBlocks(e)); !r) return r;
  if (e.type == TarEntry::Type::Regular) {
    remaining_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
  }
  return core::ok();
}

core::Result<void> TarGzWriter::content(std::string_view data) {
  if (data.size() > remaining_) return core::Error("tar entry content is longer than its header says");
  remaining_ -= data.size();
  return put(data);
}

core::Result<void> TarGzWriter::finish() {
  if (auto r = endEntry(); !r) return r;
  static const char zeros[2 * kBlock] = {};
  if (auto r = put(std::string_view(zeros, sizeof zeros)); !r) return r;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return deflateAll(Z_FINISH);
}

}  // namespace veskarine::vespack
