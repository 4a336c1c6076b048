/*
 * Inflates compressed bytes pulled from a Reader callback straight into the caller's memory, by
 * way of one fixed input buffer. open() looks at the start of the input, sets up the inflater and
 * leaves the bytes it read queued for zlib. read() then alternates between inflate() and fill(),
 * which refills the buffer once zlib has used it up. inputEnded_ says the source returned 0, done_
 * that a member was also complete at that point; telling the two apart is how truncation is
 * recognised.
 */
#include "internal/extract/gzip.hpp"

#include <algorithm>
#include <climits>

namespace veskarine::extract {

namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;
constexpr std::size_t kGzipHeaderBytes = 10;

core::Error truncated() {
  return core::Error("gzip: unexpected end of compressed stream");
}

}  // namespace

core::Result<std::unique_ptr<GzipReader>> GzipReader::open(Reader compressed) {
  std::unique_ptr<GzipReader> gz(new GzipReader());
  gz->in_ = std::move(compressed);
  // Not resized again later, because zs_.next_in points into this buffer between calls.
  gz->inbuf_.resize(kInputBuffer);
  // Read the fixed part of the first member's header so that input which is
  // not gzip at all is refused here rather than at the first entry.
  std::size_t have = 0;
  while (have < kGzipHeaderBytes) {
    auto n = gz->in_(reinterpret_cast<char*>(gz->inbuf_.data()) + have, gz->inbuf_.size() - have);
    if (!n) return n.error();
    if (*n == 0) {
      gz->inputEnded_ = true;
      break;
    }
    have += *n;
  }
  if (have == 0) return truncated();
  if (have < 3 || gz->inbuf_[0] != 0x1f || gz->inbuf_[1] != 0x8b || gz->inbuf_[2] != Z_DEFLATED) {
    return core::Error("gzip: invalid header");
  }
  // The bytes already read go to zlib too, which parses the header again itself.
  gz->zs_.next_in = gz->inbuf_.data();
  gz->zs_.avail_in = static_cast<uInt>(have);
  // 16 + MAX_WBITS: a gzip wrapper, with the header and trailer checked.
  if (inflateInit2(&gz->zs_, 16 + MAX_WBITS) != Z_OK) {
    return core::Error("gzip: cannot initialise the decompressor");
  }
  gz->initialised_ = true;
  return gz;
}

GzipReader::~GzipReader() {
  if (initialised_) inflateEnd(&zs_);
}

core::Result<void> GzipReader::fill() {
  auto n = in_(reinterpret_cast<char*>(inbuf_.data()), inbuf_.size());
  if (!n) return n.error();
  if (*n == 0) inputEnded_ = true;
  zs_.next_in = inbuf_.data();
  zs_.avail_in = static_cast<uInt>(*n);
  return core::ok();
}

core::Result<std::size_t> GzipReader::read(char* buf, std::size_t n) {
  if (done_ || n == 0) return std::size_t{0};
  // avail_out is only an unsigned int, so a huge request becomes a short read of at most 1 GiB.
  n = std::min<std::size_t>(n, 1u << 30);
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(n);
  for (;;) {
    if (zs_.avail_in == 0 && !inputEnded_) {
      if (auto r = fill(); !r) return r.error();
    }
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = n - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      // Another member may follow; only the end of the input ends the stream.
      if (zs_.avail_in == 0 && !inputEnded_) {
        if (auto r = fill(); !r) return r.error();
      }
      if (zs_.avail_in == 0) {
        done_ = true;
        return produced;
      }
      if (inflateReset(&zs_) != Z_OK) return core::Error("gzip: cannot reset the decompressor");
      if (produced > 0) return produced;
      continue;
    }
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      // Input can be consumed without output, as with a member header; returning 0 then would look
      // like the end.
      if (produced > 0) return produced;
      if (zs_.avail_in == 0 && inputEnded_) return truncated();
      continue;
    }
    return core::Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid compressed data"));
  }
}

}  // namespace veskarine::extract
