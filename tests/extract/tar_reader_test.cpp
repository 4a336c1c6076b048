// The tar entry reader and the gzip stream beneath it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/extract/gzip.hpp"
#include "internal/extract/tar.hpp"
#include "tests/extract/testtar.hpp"

using namespace veskarine;
using namespace veskarine::extract::testing;
using extract::TarHeader;
using extract::TarReader;

namespace {

// Drives TarReader and GzipReader over archives built in memory and checks what comes out, or the
// exact text of the error. readAll alternates next() and read() until the archive ends, and gunzip
// drains a compressed stream in the same way. Both take their input through memoryReader, whose
// chunk argument caps how much one call hands over, so a test can split headers and content at odd
// places. patched alters a header field and repairs the checksum, which lets a test reach the
// parsing of that field instead of stopping at a checksum mismatch.
struct Read {
  TarHeader header;
  std::string content;
};

// Every entry with its content, or the first error's message.
core::Result<std::vector<Read>> readAll(TarReader& r) {
  std::vector<Read> out;
  for (;;) {
    // Three outcomes are told apart here: an error ends the run and drops the entries gathered so
    // far, an empty optional is the clean end of the archive, and a value is the next header.
    auto next = r.next();
    if (!next) return next.error();
    if (!next->has_value()) return out;
    Read e{**next, {}};
    // 300 does not divide the 512-byte block, so reads of longer content stop and resume inside
    // blocks.
    char buf[300];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return n.error();
      // Zero bytes means the end of this entry's content, not of the archive; the outer loop then
      // asks for the next header.
      if (*n == 0) break;
      e.content.append(buf, *n);
    }
    out.push_back(std::move(e));
  }
}

// The default chunk of SIZE_MAX puts no cap on a call, so the source gives as much as the reader
// asks for.
core::Result<std::vector<Read>> readAll(const std::string& tar, std::size_t chunk = SIZE_MAX) {
  TarReader r(memoryReader(tar, chunk));
  return readAll(r);
}

// Replaces bytes of one header block and recomputes its checksum.
std::string patched(std::string block, std::size_t off, const std::string& bytes) {
  // The replacement must stay inside the 512-byte block and overwrites as many bytes as it brings;
  // "9999999" at offset 100 leaves the eighth byte of the mode field as it was.
  block.replace(off, bytes.size(), bytes);
  // The checksum is defined over the block with its own eight bytes, 148 to 155, read as spaces,
  // so they are blanked before summing.
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // A size of 7 gives six octal digits and a NUL at offset 154; the space that belongs at 155 is
  // put back separately.
  std::snprintf(&block[148], 7, "%06o", sum);
  block[155] = ' ';
  return block;
}

// With chunks of 1 and 7 bytes a header arrives in many pieces, so the reader has to keep asking
// until a block is full. The results must be the same for each chunk size, including the entry
// without content.
TEST(TarReader, PlainEntriesWithContentInAnyChunking) {
  const std::string tar = TarBuilder()
                              .dir("d/", 0750)
                              .file("d/a.txt", std::string(1000, 'a'), 0640)
                              .symlink("d/l", "a.txt")
                              .hardlink("d/h", "d/a.txt")
                              .file("empty", "")
                              .finish();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{512}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    auto got = readAll(tar, chunk);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[0].header.typeflag, '5');
    EXPECT_EQ((*got)[0].header.name, "d/");
    EXPECT_EQ((*got)[0].header.mode, 0750);
    EXPECT_EQ((*got)[1].header.name, "d/a.txt");
    EXPECT_EQ((*got)[1].header.size, 1000);
    EXPECT_EQ((*got)[1].header.mtimeSec, 1700000000);
    EXPECT_EQ((*got)[1].content, std::string(1000, 'a'));
    EXPECT_EQ((*got)[2].header.typeflag, '2');
    EXPECT_EQ((*got)[2].header.linkname, "a.txt");
    EXPECT_EQ((*got)[3].header.typeflag, '1');
    EXPECT_EQ((*got)[3].header.linkname, "d/a.txt");
    EXPECT_EQ((*got)[4].content, "");
  }
}

// next() has to step over what the caller left unread. Entry a takes 2000 bytes plus 48 of
// padding, and one byte is read, so 2047 bytes must be skipped before b's header. Stopping
// anywhere else would parse content or padding as a header.
TEST(TarReader, SkipsUnreadContent) {
  TarReader r(memoryReader(TarBuilder().file("a", std::string(2000, 'a')).file("b", "bee").finish()));
  auto a = r.next();
  ASSERT_TRUE(a.ok() && a->has_value());
  char c;
  ASSERT_EQ(*r.read(&c, 1), 1u);  // read a little of a, leave the rest
  auto b = r.next();
  ASSERT_TRUE(b.ok() && b->has_value()) << (b.ok() ? "end" : b.error().message());
  EXPECT_EQ((*b)->name, "b");
  auto end = r.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

// Extended headers change the entry that follows them and do not show up themselves. The builder
// calls below yield six entries, and the indexes in the checks count those alone.
TEST(TarReader, MergesExtendedHeadersAndLongNames) {
  // 155 characters, more than the 100-byte name field can hold, so the full name can come from
  // nowhere but the PAX record. The 120-character link target does the same for the link field.
  const std::string longName = std::string(150, 'n') + "/file";
  const std::string longLink = std::string(120, 'k');
  const std::string tar = TarBuilder()
                              .pax({{"path", longName},
                                    {"mtime", "1600000000.25"},
                                    {"uid", "4000000"},
                                    {"gid", "77"},
                                    {"uname", "someone"},
                                    {"atime", "1.5"}})
                              .file("short-name", "content")
                              .pax({{"linkpath", longLink}})
                              .symlink("sym", "short")
                              .gnuLong('L', "gnu/" + std::string(200, 'g'))
                              .gnuLong('K', "gnu-target-" + std::string(200, 't'))
                              .hardlink("x", "y")
                              // PAX records win over GNU long names.
                              .gnuLong('L', "from-gnu")
                              .pax({{"path", "from-pax"}})
                              .file("header-name", "")
                              .add(Entry{.type = '0', .name = "name", .mode = 0644, .prefix = "the/prefix"})
                              // Of two extended headers in a row only the second applies.
                              .pax({{"path", "first"}, {"uid", "5"}})
                              .pax({{"path", "second"}})
                              .file("plain", "")
                              .finish();
  auto got = readAll(tar);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 6u) << "extended headers must not appear as entries";
  const TarHeader& f = (*got)[0].header;
  EXPECT_EQ(f.name, longName);
  EXPECT_EQ(f.mtimeSec, 1600000000);
  // The fraction .25 of the mtime record becomes 250000000 nanoseconds.
  EXPECT_EQ(f.mtimeNsec, 250000000);
  // 4000000 is above 2097151, the largest value that seven octal digits can express, so it also
  // shows that the record is used in place of the header field.
  EXPECT_EQ(f.uid, 4000000);
  EXPECT_EQ(f.gid, 77);
  EXPECT_EQ((*got)[0].content, "content");
  EXPECT_EQ((*got)[1].header.name, "sym");
  EXPECT_EQ((*got)[1].header.linkname, longLink);
  EXPECT_EQ((*got)[2].header.name, "gnu/" + std::string(200, 'g'));
  EXPECT_EQ((*got)[2].header.linkname, "gnu-target-" + std::string(200, 't'));
  EXPECT_EQ((*got)[3].header.name, "from-pax");
  EXPECT_EQ((*got)[4].header.name, "the/prefix/name");
  EXPECT_EQ((*got)[5].header.name, "second");
  // The uid of 5 came with the first of the two extended headers. That header is dropped as a
  // whole, not merged key by key, so the file's own uid of 0 stands.
  EXPECT_EQ((*got)[5].header.uid, 0);
}

TEST(TarReader, ExtendedHeaderSizeAndNegativeTime) {
  // A PAX size replaces the header's (which may be too small to hold it).
  const std::string body(100000, 'b');
  // The header says size 0 while 100000 bytes follow, so raw() is used to write the body, which
  // add() would have left out. If the reader trusted the header, it would take the first block of
  // b's for the next header.
  const std::string tar = TarBuilder()
                              .pax({{"size", "100000"}, {"mtime", "-1.5"}})
                              .raw(header(Entry{.type = '0', .name = "big", .declaredSize = 0}) + padded(body))
                              .finish();
  auto got = readAll(tar);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].header.size, 100000);
  EXPECT_EQ((*got)[0].content, body);
  // Seconds are rounded down and nanoseconds stay non-negative: -1.5 is -2 seconds plus 500000000
  // nanoseconds.
  EXPECT_EQ((*got)[0].header.mtimeSec, -2);
  EXPECT_EQ((*got)[0].header.mtimeNsec, 500000000);
}

// Unlike an 'x' header, a 'g' header is handed to the caller, with its records as readable
// content, and the entry after it keeps its own name.
TEST(TarReader, GlobalHeaderIsAnEntryOfItsOwn) {
  const std::string tar = TarBuilder().pax({{"comment", "hello"}}, 'g', "pax_global_header").file("a", "x").finish();
  auto got = readAll(tar);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].header.typeflag, 'g');
  EXPECT_EQ((*got)[0].header.name, "pax_global_header");
  EXPECT_EQ((*got)[0].content, paxRecords({{"comment", "hello"}}));
  EXPECT_EQ((*got)[1].header.name, "a");
}

TEST(TarReader, NumericFields) {
  // GNU base-256: a size beyond the octal field, and a negative one.
  std::string big = header(Entry{.type = '5', .name = "d/"});
  // The 0x80 in the first byte marks a binary big-endian number. The 1 stands before four zero
  // bytes, which makes 1 << 32. Twelve bytes of 0xff, used for the next header, read as -1 in
  // two's complement.
  big = patched(big, 124, std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12));
  std::string negative = patched(header(Entry{.type = '5', .name = "n/"}), 124, std::string(12, '\xff'));
  std::string spaces = patched(header(Entry{.type = '5', .name = "s/"}), 100, std::string("  755 \0\0", 8));
  // The three headers follow each other directly because they are directories: their size is
  // reported but no content is expected after them, whatever it says. The same -1 on a regular
  // file is refused further down.
  auto got = readAll(big + negative + spaces + std::string(1024, '\0'));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].header.size, std::int64_t{1} << 32);
  EXPECT_EQ((*got)[1].header.size, -1);
  // Leading spaces and a trailing space before the NULs are accepted around the octal digits.
  EXPECT_EQ((*got)[2].header.mode, 0755);

  // A regular file cannot have a negative size.
  auto bad = readAll(patched(header(Entry{.name = "f"}), 124, std::string(12, '\xff')) + std::string(1024, '\0'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid tar header: negative size");
}

TEST(TarReader, EndOfArchive) {
  // One header block and one padded content block, 1024 bytes, without end blocks, so that each
  // case can add its own ending or cut the archive short.
  const std::string one = TarBuilder().file("a", "x").unfinished();
  struct Case {
    const char* what;
    std::string tar;
    std::string error;  // "" when the archive ends cleanly after "a"
  } cases[] = {
      {"two zero blocks", one + std::string(1024, '\0'), ""},
      {"one zero block", one + std::string(512, '\0'), ""},
      {"no end blocks", one, ""},
      {"trailing padding", one + std::string(10240, '\0'), ""},
      {"header after one zero block", one + std::string(512, '\0') + header(Entry{.name = "b"}),
       "invalid tar header: data after end-of-archive marker"},
      {"cut inside the content", one.substr(0, 513), "unexpected end of archive"},
      {"cut inside a header", one + header(Entry{.name = "b"}).substr(0, 100), "unexpected end of archive"},
      {"cut inside the padding", one.substr(0, 600), "unexpected end of archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = readAll(c.tar);
    // Input that stops on a block boundary after a whole entry counts as a clean end, with two,
    // one or no zero blocks. Input that stops within a block is an error, as is a header after a
    // zero block.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].content, "x");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(TarReader, RefusesCorruptHeadersForGood) {
  std::string tar = TarBuilder().file("a", "x").file("b", "y").finish();
  // Entry a fills blocks 0 and 1, so b's header starts at 1024 and this is the eleventh byte of
  // its name. Flipping one bit shifts the sum by one, while the stored checksum stays.
  tar[512 * 2 + 10] ^= 1;  // a byte of b's name: the checksum no longer matches
  TarReader r(memoryReader(tar));
  auto a = r.next();
  ASSERT_TRUE(a.ok() && a->has_value());
  // The second call must give the same error again: after a bad header the reader does not go
  // looking for a later one that parses.
  for (int i = 0; i < 2; ++i) {
    auto b = r.next();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "invalid tar header: checksum mismatch");
  }

  // The first case is a block of zeros but for its last byte, so it is no end marker and must pass
  // as a header. The record "5 a=b\n" is really 6 bytes long, and "30 a=b\n" claims more than the
  // body holds. The 'L' entry declares 1 MiB plus one byte but carries no data, so its error shows
  // that the declared size is refused before the body is read.
  struct Case {
    std::string tar;
    std::string error;
  } cases[] = {
      {std::string(511, '\0') + "x" + std::string(1024, '\0'), "invalid tar header: checksum mismatch"},
      {patched(header(Entry{.name = "f"}), 100, "9999999"), "invalid tar header: invalid mode field"},
      {TarBuilder().add(Entry{.type = 'x', .name = "p", .body = "5 a=b\n"}).file("f", "").finish(),
       "invalid PAX record"},
      {TarBuilder().add(Entry{.type = 'x', .name = "p", .body = "30 a=b\n"}).file("f", "").finish(),
       "invalid PAX record"},
      {TarBuilder().pax({{"uid", "abc"}}).file("f", "").finish(), "invalid PAX record uid=abc"},
      {TarBuilder().pax({{"path", std::string("a\0/../../b", 10)}}).file("f", "").finish(), "invalid PAX record"},
      {TarBuilder().pax({{"linkpath", std::string("x\0y", 3)}}).symlink("l", "t").finish(), "invalid PAX record"},
      {TarBuilder().pax({{"GNU.sparse.major", "1"}}).file("GNUSparseFile.0/f", "").finish(),
       "tar entry GNUSparseFile.0/f: sparse files are not supported"},
      {TarBuilder().add(Entry{.type = 'L', .name = "l", .declaredSize = (1 << 20) + 1}).finish(),
       "invalid tar header: extended header too large"},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.tar);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Failures from open() and from read() come back the same way, so a test need not know at which of
// the two a bad stream is noticed.
core::Result<std::string> gunzip(const std::string& compressed, std::size_t chunk = SIZE_MAX) {
  auto gz = extract::GzipReader::open(memoryReader(compressed, chunk));
  if (!gz) return gz.error();
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = (*gz)->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(GzipReader, MembersTruncationAndGarbage) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i * 7919 % 10007);
  const std::string first = data.substr(0, 12345), second = data.substr(12345);
  // Two members written at different compression levels, back to back. They must decode as one
  // stream, with nothing at the seam.
  const std::string two = gzip(first) + gzip(second, 1);
  // Chunks of 3 bytes split the 10-byte gzip header as well as the trailer.
  for (std::size_t chunk : {std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
    auto got = gunzip(two, chunk);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, data);
  }
  // An empty member in between changes nothing.
  auto got = gunzip(gzip(first) + gzip("") + gzip(second));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);

  // Cutting 4 bytes removes just the length at the end of the trailer: all data is there, yet the
  // stream still counts as truncated. Bytes that are not gzip give a different error at the start
  // than after a complete member.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "gzip: unexpected end of compressed stream"},
      {"plain text, not gzip", "gzip: invalid header"},
      {two.substr(0, two.size() - 4), "gzip: unexpected end of compressed stream"},
      {gzip(first).substr(0, 20), "gzip: unexpected end of compressed stream"},
      {gzip(first) + "garbage after the member", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    got = gunzip(c.in);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  std::string corrupt = gzip(data);
  // The trailer is four CRC bytes and then four length bytes, so size - 6 is the third byte of the
  // CRC. The compressed data itself is intact, and the error can come from the final check alone.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC of the trailer
  got = gunzip(corrupt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "gzip: incorrect data check");
}

}  // namespace
