/*
 * Builds small package trees on disk, runs Build on them and checks the resulting archive byte by
 * byte, entry by entry, and through the extractor and manifest check the node uses. The tests
 * start from the fixture's valid tree and change one aspect of it, so a result can be put down to
 * that change. Successful builds are read back with readPackage for parsed entries, or with gunzip
 * where raw tar headers matter. Refused builds are checked for their message and for leaving no
 * output file.
 */
#include "tools/vespack/lib/build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/fileio.hpp"
#include "internal/extract/extract.hpp"
#include "internal/extract/transfer.hpp"
#include "internal/minion/manifest.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/vespack/fixture.hpp"

namespace veskarine::vespack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::makeTree;
using testing::readPackage;
using testing::writeFile;

// Lists only the top level, and directory_iterator gives names in no particular order. Callers
// therefore compare without regard to order or expect a single name.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Tree a is built twice and tree b once: 2.pkg against 1.pkg shows that a repeated run changes
// nothing, and 3.pkg against 1.pkg shows that file metadata and creation order do not leak in. The
// lchown to foreign ids needs root or the equivalent capability; without it the test stops at that
// assertion.
TEST(Build, SameTreeGivesSameBytesWhateverTimesOwnersAndCreationOrder) {
  testutil::TempDir tmp("vespack-build");
  const std::string a = tmp / "a", b = tmp / "b";
  makeTree(a);
  writeFile(a + "/lib/one", "1");
  writeFile(a + "/lib/two", "22");
  // The same content, made in the opposite order, with other owners and
  // times, so directory order, inode numbers and metadata all differ.
  writeFile(b + "/lib/two", "22");
  // These files are written by hand because makeTree would repeat the order used for a. Their
  // contents and modes must stay identical to makeTree's, or the packages differ for a reason this
  // test is not about.
  writeFile(b + "/lib/one", "1");
  writeFile(b + "/panel/index.html", "<p>hello</p>\n");
  writeFile(b + "/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  writeFile(b + "/manifest.json", testing::kManifest);
  for (const char* p : {"/lib/one", "/bin/hello", "/lib"}) {
    ASSERT_EQ(::lchown((b + p).c_str(), 1234, 4321), 0);
    // The first element is the access time and the second the modification time. The 5 nanoseconds
    // make the sub-second part differ as well.
    const struct timespec times[2] = {{1234567890, 5}, {1234567890, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (b + p).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  auto first = Build(a, tmp / "1.pkg");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = Build(a, tmp / "2.pkg");
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto other = Build(b, tmp / "3.pkg");
  ASSERT_TRUE(other.ok()) << other.error().message();

  const std::string bytes = testutil::readFileText(tmp / "1.pkg");
  EXPECT_EQ(testutil::readFileText(tmp / "2.pkg"), bytes);
  EXPECT_EQ(testutil::readFileText(tmp / "3.pkg"), bytes);
  EXPECT_EQ(first->digest, other->digest);
  // The digest is the SHA-256 of the compressed package file, not of the tree or of the tar stream
  // inside it.
  EXPECT_EQ(first->digest, extract::FileSHA256(tmp / "1.pkg").valueOr(""));
  EXPECT_EQ(first->bytes, bytes.size());
  // Only the packages remain: no temporary file is left beside them.
  EXPECT_THAT(dirNames(tmp.path()), ::testing::UnorderedElementsAre("a", "b", "1.pkg", "2.pkg", "3.pkg"));
}

// One tree mixes names that are awkward to sort, unusual modes and a foreign owner, and the
// archive is then compared with an exact list. The order is that of siblings by byte value, with a
// directory's contents directly after the directory itself.
TEST(Build, EntriesSortedOwnedByRootUndatedWithPermissionBits) {
  testutil::TempDir tmp("vespack-build");
  const std::string root = tmp / "pkg";
  makeTree(root);
  writeFile(root + "/B", "upper case sorts first");
  writeFile(root + "/a/x", "x");
  writeFile(root + "/a-b", "hyphen");
  writeFile(root + "/a.txt", "dot", 0600);
  writeFile(root + "/secret", "", 0640);
  writeFile(root + "/bin/setuid", "s", 04755);
  // writeFile sets modes only on files. Directories it creates get 0777 less the umask, so a is
  // set explicitly here, while the 0755 wanted below for bin/ and panel/ relies on a umask of 022.
  ASSERT_EQ(::chmod((root + "/a").c_str(), 0750), 0);
  // With a non-root owner on one file, the uid and gid checks below cannot pass merely because the
  // test runs as root.
  ASSERT_EQ(::lchown((root + "/a.txt").c_str(), 1000, 1000), 0);

  auto res = Build(root, tmp / "p.pkg");
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto entries = readPackage(tmp / "p.pkg");

  // The type is the tar typeflag: '0' for a regular file, '5' for a directory. Directory names
  // carry a trailing slash, as they do in the archive.
  struct Want {
    std::string name;
    char type;
    std::int64_t mode;
    std::string content;
  };
  // Sorting whole path strings would give another order: "-" (0x2d) and "." (0x2e) come before "/"
  // (0x2f), so a-b and a.txt would precede a/x. Here the siblings a, a-b and a.txt are compared by
  // name alone, and a/x stays right behind a/.
  const std::vector<Want> want = {
      {"B", '0', 0644, "upper case sorts first"},
      {"a/", '5', 0750, ""},
      {"a/x", '0', 0644, "x"},
      {"a-b", '0', 0644, "hyphen"},
      {"a.txt", '0', 0600, "dot"},
      {"bin/", '5', 0755, ""},
      {"bin/hello", '0', 0755, "#!/bin/sh\necho hello\n"},
      {"bin/setuid", '0', 0755, "s"},  // set-id bits are not packaged
      {"manifest.json", '0', 0644, testing::kManifest},
      {"panel/", '5', 0755, ""},
      {"panel/index.html", '0', 0644, "<p>hello</p>\n"},
      {"secret", '0', 0640, ""},
  };
  // This has to be fatal, since the loop below indexes entries by positions in want.
  ASSERT_EQ(entries.size(), want.size());
  EXPECT_EQ(res->entries, want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& h = entries[i].header;
    EXPECT_EQ(h.name, want[i].name);
    EXPECT_EQ(h.typeflag, want[i].type);
    EXPECT_EQ(h.mode, want[i].mode);
    EXPECT_EQ(entries[i].content, want[i].content);
    EXPECT_EQ(h.uid, 0);
    EXPECT_EQ(h.gid, 0);
    EXPECT_EQ(h.mtimeSec, 0);
  }

  // The raw headers: ustar, no user or group names, no PAX headers for
  // short names.
  const std::string tar = testing::gunzip(tmp / "p.pkg");
  ASSERT_EQ(tar.size() % 512, 0U);
  const char* first = tar.data();
  // The archive starts with a header block, so these are offsets into the first entry's header.
  // The explicit length 6 keeps the trailing zero byte, which a plain literal would drop.
  EXPECT_EQ(std::string(first + 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(std::string(first + 263, 2), "00");
  EXPECT_EQ(std::string(first + 265, 64), std::string(64, '\0'));  // uname, gname
  EXPECT_EQ(tar.find("@PaxHeader"), std::string::npos);
  // Ends with the two zero blocks of the end-of-archive marker.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

  // A fixed gzip header: deflate, no flags (so no name), time 0, Unix.
  const std::string gz = testutil::readFileText(tmp / "p.pkg");
  // The fixed part of a gzip header is 10 bytes long, so this guards the index 9 below, which
  // holds the operating system byte.
  ASSERT_GE(gz.size(), 10U);
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(gz[9], '\x03');
}

// Covers a relative link, one whose target does not exist, an absolute one and one to a directory.
// Each must keep its target text unchanged. The link bindir appears without a trailing slash and
// as a link, so it is not followed into bin.
TEST(Build, SymbolicLinksArePackagedAsLinks) {
  testutil::TempDir tmp("vespack-build");
  const std::string root = tmp / "pkg";
  makeTree(root);
  fs::create_symlink("hello", root + "/bin/hi");
  fs::create_symlink("../panel/missing.html", root + "/bin/dangling");
  fs::create_symlink("/bin/hello", root + "/abs");  // the node judges it inside the package
  fs::create_directory_symlink("bin", root + "/bindir");

  auto res = Build(root, tmp / "p.pkg");
  ASSERT_TRUE(res.ok()) << res.error().message();
  std::map<std::string, std::string> links;
  for (const auto& e : readPackage(tmp / "p.pkg")) {
    if (e.header.typeflag == '2') links[e.header.name] = e.header.linkname;
  }
  EXPECT_EQ(
      links,
      (std::map<std::string, std::string>{
          {"abs", "/bin/hello"}, {"bin/dangling", "../panel/missing.html"}, {"bin/hi", "hello"}, {"bindir", "bin"}}));
}

// A ustar header has 100 bytes for the name, 155 for a prefix and 100 for a link target. The split
// path is 182 bytes long but divides at its second slash into a prefix of 121 and a name of 60.
// The name after "long/" is 150 bytes with no slash to divide it, and the link target is also 150,
// so each of those needs a PAX header.
TEST(Build, LongNamesAndLinkTargetsSurviveThroughPAXOnlyWhereNeeded) {
  testutil::TempDir tmp("vespack-build");
  const std::string root = tmp / "pkg";
  makeTree(root);
  // Fits ustar by splitting at a "/": no PAX header.
  const std::string split = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f');
  // One component longer than the 100-byte name field: needs PAX.
  const std::string longName = "long/" + std::string(150, 'n');
  const std::string longTarget = std::string(150, 'n');
  writeFile(root + "/" + split, "split");
  writeFile(root + "/" + longName, "long");
  fs::create_symlink(longTarget, root + "/long/link");

  auto res = Build(root, tmp / "p.pkg");
  ASSERT_TRUE(res.ok()) << res.error().message();
  std::map<std::string, std::string> seen;
  for (const auto& e : readPackage(tmp / "p.pkg")) {
    // A link is recorded by its target and anything else by its content. Looking up a name that is
    // absent yields an empty string, so a lost entry shows up below as a mismatch.
    seen[e.header.name] = e.header.typeflag == '2' ? e.header.linkname : e.content;
  }
  EXPECT_EQ(seen[split], "split");
  EXPECT_EQ(seen[longName], "long");
  EXPECT_EQ(seen["long/link"], longTarget);

  const std::string tar = testing::gunzip(tmp / "p.pkg");
  std::size_t paxHeaders = 0;
  for (std::size_t pos = tar.find("././@PaxHeader"); pos != std::string::npos;
       pos = tar.find("././@PaxHeader", pos + 1)) {
    // A match counts only when it starts a 512-byte block and the typeflag at offset 156 is 'x',
    // the mark of a PAX header for the next entry. This keeps the same text inside file data or a
    // PAX record from being counted.
    if (pos % 512 == 0 && tar[pos + 156] == 'x') ++paxHeaders;
  }
  EXPECT_EQ(paxHeaders, 2U);  // the long name and the long link target
}

// What vespack builds, the node's extractor unpacks, and the node's
// manifest check accepts the unpacked tree.
TEST(Build, NodeExtractsThePackageAndAcceptsItsManifest) {
  testutil::TempDir tmp("vespack-build");
  const std::string root = tmp / "pkg";
  makeTree(root);
  fs::create_symlink("hello", root + "/bin/hi");
  ASSERT_TRUE(Build(root, tmp / "p.pkg").ok());

  const std::string dest = tmp / "out";
  fs::create_directory(dest);
  // The archive limit is the policy's own package limit, and the extracted limit is four times
  // that, so raising the policy value moves both.
  const auto maxPackage = minion::DefaultPolicy().MaxPackageBytes;
  auto extracted = extract::ExtractTarGzFile(
      tmp / "p.pkg", dest, {.MaxArchiveBytes = maxPackage, .MaxExtractedBytes = 4 * maxPackage, .MaxEntries = 100000});
  ASSERT_TRUE(extracted.ok()) << extracted.error().message();
  auto m = minion::ParseManifest(testutil::readFileText(dest + "/manifest.json"));
  ASSERT_TRUE(m.ok());
  // Validate looks at the unpacked files as well as the manifest, for example whether the entry
  // points exist, so it can only run once extraction has filled dest.
  auto valid = minion::Validate(*m, minion::DefaultPolicy(), dest);
  EXPECT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_EQ(testutil::readFileText(dest + "/bin/hello"), "#!/bin/sh\necho hello\n");
  EXPECT_EQ(fs::read_symlink(dest + "/bin/hi"), "hello");
}

// Each case gets a fresh valid tree, applies its setup and expects Build to fail with the given
// text. The output must not exist afterwards, and nothing may remain beside pkg, which would
// reveal a leftover temporary file.
TEST(Build, RefusesTreesThePackageCannotCarry) {
  struct Case {
    std::string name;
    // A fatal assertion inside a setup leaves only that lambda, not the test, so the loop carries
    // on with the case.
    std::function<void(const std::string& root)> setup;
    std::string output;  // relative to the temporary directory
    std::string message;
  };
  // The refused link sits in bin, so its first ".." reaches the package root and the second leaves
  // it. The output case uses pkg/bin, which makeTree has already created, so the refusal cannot
  // come from a missing directory.
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/bin/pipe").c_str(), 0644), 0); }, "p.pkg",
       "/bin/pipe: a named pipe cannot be packaged; only regular files, directories and symbolic links can"},
      {"link out of the package",
       [](const std::string& r) { fs::create_symlink("../../etc/passwd", r + "/bin/passwd"); }, "p.pkg",
       "link target \"../../etc/passwd\" escapes destination"},
      {"name the node refuses", [](const std::string& r) { writeFile(r + "/back\\slash", "x"); }, "p.pkg",
       "back\\slash: the node would refuse this name"},
      {"output inside the tree", [](const std::string&) {}, "pkg/bin/p.pkg",
       "may not be written inside the directory it packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp("vespack-build");
    const std::string root = tmp / "pkg";
    makeTree(root);
    c.setup(root);
    auto res = Build(root, tmp / c.output);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(tmp / c.output));
    EXPECT_THAT(dirNames(tmp.path()), ElementsAreArray({"pkg"}));
  }
}

// Some refusals come from Build itself and others from the manifest check the node uses. For the
// latter, the test runs that check on the same tree and requires Build to pass its message on
// unchanged, after the manifest's path.
TEST(Build, RefusesAnInvalidManifestWithTheNodesMessage) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> setup;
    std::string message;  // part of the error
    bool byValidate;      // the error is Validate's, after the manifest's path
  };
  // The returned lambda holds its own copy of the text, because the parameter is gone by the time
  // a case runs. It runs after makeTree and so overwrites the valid manifest.
  const auto withManifest = [](std::string text) {
    return [text](const std::string& r) { writeFile(r + "/manifest.json", text); };
  };
  std::string badVersion = testing::kManifest;
  badVersion.replace(badVersion.find("1.2.3"), 5, "1.2");
  std::string badPanel = testing::kManifest;
  // The closing brace in the search text picks the entryPoint value and not the "panel" key before
  // it. The 8 characters replaced are the quoted word and that brace, so the result is still valid
  // JSON.
  badPanel.replace(badPanel.find("\"panel\"}"), 8, "\"panel/gone.html\"}");
  const std::vector<Case> cases = {
      {"version", withManifest(badVersion), "version \"1.2\" is not a valid semantic version (X.Y.Z)", true},
      {"entry point not executable",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/bin/hello").c_str(), 0644), 0); },
       "runtime.entryPoint \"bin/hello\" must be executable", true},
      {"panel missing", withManifest(badPanel), "panel.entryPoint \"panel/gone.html\" does not exist in the package",
       true},
      {"not JSON", withManifest("{\"kind\": "), "/pkg/manifest.json: invalid manifest JSON: ", false},
      {"no manifest", [](const std::string& r) { fs::remove(r + "/manifest.json"); }, "/pkg has no manifest.json",
       false},
      {"manifest is a link",
       [](const std::string& r) {
         // The link leads to a complete, valid manifest, so the refusal can only be about the file
         // being a link.
         fs::rename(r + "/manifest.json", r + "/real.json");
         fs::create_symlink("real.json", r + "/manifest.json");
       },
       "/pkg/manifest.json must be a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp("vespack-build");
    const std::string root = tmp / "pkg";
    makeTree(root);
    c.setup(root);
    auto res = Build(root, tmp / "p.pkg");
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().message(), HasSubstr(c.message));
    if (c.byValidate) {
      auto m = minion::ParseManifest(testutil::readFileText(root + "/manifest.json"));
      ASSERT_TRUE(m.ok());
      auto v = minion::Validate(*m, minion::DefaultPolicy(), root);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(res.error().message(), root + "/manifest.json: " + v.error().message());
    }
    EXPECT_FALSE(fs::exists(tmp / "p.pkg"));
  }
}

}  // namespace
}  // namespace veskarine::vespack
