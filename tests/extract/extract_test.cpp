// ExtractTar and ExtractTarGzFile against small hostile and ordinary
// archives. Every test extracts into <tmp>/dest and checks at the end that
// nothing but dest appeared in <tmp>.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/extract/extract.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/tempdir.hpp"

namespace fs = std::filesystem;
using namespace veskarine;
using namespace veskarine::extract::testing;
using testutil::readFileText;

namespace {

// 256 MiB of archive, 1 GiB extracted and 100000 entries. Tests that probe a limit copy this and
// lower one field, so the other limits stay too high to interfere; HundredThousandEntries uses the
// entry count as it stands.
extract::Limits packageLimits() {
  extract::Limits l;
  l.MaxArchiveBytes = 268435456;
  l.MaxExtractedBytes = 1073741824;
  l.MaxEntries = 100000;
  return l;
}

// Lists one level only, dot files included. The set is sorted and free of duplicates, so it can be
// compared with a literal whatever order the directory yields.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Does not follow a final symlink, so the link itself is examined. A failed lstat is reported as
// st_mode 0, which no real file has because its type bits are never all zero.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// True for a dangling symlink too. The refusal tests depend on this: a check that followed links
// would miss an escaping link left behind with no target.
bool exists(const std::string& path) {
  return lstatOf(path).st_mode != 0;
}

// Gives each test a fresh temporary directory holding only dest. Whatever a test does, it must
// leave dest in place and put nothing beside it, or TearDown fails.
class Extract : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The umask applies to the mode, and
  // OrdinaryArchive later expects exactly 0755.
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }
  void TearDown() override {
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"dest"})) << "something was written outside dest";
  }

  // Feeds the archive in chunks of 999 bytes, which do not line up with tar's 512-byte blocks: the
  // first chunk ends 487 bytes into the second block. Headers and contents therefore have to be
  // pieced together across reads.
  core::Result<void> extract(const std::string& tar, extract::Limits limits = packageLimits()) {
    extract::TarReader reader(memoryReader(tar, 999));  // odd chunks: boundaries fall anywhere
    return extract::ExtractTar(reader, dest, limits);
  }
  std::string at(const std::string& rel) const { return dest + "/" + rel; }

  // Must stay declared before dest, since members are initialised in declaration order and dest is
  // built from tmp.
  testutil::TempDir tmp{"extract-test"};
  const std::string dest = tmp / "dest";
};

// Covers what must be accepted: names with "./" in them, parents without entries of their own, an
// absolute symlink target, a repeated directory and the old '\0' file type. The hard link comes
// after bin/tool because its target must already exist.
TEST_F(Extract, OrdinaryArchive) {
  const std::string tar = TarBuilder()
                              .add(Entry{.type = '5', .name = "./", .mode = 0700})
                              .dir("bin/")
                              .file("bin/tool", "#!/bin/sh\n", 0755)
                              .file("./a/./b", "nested")  // parents made on demand
                              .file("a/c", "")
                              .hardlink("a/hard", "bin/tool")
                              .symlink("abs", "/usr/bin/tool")
                              .dir("sub/")
                              .symlink("sub/x", "../y")
                              .dir("a/")  // a directory that already exists is fine
                              .add(Entry{.type = '\0', .name = "old-style", .body = "v7"})
                              .finish();
  auto r = extract(tar);
  ASSERT_TRUE(r.ok()) << r.error().message();

  EXPECT_EQ(names(dest), (std::set<std::string>{"a", "abs", "bin", "old-style", "sub"}));
  EXPECT_EQ(readFileText(at("bin/tool")), "#!/bin/sh\n");
  EXPECT_EQ(readFileText(at("a/b")), "nested");
  EXPECT_EQ(readFileText(at("old-style")), "v7");
  EXPECT_EQ(lstatOf(at("a/c")).st_size, 0);
  // Equal inode numbers prove a real hard link; a copy with the same content would have its own
  // inode.
  EXPECT_EQ(lstatOf(at("a/hard")).st_ino, lstatOf(at("bin/tool")).st_ino);
  EXPECT_EQ(fs::read_symlink(at("abs")).string(), "/usr/bin/tool");
  // The target is stored as written. Seen from sub/ it leads to dest/y, which is inside dest, so
  // the link is accepted although y does not exist.
  EXPECT_EQ(fs::read_symlink(at("sub/x")).string(), "../y");
  // The "./" entry is the root itself: its metadata is not applied.
  EXPECT_EQ(lstatOf(dest).st_mode & 07777, 0755u);
}

// Directories come before their children in the archive, so their modes and times cannot simply be
// applied on creation: 0555 would stop an ordinary user from adding ro/setuid, and each new child
// would move the directory's mtime.
TEST_F(Extract, ModesTimesAndOwnership) {
  const std::string tar =
      TarBuilder()
          .add(Entry{.type = '5', .name = "ro/", .mode = 0555, .uid = 1234, .gid = 5678, .mtime = 1500000000})
          .add(Entry{.type = '0',
                     .name = "ro/setuid",
                     .body = "x",
                     .mode = 04755,
                     .uid = 1234,
                     .gid = 5678,
                     .mtime = 1400000000})
          .add(Entry{.type = '5', .name = "ro/tmp/", .mode = 01777, .mtime = 1300000000})
          .add(Entry{.type = '0', .name = "ro/tmp/f", .body = "y", .mode = 02640, .mtime = 1200000000})
          .add(Entry{.type = '2', .name = "ro/link", .link = "setuid", .uid = 42, .gid = 43})
          .finish();
  auto r = extract(tar);
  ASSERT_TRUE(r.ok()) << r.error().message();

  // All metadata is taken before anything reads the files, because a read could change the access
  // time checked below. lstat makes ro/link report its own ids and not those of its target.
  const struct stat ro = lstatOf(at("ro")), setuid = lstatOf(at("ro/setuid")), tmpDir = lstatOf(at("ro/tmp")),
                    f = lstatOf(at("ro/tmp/f")), link = lstatOf(at("ro/link"));
  EXPECT_EQ(ro.st_mode & 07777, 0555u);
  // The mask 07777 drops the file type and keeps the set-id and sticky bits. On Linux a chown can
  // clear set-id bits, so this also checks that the mode survives the change of owner.
  EXPECT_EQ(setuid.st_mode & 07777, 04755u);
  EXPECT_EQ(tmpDir.st_mode & 07777, 01777u);
  EXPECT_EQ(f.st_mode & 07777, 02640u);
  // Parents' times are set after their children were written.
  EXPECT_EQ(ro.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(tmpDir.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(setuid.st_mtim.tv_sec, 1400000000);
  // The access time is set from the archive's mtime as well.
  EXPECT_EQ(setuid.st_atim.tv_sec, 1400000000);
  EXPECT_EQ(f.st_mtim.tv_sec, 1200000000);
  ASSERT_TRUE(S_ISLNK(link.st_mode));
  // Only root can give files to arbitrary ids. For any other user these checks would fail, and
  // AsAnOrdinaryUserOwnershipStays covers that side.
  if (::geteuid() == 0) {
    EXPECT_EQ(ro.st_uid, 1234u);
    EXPECT_EQ(ro.st_gid, 5678u);
    EXPECT_EQ(setuid.st_uid, 1234u);
    EXPECT_EQ(f.st_uid, 0u);
    EXPECT_EQ(link.st_uid, 42u);
    EXPECT_EQ(link.st_gid, 43u);
  }
}

// One archive of writable, set-id and sticky entries with strangers' ids,
// extracted both ways: an operating-system payload keeps all of it, a
// package becomes root's with nothing writable by group or others and no
// set-id or sticky bit, whatever the archive says (running as another
// user, the owner is that user's either way).
TEST_F(Extract, OwnershipArchiveOrRoot) {
  // The ids are all different from 0, so an owner kept from the archive can be told from root in
  // every entry.
  const std::string tar =
      TarBuilder()
          .add(Entry{.type = '5', .name = "open/", .mode = 0777, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '0', .name = "open/manifest.json", .body = "{}", .mode = 0666, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '0', .name = "open/setuid", .body = "x", .mode = 06777, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '5', .name = "sticky/", .mode = 01777, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '5', .name = "setgid/", .mode = 02775, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '0', .name = "setgid/f", .body = "y", .mode = 0640, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '0', .name = "private", .body = "z", .mode = 0700, .uid = 1234, .gid = 5678})
          .add(Entry{.type = '2', .name = "open/link", .link = "setuid", .uid = 42, .gid = 43})
          .hardlink("hard", "open/setuid")
          .finish();
  // One row per path with the mode expected in each pass. Root's column is the archive's mode
  // without 07000 and 0022: 06777 and 02775 both become 0755, while 0640 and 0700 have none of
  // those bits and stay. "hard" shares its inode with open/setuid, so both rows expect the same.
  struct Want {
    const char* rel;
    mode_t archiveMode, rootMode;  // 0: a symbolic link
    uid_t archiveUid;
  } const want[] = {
      {"open", 0777, 0755, 1234},
      {"open/manifest.json", 0666, 0644, 1234},
      {"open/setuid", 06777, 0755, 1234},
      {"sticky", 01777, 0755, 1234},
      {"setgid", 02775, 0755, 1234},
      {"setgid/f", 0640, 0640, 1234},
      {"private", 0700, 0700, 1234},
      {"hard", 06777, 0755, 1234},
      {"open/link", 0, 0, 42},
  };
  // Both passes read the same bytes into separate directories below dest, which keeps the results
  // apart and still satisfies TearDown.
  for (auto ownership : {extract::Ownership::Archive, extract::Ownership::Root}) {
    const bool root = ownership == extract::Ownership::Root;
    const std::string into = at(root ? "root" : "archive");
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    // Each pass needs its own reader, as the first one has been read through to the end.
    extract::TarReader reader(memoryReader(tar, 999));
    auto r = extract::ExtractTar(reader, into, packageLimits(), ownership);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const Want& w : want) {
      const struct stat st = lstatOf(into + "/" + w.rel);
      // Mode 0 marks the symlink row, where only the type is checked. No other entry in the table
      // has mode 0, so the marker is unambiguous.
      if (w.archiveMode == 0) {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << w.rel;
      } else {
        EXPECT_EQ(st.st_mode & 07777, root ? w.rootMode : w.archiveMode) << w.rel << (root ? " (root)" : " (archive)");
      }
      if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, root ? 0u : w.archiveUid) << w.rel;
        // The table holds no group ids: the symlink was archived with 43 and everything else with
        // 5678, so the marker picks between them.
        EXPECT_EQ(st.st_gid, root ? 0u : (w.archiveMode == 0 ? 43u : 5678u)) << w.rel;
      }
    }
  }
}

// Without root, ownership stays with the extracting user while modes and
// times follow the archive. Run in a child that gives up root.
TEST_F(Extract, AsAnOrdinaryUserOwnershipStays) {
  // The test has to start as root, both to hand dest over and to change its own ids.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  constexpr uid_t kNobody = 65534;
  // Once the child is no longer root it needs search permission on tmp to reach dest.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // dest has mode 0755, so the child can only create entries in it as its owner.
  ASSERT_EQ(::chown(dest.c_str(), kNobody, kNobody), 0);
  // The 0555 directory matters more here than under root, who may write into it regardless of its
  // mode. If that mode were set before ro/f was created, the child's extraction would fail.
  const std::string tar =
      TarBuilder()
          .add(Entry{.type = '5', .name = "ro/", .mode = 0555, .uid = 1234, .gid = 1234, .mtime = 1500000000})
          .add(Entry{.type = '0', .name = "ro/f", .body = "data", .mode = 0640, .uid = 1234, .mtime = 1400000000})
          .finish();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process would no longer be allowed to change it. Exit
    // code 2 tells a failed switch from a failed extraction, which gives 1.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    // The result travels back as an exit code, since a test failure recorded in the child would
    // not reach the parent. _exit skips destructors, so the child's copy of tmp does not delete
    // the tree the parent is about to inspect.
    auto r = extract(tar);
    ::_exit(r.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const struct stat ro = lstatOf(at("ro")), f = lstatOf(at("ro/f"));
  // The parent is still root and can inspect everything, including the 0640 file read at the end.
  EXPECT_EQ(ro.st_uid, kNobody);
  EXPECT_EQ(f.st_uid, kNobody);
  EXPECT_EQ(f.st_gid, kNobody);
  EXPECT_EQ(ro.st_mode & 07777, 0555u);
  EXPECT_EQ(f.st_mode & 07777, 0640u);
  EXPECT_EQ(ro.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(f.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(readFileText(at("ro/f")), "data");
}

// The deep name has 3 * 90 + 2 = 272 characters, more than a ustar header's name and prefix fields
// can hold together. Each extended header must replace the field of the next entry only: the PAX
// path and GNU 'L' its name, GNU 'K' its link target, so "ignored" is never looked up.
TEST_F(Extract, LongNamesFromExtendedHeaders) {
  const std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + std::string(90, 'f');
  const std::string tar = TarBuilder()
                              .pax({{"path", deep}, {"mtime", "1234567890.5"}})
                              .file("truncated", "pax")
                              .gnuLong('L', "gnu/" + std::string(150, 'g'))
                              .file("also-truncated", "gnu")
                              .gnuLong('K', deep)
                              .hardlink("link-to-deep", "ignored")
                              .finish();
  auto r = extract(tar);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFileText(at(deep)), "pax");
  // The PAX time 1234567890.5 has a fraction that a plain header's whole seconds cannot carry; .5
  // is 500000000 ns.
  EXPECT_EQ(lstatOf(at(deep)).st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(readFileText(at("gnu/" + std::string(150, 'g'))), "gnu");
  EXPECT_EQ(lstatOf(at("link-to-deep")).st_ino, lstatOf(at(deep)).st_ino);
  // The short name in the entry's own header must give way to the PAX path, not be created
  // alongside it.
  EXPECT_FALSE(exists(at("truncated")));
}

// Each archive fails with exactly this message, and what it tried to
// create outside dest or through a link does not exist.
TEST_F(Extract, RefusesHostileEntries) {
  const std::string parent = tmp.path();
  // Symlink targets are resolved from the link's own directory: "../../x" in a/evil climbs from
  // dest/a to the parent of dest. Absolute targets are accepted as links, so the "up" cases are
  // refused only when a later entry tries to pass through the link. Unsupported types appear in
  // the message as character codes, '3' as 51 and 'g' as 103.
  struct Case {
    const char* what;
    std::string tar;
    // Compared in full. Backslashes in the raw strings are literal, so the message for the entry
    // named a\b is expected to show the backslash doubled.
    std::string error;
    std::string mustNotExist;  // relative to dest, or absolute
  } cases[] = {
      {"absolute name", TarBuilder().file("/etc/passwd", "x").finish(), R"(unsafe tar entry path "/etc/passwd")"},
      {"backslash", TarBuilder().file("a\\b", "x").finish(), R"(unsafe tar entry path "a\\b")", "a\\b"},
      {"empty name", TarBuilder().file("", "x").finish(), R"(unsafe tar entry path "")"},
      {"dot-dot", TarBuilder().file("../x", "x").finish(), R"(tar entry "../x" escapes destination)", parent + "/x"},
      {"dot-dot inside", TarBuilder().file("a/../../x", "x").finish(), R"(tar entry "a/../../x" escapes destination)",
       parent + "/x"},
      {"file as the root", TarBuilder().file("./", "x").finish(),
       R"(archive entry "./" resolves to the extraction root)"},
      {"symlink escaping", TarBuilder().symlink("evil", "../..").finish(),
       R"(archive symlink "evil": link target "../.." escapes destination: )" +
           fs::path(parent).parent_path().string() + " is outside " + dest,
       "evil"},
      {"symlink escaping from below", TarBuilder().dir("a/").symlink("a/evil", "../../x").finish(),
       R"(archive symlink "a/evil": link target "../../x" escapes destination: )" + parent + "/x is outside " + dest,
       "a/evil"},
      {"empty symlink", TarBuilder().symlink("l", "").finish(),
       R"(archive symlink "l": unsafe empty or platform-specific link target "")", "l"},
      {"file through a symlink parent", TarBuilder().dir("real/").symlink("d", "real").file("d/f", "x").finish(),
       R"(unsafe parent for archive entry "d/f": parent )" + dest + "/d is a symlink", "real/f"},
      {"file through an absolute symlink", TarBuilder().symlink("up", parent).file("up/pwned", "x").finish(),
       R"(unsafe parent for archive entry "up/pwned": parent )" + dest + "/up is a symlink", parent + "/pwned"},
      {"directory through a symlink", TarBuilder().symlink("up", parent).dir("up/pwned/").finish(),
       R"(unsafe parent for archive entry "up/pwned/": parent )" + dest + "/up is a symlink", parent + "/pwned"},
      {"file below a file", TarBuilder().file("f", "x").file("f/g", "y").finish(),
       R"(unsafe parent for archive entry "f/g": parent )" + dest + "/f is not a directory"},
      {"hard link to a directory", TarBuilder().dir("d/").hardlink("l", "d").finish(),
       R"(archive hard link "l" target "d" is not an existing regular file)", "l"},
      {"hard link to a symlink", TarBuilder().file("f", "x").symlink("s", "f").hardlink("l", "s").finish(),
       R"(archive hard link "l" target "s" is not an existing regular file)", "l"},
      {"hard link to a later file", TarBuilder().hardlink("l", "f").file("f", "x").finish(),
       R"(archive hard link "l" target "f" is not an existing regular file)", "f"},
      {"hard link to the root", TarBuilder().hardlink("l", "./").finish(),
       R"(archive hard link "l" has unsafe target: )" + parent + " is outside " + dest, "l"},
      {"hard link escaping", TarBuilder().hardlink("l", "../x").finish(),
       R"(archive hard link "l": tar entry "../x" escapes destination)", "l"},
      {"hard link to an absolute path", TarBuilder().hardlink("l", "/etc/passwd").finish(),
       R"(archive hard link "l": unsafe tar entry path "/etc/passwd")", "l"},
      {"hard link through a symlink", TarBuilder().symlink("s", "/").hardlink("l", "s/etc/passwd").finish(),
       R"(archive hard link "l" has unsafe target: parent )" + dest + "/s is a symlink", "l"},
      {"duplicate file", TarBuilder().file("f", "one").file("f", "two").finish(),
       R"(archive file "f": duplicate archive target )" + dest + "/f"},
      {"file over a symlink", TarBuilder().dir("real/").symlink("x", "real/y").file("x", "two").finish(),
       R"(archive file "x": duplicate archive target )" + dest + "/x", "real/y"},
      {"file over a dangling symlink", TarBuilder().symlink("x", "nowhere").file("x", "two").finish(),
       R"(archive file "x": duplicate archive target )" + dest + "/x", "nowhere"},
      {"symlink over a file", TarBuilder().file("x", "one").symlink("x", "y").finish(),
       R"(archive symlink "x": duplicate archive target )" + dest + "/x"},
      {"hard link over a file", TarBuilder().file("x", "one").file("y", "").hardlink("x", "y").finish(),
       R"(archive hard link "x": duplicate archive target )" + dest + "/x"},
      {"directory over a file", TarBuilder().file("x", "one").dir("x/").finish(),
       R"(archive directory "x/" collides with a non-directory)"},
      {"directory over a symlink to a directory", TarBuilder().dir("real/").symlink("d", "real").dir("d/").finish(),
       R"(archive directory "d/" collides with a non-directory)"},
      {"character device", TarBuilder().add(Entry{.type = '3', .name = "dev/null"}).finish(),
       R"(unsupported tar entry type 51 for "dev/null")", "dev"},
      {"block device", TarBuilder().add(Entry{.type = '4', .name = "sda"}).finish(),
       R"(unsupported tar entry type 52 for "sda")", "sda"},
      {"named pipe", TarBuilder().add(Entry{.type = '6', .name = "fifo"}).finish(),
       R"(unsupported tar entry type 54 for "fifo")", "fifo"},
      {"contiguous file", TarBuilder().add(Entry{.type = '7', .name = "c", .body = "x"}).finish(),
       R"(unsupported tar entry type 55 for "c")", "c"},
      {"PAX global header", TarBuilder().pax({{"comment", "x"}}, 'g', "pax_global_header").file("a", "x").finish(),
       R"(unsupported tar entry type 103 for "pax_global_header")", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty dest, or leftovers would turn up as duplicates. remove_all deletes
    // symlinks without following them, which matters here because some cases leave links to "/" or
    // to the parent directory.
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    auto r = extract(c.tar);
    // Fatal, because there is no error to read from a successful result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    if (!c.mustNotExist.empty()) {
      const std::string p = c.mustNotExist.front() == '/' ? c.mustNotExist : at(c.mustNotExist);
      EXPECT_FALSE(exists(p)) << p;
    }
    // Repeats TearDown's check inside the loop so that a stray file is reported under the case
    // that wrote it.
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"dest"}));
  }
  // Nothing was ever written through a link into the real file system.
  EXPECT_NE(readFileText("/etc/passwd"), "x");
}

// The root itself is never followed or created: a symlink to a perfectly good directory, a plain
// file and a missing path are each refused.
TEST_F(Extract, RootMustBeARealDirectory) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  std::ofstream(at("file")) << "x";
  const std::string tar = TarBuilder().file("f", "x").finish();
  extract::TarReader r1(memoryReader(tar));
  auto r = extract::ExtractTar(r1, at("link"), packageLimits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "extraction root must be a real directory: " + at("link"));
  extract::TarReader r2(memoryReader(tar));
  // The expected message has no trailing slash, which shows that the path is cleaned before it is
  // inspected.
  r = extract::ExtractTar(r2, at("file") + "/", packageLimits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "extraction root must be a real directory: " + at("file"));
  extract::TarReader r3(memoryReader(tar));
  r = extract::ExtractTar(r3, at("missing"), packageLimits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inspect extraction root: lstat " + at("missing") + ": no such file or directory");
  // Refusing the symlinked root must also mean that nothing reached the directory behind it.
  EXPECT_FALSE(exists(at("real/f")));

  // A relative destination is taken from the working directory, and an
  // unclean one is cleaned.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is restored before the next assertion,
  // so a failing one cannot leave later tests in a directory that is about to be deleted.
  fs::current_path(tmp.path());
  extract::TarReader r4(memoryReader(tar));
  r = extract::ExtractTar(r4, "dest/./real/", packageLimits());
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFileText(at("real/f")), "x");
}

// A limit of 3 passes with 3 files although the PAX header comes on top of them, and fails with 4.
// A limit of 0 means no entries at all, not unlimited.
TEST_F(Extract, EntryCountLimit) {
  struct Case {
    std::int64_t maxEntries;
    int entries;
    bool ok;
  } cases[] = {{3, 3, true}, {3, 4, false}, {1, 0, true}, {0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    TarBuilder b;
    b.pax({{"comment", "extended headers are not entries"}});
    for (int i = 0; i < c.entries; ++i) b.file("f" + std::to_string(i), "x");
    auto limits = packageLimits();
    limits.MaxEntries = c.maxEntries;
    auto r = extract(b.finish(), limits);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "archive contains more than " + std::to_string(c.maxEntries) + " entries");
      // The last entry is refused as it is read: all before it were written.
      EXPECT_EQ(names(dest).size(), static_cast<std::size_t>(c.maxEntries));
    }
  }
}

TEST_F(Extract, ExtractedSizeLimit) {
  // The limit is 1000 bytes. 600 + 400 just fits and 600 + 401 does not. A directory declaring 900
  // leaves room for a 1000-byte file, yet one declaring 1001 fails by itself. After 1000 bytes of
  // files, even a symlink declaring 1 byte is too much.
  struct Case {
    const char* what;
    std::string tar;
    bool ok;
  } cases[] = {
      {"exactly the limit", TarBuilder().file("a", std::string(600, 'a')).file("b", std::string(400, 'b')).finish(),
       true},
      {"one byte over", TarBuilder().file("a", std::string(600, 'a')).file("b", std::string(401, 'b')).finish(), false},
      // Non-file sizes are checked but not counted.
      {"directory size not counted",
       TarBuilder()
           .add(Entry{.type = '5', .name = "d/", .declaredSize = 900})
           .file("a", std::string(1000, 'a'))
           .finish(),
       true},
      {"directory size checked", TarBuilder().add(Entry{.type = '5', .name = "d/", .declaredSize = 1001}).finish(),
       false},
      {"symlink size checked",
       TarBuilder()
           .file("a", std::string(1000, 'a'))
           .add(Entry{.type = '2', .name = "l", .link = "a", .declaredSize = 1})
           .finish(),
       false},
      {"declared far beyond the content", TarBuilder().add(Entry{.name = "huge", .declaredSize = 1 << 30}).finish(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    auto limits = packageLimits();
    limits.MaxExtractedBytes = 1000;
    auto r = extract(c.tar, limits);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "archive exceeds extracted size limit of 1000 bytes");
      // The size in the header is checked before the file is created, so the refused entry leaves
      // not even an empty file. For "huge", the error is therefore the limit and not a missing
      // body.
      EXPECT_FALSE(exists(at("b")));
      EXPECT_FALSE(exists(at("huge")));
    }
  }
}

TEST_F(Extract, TruncatedOrCorruptArchive) {
  // The header of a takes bytes 0 to 511 and its padded content 512 to 1023, so b's header starts
  // at 1024 and its content at 1536. The offsets below rely on this layout.
  const std::string good = TarBuilder().file("a", "first").file("b", std::string(5000, 'b')).finish();
  std::string corrupt = good;
  // Flipping this bit changes the sum of the header bytes by 32, while the stored checksum stays
  // as it was.
  corrupt[1024 + 3] ^= 0x20;  // inside b's header
  // The first cut keeps b's header and 100 of its 5000 bytes, so the failure comes while writing
  // b. The second keeps 100 of the header's 512 bytes and fails before b is known.
  struct Case {
    const char* what;
    std::string tar;
    std::string error;
  } cases[] = {
      {"cut in the content", good.substr(0, 1024 + 512 + 100), "write " + at("b") + ": unexpected end of archive"},
      {"cut in a header", good.substr(0, 1024 + 100), "read tar entry: unexpected end of archive"},
      {"bad checksum", corrupt, "read tar entry: invalid tar header: checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    auto r = extract(c.tar);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // There is no rollback: entries completed before the failure stay on disk.
    EXPECT_EQ(readFileText(at("a")), "first");
  }
}

TEST_F(Extract, GzipFiles) {
  const std::string tar = TarBuilder().dir("d/").file("d/a", std::string(70000, 'a')).file("b", "bee").finish();
  // The archive already lies in dest when extraction starts, so this also shows that the root need
  // not be empty.
  const std::string archive = tmp / "dest/.archive.tar.gz";  // inside dest, as downloads are staged
  // Two gzip members split in the middle of an entry.
  std::ofstream(archive, std::ios::binary) << gzip(tar.substr(0, 3000)) + gzip(tar.substr(3000));
  auto r = extract::ExtractTarGzFile(archive, dest, packageLimits());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readFileText(at("d/a")), std::string(70000, 'a'));
  EXPECT_EQ(readFileText(at("b")), "bee");

  // The prefix of each message names the stage that failed: opening the file, opening the gzip
  // stream, or extracting. The truncated stream still has its gzip header, so it fails only at the
  // last stage.
  struct Case {
    const char* what;
    std::string content;  // "" for a missing file
    std::string error;
  } cases[] = {
      {"missing", "", "open staged archive: open " + archive + ": no such file or directory"},
      {"not gzip", tar, "open gzip stream: gzip: invalid header"},
      {"truncated", gzip(tar).substr(0, 100),
       "extract verified archive: read tar entry: gzip: unexpected end of compressed stream"},
      {"hostile", gzip(TarBuilder().file("../x", "x").finish()),
       R"(extract verified archive: tar entry "../x" escapes destination)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also deletes the archive staged inside dest, which is what makes the "missing" case missing.
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    // The temporary stream is flushed and closed at the end of this statement, before the archive
    // is opened for reading.
    if (!c.content.empty()) std::ofstream(archive, std::ios::binary) << c.content;
    r = extract::ExtractTarGzFile(archive, dest, packageLimits());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The package store's limit at full scale: 100000 entries pass, one more
// fails at the last. Empty files on a tmpfs keep this quick.
TEST(ExtractScale, HundredThousandEntries) {
  // /dev/shm is normally a tmpfs on Linux; elsewhere the ordinary temporary directory is used.
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string templ = base + "/extract-scale-XXXXXX";
  // mkdtemp replaces the X's in place, so the final path can only be copied from templ after this
  // call.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string parent = templ;
  TarBuilder b;
  b.dir("files/");
  // The directory entry counts too: 1 + 99999 files make exactly 100000.
  for (int i = 1; i < 100000; ++i) b.file("files/" + std::to_string(i), "");
  const std::string exact = b.finish();
  // The builder goes on after finish(), so this archive repeats all the entries of the first and
  // adds number 100001 at the end.
  const std::string oneMore = b.file("one-more", "").finish();
  for (const auto& [tar, ok] : {std::pair{exact, true}, std::pair{oneMore, false}}) {
    const std::string dest = parent + "/dest";
    // The second pass writes the same names again and would meet duplicates if the first pass's
    // files were still there.
    fs::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    extract::TarReader reader(memoryReader(tar));
    auto r = extract::ExtractTar(reader, dest, packageLimits());
    ASSERT_EQ(r.ok(), ok) << (r.ok() ? "" : r.error().message());
    if (!ok) {
      EXPECT_EQ(r.error().message(), "archive contains more than 100000 entries");
    }
    // Holds in both passes, since the larger archive is refused only at its last entry, after all
    // the files before it were written.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest + "/files"), fs::directory_iterator{}), 99999);
    EXPECT_FALSE(exists(dest + "/one-more"));
    EXPECT_EQ(names(parent), (std::set<std::string>{"dest"}));
  }
  // This test runs without the fixture and its TempDir, so it removes its own tree.
  fs::remove_all(parent);
}

}  // namespace
