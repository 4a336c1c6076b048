// Streaming gzip decompression over zlib.
//
// Concatenated gzip members (what `cat a.gz b.gz` or pigz produce) read as
// one stream: after a member's end the inflater is reset and carries on
// with the next member, and only the end of the input after a complete
// member is the end of the stream. Input that stops inside a member is an
// error, never a silent end.
#pragma once

#include <zlib.h>

#include <memory>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

class GzipReader {
 public:
  // Starts decompressing `compressed`; refuses input that does not begin
  // with a gzip member header.
  static core::Result<std::unique_ptr<GzipReader>> open(Reader compressed);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to n decompressed bytes; 0 at the end of the last member.
  core::Result<std::size_t> read(char* buf, std::size_t n);

 private:
  GzipReader() = default;
  core::Result<void> fill();

  Reader in_;
  z_stream zs_{};  // zlib keeps a pointer to it: the object never moves
  bool initialised_ = false;
  std::vector<unsigned char> inbuf_;
  bool inputEnded_ = false;
  bool done_ = false;
};

}  // namespace veskarine::extract
