// Share sections of smb.conf: the text steps on small literal files, the
// file operations on real files, checked with Samba's own testparm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fileio.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/legacynas/shares.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::legacynas {
namespace {

using ::testing::HasSubstr;

const std::string kDefault(kDefaultSmbConf);

std::string slurp(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string names(const std::vector<Share>& shares) {
  std::string out;
  for (const auto& s : shares) out += (out.empty() ? "" : ",") + s.Name;
  return out;
}

// Samba's own reading of a file: testparm must load it without an error
// and serve exactly the shares the package lists, with their paths.
void expectSambaAgrees(const std::string& conf) {
  const std::string out = conf + ".testparm-out", err = conf + ".testparm-err";
  const int rc = std::system(("testparm -s '" + conf + "' >'" + out + "' 2>'" + err + "'").c_str());
  const std::string dump = slurp(out), log = slurp(err);
  ASSERT_EQ(rc, 0) << log << dump;
  EXPECT_THAT(log, HasSubstr("Loaded services file OK.")) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Unknown parameter"))) << log;
  std::string served;
  for (std::string_view line : core::split(dump, "\n")) {
    if (line.starts_with('[') && line != "[global]") {
      served += (served.empty() ? "" : ",") + std::string(line.substr(1, line.size() - 2));
    }
  }
  auto listed = ListShares(conf);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(served, names(*listed)) << dump;
  for (const auto& s : *listed) {
    EXPECT_THAT(dump, HasSubstr("\tpath = " + s.Path + "\n")) << s.Name;
  }
}

TEST(ShareName, PatternAndReservedName) {
  for (std::string ok : std::vector<std::string>{"a", "Z", "7", "media", "a-b_c", "0_-", std::string(32, 'x')}) {
    EXPECT_TRUE(ValidateShareName(ok).ok()) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", std::string(33, 'x'), "_a", "-a", "a.b", "a/b", "../x", "a b",
                                                  "a]", "caf\xc3\xa9", std::string("a\0b", 3)}) {
    auto r = ValidateShareName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              "share name must be 1-32 chars of letters, digits, - or _, and start with a letter/digit");
  }
  for (std::string reserved : {"global", "Global", "GLOBAL", "gLoBaL"}) {
    auto r = ValidateShareName(reserved);
    ASSERT_FALSE(r.ok()) << reserved;
    EXPECT_EQ(r.error().message(),
              "share name \"global\" (in any letter case) is reserved for Samba's server-wide section");
  }
  EXPECT_TRUE(ValidateShareName("globals").ok());
}

TEST(ShareText, BuildShareBlock) {
  EXPECT_EQ(buildShareBlock("/mnt/storage/shares", {.Name = "media", .Path = "/ignored", .ReadOnly = true}),
            "[media]\n   path = /mnt/storage/shares/media\n   browseable = yes\n   read only = yes\n"
            "   guest ok = no\n   create mask = 0777\n   directory mask = 0777\n");
  EXPECT_THAT(buildShareBlock("/s", {.Name = "x", .GuestOK = true}), HasSubstr("read only = no\n   guest ok = yes\n"));
}

TEST(ShareText, Upsert) {
  const std::string block = "[media]\n   path = /new\n";
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"append after a final line feed", "[global]\n   a = 1\n", "[global]\n   a = 1\n\n[media]\n   path = /new\n"},
      {"append without a final line feed", "[global]\n   a = 1", "[global]\n   a = 1\n\n[media]\n   path = /new\n"},
      {"append to an empty text", "", "\n[media]\n   path = /new\n"},
      {"Media is not media", "[Media]\n   path = /old\n", "[Media]\n   path = /old\n\n[media]\n   path = /new\n"},
      {"a commented header is not a section", "# [media]\n", "# [media]\n\n[media]\n   path = /new\n"},
      {"replace between neighbours, dropping its comment and blank line",
       "[global]\n   a = 1\n\n[media]\n   path = /old\n# old note\n\n[other]\n   path = /o\n",
       "[global]\n   a = 1\n\n[media]\n   path = /new\n[other]\n   path = /o\n"},
      {"replace at the end: no final line feed", "[global]\n\n  [media]  \n   path = /old\n",
       "[global]\n\n[media]\n   path = /new"},
      {"replace the first section", "[media]\n path = /old\n[b]\n", "[media]\n   path = /new\n[b]\n"},
      {"only the first of two sections of one name", "[media]\n1\n[media]\n2\n",
       "[media]\n   path = /new\n[media]\n2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsertShareBlock(c.text, "media", block), c.want) << c.what;
  }
  // The new section ends in exactly one line feed, however many it had.
  EXPECT_EQ(upsertShareBlock("[a]\n", "media", "[media]\n\n\n"), "[a]\n\n[media]\n");
  EXPECT_EQ(upsertShareBlock("[media]\n", "media", "[media]"), "[media]");
}

TEST(ShareText, Remove) {
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"not there", "[global]\n   a = 1", "[global]\n   a = 1"},
      {"Media is not media", "[Media]\n   path = /m\n", "[Media]\n   path = /m\n"},
      {"between neighbours, with its comment", "[global]\n\n[media]\n path = /m\n; note\n[b]\n x = 1\n",
       "[global]\n\n[b]\n x = 1\n"},
      {"at the end", "[global]\n a = 1\n\n[media]\n path = /m\n", "[global]\n a = 1\n"},
      {"the only section", "[media]\n path = /m\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removeShareBlock(c.text, "media"), c.want) << c.what;
  }
}

TEST(ShareText, Parse) {
  const std::string text =
      "path = /before/any/section\n"
      "[global]\n   path = /g\n"
      "[Global]\n   path = /g2\n"
      "  [media]  \n"
      "   Read Only=Yes\n"
      "   guest ok = true\n"
      "   PATH =  /a  \n"
      "   path = /b\n"
      "# read only = no\n"
      "; [commented]\n"
      "   no equals sign\n"
      "[]\n   path = /empty-name\n"
      "[ spaced ]\n   guest  ok = yes\n   guest ok = YES\n"
      "[printers]\n   path = /var/spool/samba\n   read only = no\n"
      "[nopath]";
  const auto shares = ParseSmbConfShares(text);
  ASSERT_EQ(names(shares), "media, spaced ,printers,nopath");
  auto json = [](const Share& s) { return core::json::encode(s.toJSON()); };
  EXPECT_EQ(json(shares[0]), R"({"name":"media","path":"/b","read_only":true,"guest_ok":false})");
  EXPECT_EQ(json(shares[1]), R"({"name":" spaced ","path":"","read_only":false,"guest_ok":true})");
  EXPECT_EQ(json(shares[2]), R"({"name":"printers","path":"/var/spool/samba","read_only":false,"guest_ok":false})");
  EXPECT_EQ(json(shares[3]), R"({"name":"nopath","path":"","read_only":false,"guest_ok":false})");
  EXPECT_TRUE(ParseSmbConfShares(kDefault).empty());
  EXPECT_TRUE(ParseSmbConfShares("").empty());
}

TEST(ShareJSON, Decode) {
  Share s;
  ASSERT_TRUE(
      s.fromJSON(*core::json::parse(R"({"name":"m","path":"/p","read_only":true,"guest_ok":true,"extra":[1]})")).ok());
  EXPECT_EQ(core::json::encode(s.toJSON()), R"({"name":"m","path":"/p","read_only":true,"guest_ok":true})");
  for (const char* bad : {R"({"name":1})", R"({"read_only":"yes"})", R"([])", R"("m")"}) {
    Share t;
    EXPECT_FALSE(t.fromJSON(*core::json::parse(bad)).ok()) << bad;
  }
}

// Real files in a scratch directory. smbcontrol is not on the test
// machines (it comes with the Samba server), so the reload fails to start,
// which must not matter; the reload test puts a stand-in first on PATH.
struct ShareFiles : ::testing::Test {
  testutil::TempDir tmp{"legacynas"};
  std::string conf = tmp / "smb.conf";
  std::string root = tmp / "storage/shares";

  void create(const Share& s) {
    auto r = CreateOrUpdateShare(conf, root, s);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::string tempLeftovers() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with(".smb.conf")) out += e.path().filename().string() + " ";
    }
    return out;
  }
};

TEST_F(ShareFiles, NoFileListsNothingAndCreateStartsFromTheDefault) {
  auto none = ListShares(conf);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(conf));

  const mode_t old = ::umask(0077);
  auto r = CreateOrUpdateShare(conf, root, {.Name = "media", .Path = "/etc", .ReadOnly = true});
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(slurp(conf), kDefault + "\n" + buildShareBlock(root, {.Name = "media", .ReadOnly = true}));
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((root + "/media").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(tempLeftovers(), "");
  expectSambaAgrees(conf);
}

TEST_F(ShareFiles, DeleteWithoutAFileWritesTheDefault) {
  ASSERT_TRUE(DeleteShare(conf, "media").ok());
  EXPECT_EQ(slurp(conf), kDefault);
  expectSambaAgrees(conf);
}

TEST_F(ShareFiles, UpdateReplacesOnlyItsSectionAndKeepsTheFileMode) {
  const std::string head = "# site settings\n[global]\n   workgroup = LAB\n\n";
  const std::string tail = "[backup]\n   path = /srv/backup\n   read only = yes\n";
  put(conf, head + "[media]\n   path = /old\n   ; hand-written note\n\n" + tail);
  ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);

  create({.Name = "media", .GuestOK = true});
  EXPECT_EQ(slurp(conf), head + buildShareBlock(root, {.Name = "media", .GuestOK = true}) + tail);
  create({.Name = "media", .ReadOnly = true});
  EXPECT_EQ(slurp(conf), head + buildShareBlock(root, {.Name = "media", .ReadOnly = true}) + tail);
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto listed = ListShares(conf);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(names(*listed), "media,backup");
  EXPECT_EQ(core::json::encode((*listed)[0].toJSON()),
            R"({"name":"media","path":")" + root + R"(/media","read_only":true,"guest_ok":false})");
  expectSambaAgrees(conf);
}

TEST_F(ShareFiles, AppendsToAFileWithoutAFinalLineFeed) {
  put(conf, "[global]\n   workgroup = LAB");
  create({.Name = "docs"});
  EXPECT_EQ(slurp(conf), "[global]\n   workgroup = LAB\n\n" + buildShareBlock(root, {.Name = "docs"}));
  expectSambaAgrees(conf);
}

// Samba takes [Media] and [media] for one share, merging their settings:
// a share whose name differs from an existing section only in letter
// case is refused, and the file stays as it was.
TEST_F(ShareFiles, ANameDifferingOnlyInCaseIsRefused) {
  const std::string before = kDefault + "\n[Media]\n   path = /srv/media\n";
  put(conf, before);
  auto r = CreateOrUpdateShare(conf, root, {.Name = "media"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "share name \"media\" differs only in letter case from the section \"Media\" in smb.conf; Samba would "
            "take them for one share");
  EXPECT_EQ(slurp(conf), before);
  EXPECT_FALSE(std::filesystem::exists(root + "/media"));
  // The section of that exact name is the share's own: updating it works.
  create({.Name = "Media", .ReadOnly = true});
  // Deleting media finds no section of that exact name: nothing changes.
  const std::string updated = slurp(conf);
  ASSERT_TRUE(DeleteShare(conf, "media").ok());
  EXPECT_EQ(slurp(conf), updated);
  expectSambaAgrees(conf);
}

TEST_F(ShareFiles, RefusedNamesLeaveTheFileUntouched) {
  put(conf, "[global]\n   workgroup = LAB\n[GLOBAL]\n");
  const std::string before = slurp(conf);
  for (std::string bad :
       std::vector<std::string>{std::string(33, 'a'), "_x", "-x", "a.b", "a/b", "..", "global", "Global", "GLOBAL"}) {
    auto c = CreateOrUpdateShare(conf, root, {.Name = bad});
    EXPECT_FALSE(c.ok()) << bad;
    auto d = DeleteShare(conf, bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!c.ok() && !d.ok()) {
      EXPECT_EQ(c.error().message(), d.error().message());
    }
  }
  EXPECT_EQ(slurp(conf), before);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(tempLeftovers(), "");
}

TEST_F(ShareFiles, DeleteRemovesTheSectionAndKeepsTheDirectory) {
  create({.Name = "a"});
  create({.Name = "b"});
  create({.Name = "c"});
  put(root + "/b/keep.txt", "data");
  ASSERT_TRUE(DeleteShare(conf, "b").ok());
  EXPECT_EQ(slurp(conf),
            kDefault + "\n" + buildShareBlock(root, {.Name = "a"}) + "\n" + buildShareBlock(root, {.Name = "c"}));
  EXPECT_EQ(slurp(root + "/b/keep.txt"), "data");
  // A share that is not defined: success, the file as it was.
  const std::string before = slurp(conf);
  ASSERT_TRUE(DeleteShare(conf, "b").ok());
  EXPECT_EQ(slurp(conf), before);
  expectSambaAgrees(conf);
}

TEST_F(ShareFiles, FileSystemErrors) {
  // A configuration path that cannot be read.
  std::filesystem::create_directories(conf);
  auto listed = ListShares(conf);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "read smb.conf: read " + conf + ": is a directory");
  auto c = CreateOrUpdateShare(conf, root, {.Name = "m"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "read smb.conf: read " + conf + ": is a directory");
  std::filesystem::remove(conf);

  // A share directory that cannot be made.
  std::filesystem::create_directories(tmp / "storage");
  put(root, "not a directory");
  c = CreateOrUpdateShare(conf, root, {.Name = "m"});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), ::testing::StartsWith("create share directory: mkdir "));
  EXPECT_FALSE(std::filesystem::exists(conf));
  std::filesystem::remove(root);

  // A link planted in the shares root lends its target no mode.
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(tmp / "elsewhere");
  ASSERT_EQ(::chmod((tmp / "elsewhere").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root + "/m");
  c = CreateOrUpdateShare(conf, root, {.Name = "m"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "chmod share directory: " + root + "/m is a symbolic link, not a directory");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(conf));

  // A path below a file cannot be opened.
  put(tmp / "blocker", "");
  c = CreateOrUpdateShare(tmp / "blocker/smb.conf", root, {.Name = "ok"});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), ::testing::StartsWith("read smb.conf: open "));
}

TEST_F(ShareFiles, ReloadRunsSmbcontrolAndItsFailureIsIgnored) {
  const std::string bin = tmp / "bin", log = tmp / "smbcontrol.log";
  std::filesystem::create_directories(bin);
  put(bin + "/smbcontrol",
      "#!/bin/sh\necho \"$@\" >>'" + log + "'\nls /proc/self/fd | wc -l >>'" + log + "'\nexit 1\n");
  ASSERT_EQ(::chmod((bin + "/smbcontrol").c_str(), 0755), 0);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto c = CreateOrUpdateShare(conf, root, {.Name = "m"});
  auto d = DeleteShare(conf, "m");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Two reloads, each with the three standard descriptors and the one
  // ls opens for its listing, nothing of the test's.
  EXPECT_EQ(slurp(log), "all reload-config\n4\nall reload-config\n4\n");
}

TEST_F(ShareFiles, ConcurrentCreatesLoseNothing) {
  create({.Name = "first"});
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = CreateOrUpdateShare(conf, root, {.Name = "s" + std::to_string(i), .GuestOK = i % 2 == 0});
      if (!r) errors[i] = r.error().message();
      if (i % 4 == 0) {
        if (auto d = DeleteShare(conf, "first"); !d) errors[i] = d.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto listed = ListShares(conf);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kThreads)) << names(*listed);
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "s" + std::to_string(i);
    EXPECT_THAT(slurp(conf), HasSubstr(buildShareBlock(root, {.Name = name, .GuestOK = i % 2 == 0}))) << name;
  }
  EXPECT_EQ(tempLeftovers(), "");
  expectSambaAgrees(conf);
}

}  // namespace
}  // namespace veskarine::legacynas
