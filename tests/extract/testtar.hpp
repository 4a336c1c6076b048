// Building small (and hostile) tar and gzip archives inside the tests.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/text.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract::testing {

// Builds tar archives block by block, along with the gzip members, digests and byte streams the
// tests feed to the code under test. An Entry describes one header; header() turns it into a
// 512-byte block, and TarBuilder appends that block and the padded body. The fields are not
// checked against each other, so a test can declare a wrong size or a strange type on purpose.
// memoryReader finally serves the bytes as a Reader.
struct Entry {
  char type = '0';
  std::string name;
  std::string link;
  std::string body;
  std::int64_t mode = 0644;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t mtime = 1700000000;
  // When set, written as the size field instead of body.size().
  std::int64_t declaredSize = -1;
  std::string prefix;  // ustar name prefix
  bool gnuMagic = false;
};

// The width includes the closing NUL: 0644 in a field of 8 becomes "0000644" and a NUL. A value
// with more digits than fit loses its last ones.
inline void putOctal(char* field, std::size_t width, std::int64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

// One 512-byte header block with a correct checksum.
inline std::string header(const Entry& e) {
  std::string b(512, '\0');
  // A longer name is cut at 100 bytes without a NUL; the whole name needs a prefix, a PAX record
  // or a GNU long name.
  std::memcpy(b.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  putOctal(&b[100], 8, e.mode);
  putOctal(&b[108], 8, e.uid);
  putOctal(&b[116], 8, e.gid);
  // Zero counts as a declared size; a negative value falls back to the length of the body.
  putOctal(&b[124], 12, e.declaredSize >= 0 ? e.declaredSize : static_cast<std::int64_t>(e.body.size()));
  putOctal(&b[136], 12, e.mtime);
  b[156] = e.type;
  std::memcpy(&b[157], e.link.data(), std::min<std::size_t>(e.link.size(), 100));
  if (e.gnuMagic) {
    std::memcpy(&b[257], "ustar  \0", 8);
  } else {
    // The literal is split because "\000" in one piece would be read as a single octal escape,
    // losing the version digits "00".
    std::memcpy(&b[257],
                "ustar\0"
                "00",
                8);
    std::memcpy(&b[345], e.prefix.data(), std::min<std::size_t>(e.prefix.size(), 155));
  }
  std::memcpy(&b[265], "root", 4);
  std::memcpy(&b[297], "root", 4);
  // The checksum counts its own eight bytes as spaces, so this must come after all other fields
  // are written.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(&b[148], 7, "%06o", sum);
  b[155] = ' ';
  return b;
}

inline std::string padded(std::string data) {
  // Rounds up to whole blocks: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// "<len> key=value\n" records, sorted by key.
inline std::string paxRecords(const std::map<std::string, std::string>& records) {
  std::string out;
  for (const auto& [k, v] : records) {
    const std::size_t rest = 1 + k.size() + 1 + v.size() + 1;  // " k=v\n"
    // The length counts its own digits, so it is searched for upwards. For "path" with a 91-byte
    // value, rest is 98: 99 would need 100, 100 would need 101, and 101 fits.
    std::size_t len = rest + 1;
    while (std::to_string(len).size() + rest != len) ++len;
    out += std::to_string(len) + " " + k + "=" + v + "\n";
  }
  return out;
}

class TarBuilder {
 public:
  TarBuilder& add(const Entry& e) {
    data_ += header(e);
    // Links, devices, directories and FIFOs get no data blocks, even if a body is set; the size
    // field still shows its length.
    if (e.type != '1' && e.type != '2' && e.type != '3' && e.type != '4' && e.type != '5' && e.type != '6') {
      data_ += padded(e.body);
    }
    return *this;
  }
  TarBuilder& file(const std::string& name, const std::string& body, std::int64_t mode = 0644) {
    return add(Entry{.type = '0', .name = name, .body = body, .mode = mode});
  }
  TarBuilder& dir(const std::string& name, std::int64_t mode = 0755) {
    return add(Entry{.type = '5', .name = name, .mode = mode});
  }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return add(Entry{.type = '2', .name = name, .link = target, .mode = 0777});
  }
  TarBuilder& hardlink(const std::string& name, const std::string& target) {
    return add(Entry{.type = '1', .name = name, .link = target});
  }
  // A PAX extended header ('x') for the next entry, or a global one ('g').
  TarBuilder& pax(const std::map<std::string, std::string>& records, char type = 'x',
                  const std::string& name = "PaxHeaders/entry") {
    return add(Entry{.type = type, .name = name, .body = paxRecords(records)});
  }
  // A GNU long name ('L') or long link name ('K') for the next entry.
  TarBuilder& gnuLong(char type, const std::string& value) {
    // The closing NUL is part of the body and is counted in its size.
    return add(Entry{.type = type, .name = "././@LongLink", .body = value + '\0', .gnuMagic = true});
  }
  TarBuilder& raw(const std::string& bytes) {
    // Nothing is padded here, so the caller has to pass whole blocks to keep later headers
    // aligned.
    data_ += bytes;
    return *this;
  }
  // The archive with its two end-of-archive blocks.
  std::string finish() const { return data_ + std::string(1024, '\0'); }
  const std::string& unfinished() const { return data_; }

 private:
  std::string data_;
};

// One gzip member.
inline std::string gzip(const std::string& data, int level = 6) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, one deflate call with Z_FINISH completes the member.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // md has room for the largest digest, so just the len bytes that were written are encoded.
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// A stream over data, handing out at most maxChunk bytes per call.
inline Reader memoryReader(std::string data, std::size_t maxChunk = SIZE_MAX) {
  // The position lives in shared state, so copies of the returned reader continue one stream
  // instead of each starting over. Once the data is used up, k is 0, which callers take as the
  // end.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, maxChunk](char* buf, std::size_t n) -> core::Result<std::size_t> {
    auto& [bytes, pos] = *state;
    const std::size_t k = std::min({n, maxChunk, bytes.size() - pos});
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
}

}  // namespace veskarine::extract::testing
