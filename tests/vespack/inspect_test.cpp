/*
 * Checks what Inspect reports about a package and how formatEntry turns an entry into a line of
 * text. Packages come from Build, so a good one also shows that both sides agree on entries,
 * manifest and digest. Broken ones are made by cutting a good package short or by editing its tar
 * bytes and compressing them again. A bad archive makes Inspect fail as a whole, whereas a missing
 * manifest fails only the manifest part of a successful result.
 */
#include "tools/vespack/lib/inspect.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/tempdir.hpp"
#include "tests/vespack/fixture.hpp"
#include "tools/vespack/lib/build.hpp"

namespace veskarine::vespack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Inspect, ListsEntriesAndReadsTheManifest) {
  testutil::TempDir tmp("vespack-inspect");
  testing::makeTree(tmp / "pkg");
  fs::create_symlink("hello", tmp / "pkg/bin/hi");
  auto built = Build(tmp / "pkg", tmp / "p.pkg");
  ASSERT_TRUE(built.ok());

  auto in = Inspect(tmp / "p.pkg");
  ASSERT_TRUE(in.ok()) << in.error().message();
  // Sizes are right-aligned in a fixed column. The padding before the manifest's size is written
  // out for three digits, so kManifest has to stay between 100 and 999 bytes; 21 and 13 are the
  // lengths of the files makeTree writes.
  std::vector<std::string> lines;
  for (const auto& e : in->entries) lines.push_back(formatEntry(e));
  EXPECT_THAT(lines,
              ElementsAre("dir       0755          0 bin/", "file      0755         21 bin/hello",
                          "symlink   0777          0 bin/hi -> hello",
                          "file      0644        " + std::to_string(testing::kManifest.size()) + " manifest.json",
                          "dir       0755          0 panel/", "file      0644         13 panel/index.html"));
  ASSERT_TRUE(in->manifest.ok()) << in->manifest.error().message();
  EXPECT_EQ(in->manifest->ID, "com.example.minion.hello");
  EXPECT_EQ(in->manifest->Version, "1.2.3");
  EXPECT_EQ(in->manifest->Name, "Hello");
  EXPECT_EQ(in->digest, built->digest);
}

// The escape byte would start a terminal control sequence, so it is printed as the four characters
// \x1b and the name is put in quotes. The fifo claims 99 bytes, but its line shows 0.
TEST(Inspect, NamesFromTheArchiveCannotSteerTheTerminal) {
  InspectedEntry e{.type = '0', .mode = 0644, .size = 3, .name = "evil\x1b[2Jname"};
  EXPECT_EQ(formatEntry(e), "file      0644          3 \"evil\\x1b[2Jname\"");
  InspectedEntry fifo{.type = '6', .mode = 0600, .size = 99, .name = "pipe"};
  EXPECT_EQ(formatEntry(fifo), "fifo      0600          0 pipe");
}

TEST(Inspect, BadArchivesAndMissingManifestsAreReported) {
  testutil::TempDir tmp("vespack-inspect");
  testing::makeTree(tmp / "pkg");
  ASSERT_TRUE(Build(tmp / "pkg", tmp / "good.pkg").ok());
  const std::string good = testutil::readFileText(tmp / "good.pkg");
  testing::writeFile(tmp / "plain.txt", "this is not gzip");
  // Half the file keeps the gzip header intact, so the failure arises later in the reading than
  // for plain.txt. Only the start of the message is compared.
  testing::writeFile(tmp / "truncated.pkg", good.substr(0, good.size() / 2));

  struct Case {
    std::string file;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"plain.txt", "read package " + (tmp / "plain.txt") + ": gzip: invalid header"},
                         {"truncated.pkg", "read package " + (tmp / "truncated.pkg") + ": "},
                         {"missing.pkg", "no such file or directory"}}) {
    SCOPED_TRACE(c.file);
    auto in = Inspect(tmp / c.file);
    ASSERT_FALSE(in.ok());
    EXPECT_THAT(in.error().message(), HasSubstr(c.message));
  }

  // A readable archive without a manifest lists its entries and says so.
  // Build refuses such a tree, so rename the manifest inside a built
  // archive: "Manifest.json" is not the manifest.
  std::string tar = testing::gunzip(tmp / "good.pkg");
  const auto pos = tar.find("manifest.json");
  ASSERT_NE(pos, std::string::npos);
  // A name field begins its header block, so this confirms that the first match is the entry's
  // header and not text in some file's data.
  ASSERT_EQ(pos % 512, 0U);
  tar[pos] = 'M';
  unsigned sum = 0;  // the header checksum, recomputed
  // The tar checksum is the sum of the header's 512 bytes with its own 8-byte field, at offset
  // 148, counted as spaces, so the field is blanked before summing.
  std::memset(tar.data() + pos + 148, ' ', 8);
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[pos + i]);
  // Writes six octal digits and a zero byte, leaving the last of the blanks in place as the
  // field's eighth byte. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and
  // still fits.
  std::snprintf(tar.data() + pos + 148, 8, "%06o", sum);
  gzFile gz = gzopen((tmp / "renamed.pkg").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  gzclose(gz);

  auto in = Inspect(tmp / "renamed.pkg");
  ASSERT_TRUE(in.ok()) << in.error().message();
  // The renamed file still counts: bin/, bin/hello, Manifest.json, panel/ and panel/index.html.
  EXPECT_EQ(in->entries.size(), 5U);
  ASSERT_FALSE(in->manifest.ok());
  EXPECT_EQ(in->manifest.error().message(), "no manifest.json at the root of the archive");
}

}  // namespace
}  // namespace veskarine::vespack
