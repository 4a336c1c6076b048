// A streaming tar entry reader.
//
// The extractor has to see each header's raw type flag, PAX global headers
// included, so this reader is our own. It understands ustar (with its name
// prefix), the GNU and old V7 layouts, PAX per-file extended headers ('x')
// and GNU long names and long link names ('L', 'K'): those carry no file
// system object of their own and are merged into the entry that follows,
// so the caller sees one entry per object. A PAX global header ('g') is
// handed out as an entry of its own, content and all. Entry content is read
// straight from the underlying stream; nothing is buffered beyond one
// header block, except the bounded content of 'x', 'L' and 'K' entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/error.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

struct TarHeader {
  char typeflag = '0';
  std::string name;
  std::string linkname;
  // As declared; header-only types (links, devices, directories, FIFOs)
  // carry no content whatever their size field says.
  std::int64_t size = 0;
  std::int64_t mode = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
};

class TarReader {
 public:
  explicit TarReader(Reader source);

  // The next entry; std::nullopt at the end of the archive. Content of the
  // previous entry that was not read is skipped. After an error every call
  // returns that error again.
  core::Result<std::optional<TarHeader>> next();
  // Up to n bytes of the current entry's content; 0 at its end.
  core::Result<std::size_t> read(char* buf, std::size_t n);

 private:
  core::Result<bool> readBlock(char* block);
  core::Result<void> skip(std::uint64_t n);
  core::Result<std::string> readSpecial(std::int64_t size);
  core::Result<std::optional<TarHeader>> fail(core::Error err);

  Reader src_;
  std::uint64_t remaining_ = 0;  // content of the current entry not yet read
  std::uint64_t padding_ = 0;    // zero bytes up to the next block
  bool ended_ = false;
  std::optional<core::Error> error_;
};

}  // namespace veskarine::extract
