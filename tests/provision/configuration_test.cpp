#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/fileio.hpp"
#include "internal/provision/provision.hpp"
#include "tests/discovery/scripted_runner.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::provision {
namespace {

using testutil::ScriptedRunner;
using testutil::TempDir;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ReadFilesystemIdentifiers, AsksBlkidForEachPartitionInOrder) {
  ScriptedRunner runner({
      {"blkid -s UUID -o value /dev/nvme0n1p1", std::string("1A2B-3C4D\n")},
      {"blkid -s UUID -o value /dev/nvme0n1p2", std::string("  0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60 \n")},
      {"blkid -s UUID -o value /dev/nvme0n1p3", std::string("b7e2c1d0-1111-2222-3333-444455556666")},
  });
  auto ids = readFilesystemIdentifiers(runner, "/dev/nvme0n1p1", "/dev/nvme0n1p2", "/dev/nvme0n1p3");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(ids->EFI, "1A2B-3C4D");
  EXPECT_EQ(ids->Root, "0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60");
  EXPECT_EQ(ids->Data, "b7e2c1d0-1111-2222-3333-444455556666");
}

TEST(ReadFilesystemIdentifiers, FirstFailureEndsTheReading) {
  struct Case {
    const char* name;
    core::Result<std::string> second;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"warning mixed in", std::string("blkid: warning: cache is stale\n0f3c9a52-7e1d\n"),
       "blkid returned an invalid UUID for /dev/sdb2"},
      {"no filesystem", std::string(""), "blkid returned an invalid UUID for /dev/sdb2"},
      {"blank inside", std::string("abc def"), "blkid returned an invalid UUID for /dev/sdb2"},
      {"command fails", core::Error("blkid -s UUID -o value /dev/sdb2: exit status 2"),
       "blkid -s UUID -o value /dev/sdb2: exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third partition is never asked about: the script has no step for it.
    ScriptedRunner runner({
        {"blkid -s UUID -o value /dev/sdb1", std::string("1A2B-3C4D\n")},
        {"blkid -s UUID -o value /dev/sdb2", c.second},
    });
    auto ids = readFilesystemIdentifiers(runner, "/dev/sdb1", "/dev/sdb2", "/dev/sdb3");
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().message(), c.want);
  }
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

struct ConfigFixture : ::testing::Test {
  TempDir dir{"provision-config"};
  std::string state = dir / "state";
  std::string target = dir / "target";
  // Identity bytes are copied as they are, NUL and missing final line feed included.
  std::string key = std::string("-----BEGIN PRIVATE KEY-----\n\0\x01\xff", 31) + "tail";
  FilesystemIdentifiers ids{"1A2B-3C4D", "0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60",
                            "b7e2c1d0-1111-2222-3333-444455556666"};

  void SetUp() override {
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(target);
    writeFile(state + "/node_id", "node-7f3a\n");
    writeFile(state + "/identity.key", key);
    writeFile(state + "/identity.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0644);
  }

  ProvisionRequest request(std::string hostname) {
    return {"/dev/sdb", "", "https://images.example/os.tar.gz",
            " " + std::string("9F86D081884C7D659A2FEAA0C55AD015") + "a3bf4f1b2b0b822cd15d6c15b0f00a08\n",
            std::move(hostname)};
  }

  std::string read(const std::string& rel) {
    auto r = core::readFile(target + "/" + rel);
    EXPECT_TRUE(r.ok()) << rel;
    return r.ok() ? *r : "";
  }
};

TEST_F(ConfigFixture, WritesEveryFileWithItsContentAndMode) {
  auto r = writeProvisionedConfiguration(state, target, request("node-1"), ids);
  ASSERT_TRUE(r.ok()) << r.error().message();

  struct Want {
    std::string path;
    std::string content;
    mode_t mode;
  };
  const std::vector<Want> files = {
      {"etc/veskarine-agent/node_id", "node-7f3a\n", 0600},
      {"etc/veskarine-agent/identity.key", key, 0600},
      {"etc/veskarine-agent/identity.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0600},
      {"etc/veskarine-agent/payload.sha256", kDigest + "\n", 0600},
      {"etc/hostname", "node-1\n", 0644},
      {"etc/fstab",
       "UUID=0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60 / ext4 rw,relatime 0 1\n"
       "UUID=1A2B-3C4D /boot/efi vfat rw,noatime,fmask=0022,dmask=0022 0 2\n"
       "UUID=b7e2c1d0-1111-2222-3333-444455556666 /mnt/storage ext4 rw,relatime 0 2\n",
       0644},
      {"etc/default/grub",
       "GRUB_TIMEOUT=2\n"
       "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet rootfstype=ext4 modules=sd-mod,usb-storage,ext4,nvme\"\n",
       0644},
  };
  for (const auto& w : files) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(read(w.path), w.content);
    EXPECT_EQ(modeOf(target + "/" + w.path), w.mode);
  }
  EXPECT_TRUE(std::filesystem::is_directory(target + "/etc/veskarine-agent"));
  EXPECT_EQ(modeOf(target + "/etc/veskarine-agent"), 0700 & ~currentUmask());
  EXPECT_EQ(modeOf(target + "/etc/default"), 0755 & ~currentUmask());
  EXPECT_TRUE(std::filesystem::is_directory(target + "/mnt/storage/shares"));
  EXPECT_EQ(modeOf(target + "/mnt/storage/shares"), 0777 & ~currentUmask());
}

TEST_F(ConfigFixture, PayloadFilesAreTruncatedAndWithoutHostnameItsOwnIsKept) {
  // What the unpacked payload already holds.
  std::filesystem::create_directories(target + "/etc/veskarine-agent");
  std::filesystem::create_directories(target + "/etc/default");
  writeFile(target + "/etc/hostname", "payload-host\n", 0644);
  writeFile(target + "/etc/fstab", std::string(4096, '#'), 0644);
  writeFile(target + "/etc/veskarine-agent/identity.key", std::string(8192, 'x'), 0666);

  auto r = writeProvisionedConfiguration(state, target, request(""), ids);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read("etc/hostname"), "payload-host\n");
  EXPECT_EQ(read("etc/veskarine-agent/identity.key"), key);
  EXPECT_EQ(modeOf(target + "/etc/veskarine-agent/identity.key"), 0600);
  EXPECT_TRUE(read("etc/fstab").starts_with("UUID=0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60 / ext4"));
  EXPECT_EQ(read("etc/fstab").find('#'), std::string::npos);
}

TEST_F(ConfigFixture, NoHostnameWritesNone) {
  auto r = writeProvisionedConfiguration(state, target, request(""), ids);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(target + "/etc/hostname"));
  EXPECT_TRUE(std::filesystem::exists(target + "/etc/fstab"));
}

TEST_F(ConfigFixture, MissingIdentityFileStopsTheCopy) {
  for (const std::string name : {"node_id", "identity.key", "identity.crt"}) {
    SCOPED_TRACE(name);
    TempDir fresh{"provision-target"};
    ASSERT_TRUE(std::filesystem::copy_file(state + "/" + name, dir / "saved"));
    std::filesystem::remove(state + "/" + name);

    auto r = writeProvisionedConfiguration(state, fresh.path(), request("node-1"), ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "read bootstrap " + name + ": open " + state + "/" + name + ": no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(fresh.path() + "/etc/fstab"));
    EXPECT_FALSE(std::filesystem::exists(fresh.path() + "/etc/veskarine-agent/" + name));

    std::filesystem::rename(dir / "saved", state + "/" + name);
  }
}

TEST_F(ConfigFixture, RefusesBadDigestAndIdentifiersBeforeTheMountTable) {
  ProvisionRequest req = request("node-1");
  req.ImageSHA256 = kDigest.substr(1);
  auto r = writeProvisionedConfiguration(state, target, req, ids);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sha256 must contain exactly 64 hexadecimal characters");
  EXPECT_FALSE(std::filesystem::exists(target + "/etc/veskarine-agent/payload.sha256"));

  for (auto edit :
       {+[](FilesystemIdentifiers& i) { i.Root = ""; }, +[](FilesystemIdentifiers& i) { i.EFI = "1A2B 3C4D"; },
        +[](FilesystemIdentifiers& i) { i.Data = "x\n/dev/sda1 / ext4 rw 0 1"; }}) {
    TempDir fresh{"provision-target"};
    FilesystemIdentifiers bad = ids;
    edit(bad);
    auto w = writeProvisionedConfiguration(state, fresh.path(), request("node-1"), bad);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "refusing to write fstab with invalid filesystem identifiers");
    EXPECT_FALSE(std::filesystem::exists(fresh.path() + "/etc/fstab"));
  }
}

TEST_F(ConfigFixture, TargetWhoseEtcIsAFileFails) {
  writeFile(target + "/etc", "not a directory\n", 0644);
  auto r = writeProvisionedConfiguration(state, target, request("node-1"), ids);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("create active state directory: mkdir ")) << r.error().message();
  EXPECT_EQ(core::errnoOf(r.error()), ENOTDIR);
}

}  // namespace
}  // namespace veskarine::provision

namespace veskarine::provision {
namespace {

// A payload's links are right inside the installed system, but followed
// from the running one they lead into its own files: none is written through.
TEST_F(ConfigFixture, NeverWritesThroughThePayloadsSymbolicLinks) {
  struct Case {
    std::string link;  // below the target root
    bool directory;    // the link stands for a directory
    std::string want;  // with T for the target root
  };
  const std::vector<Case> cases = {
      {"etc", true, "create active state directory: refusing to write through symbolic link T/etc"},
      {"etc/veskarine-agent", true,
       "create active state directory: refusing to write through symbolic link T/etc/veskarine-agent"},
      {"etc/veskarine-agent/identity.key", false,
       "write active identity.key: open T/etc/veskarine-agent/identity.key: too many levels of symbolic links"},
      {"etc/hostname", false, "write hostname: open T/etc/hostname: too many levels of symbolic links"},
      {"etc/fstab", false, "write fstab: open T/etc/fstab: too many levels of symbolic links"},
      {"etc/default", true, "refusing to write through symbolic link T/etc/default"},
      {"etc/default/grub", false, "write GRUB defaults: open T/etc/default/grub: too many levels of symbolic links"},
      {"mnt/storage", true, "refusing to write through symbolic link T/mnt/storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir host{"provision-host"};
    TempDir root{"provision-target"};
    const std::string hostFile = host / "victim";
    if (c.directory) {
      std::filesystem::create_directories(hostFile);
      writeFile(hostFile + "/keep", "host\n", 0644);
    } else {
      writeFile(hostFile, "host\n", 0644);
    }
    const std::string linkPath = root.path() + "/" + c.link;
    std::filesystem::create_directories(std::filesystem::path(linkPath).parent_path());
    std::filesystem::create_symlink(hostFile, linkPath);

    auto r = writeProvisionedConfiguration(state, root.path(), request("node-1"), ids);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    for (auto at = want.find("T/"); at != std::string::npos; at = want.find("T/", at + root.path().size())) {
      want.replace(at, 1, root.path());
    }
    EXPECT_EQ(r.error().message(), want);
    if (c.directory) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(hostFile), {}), 1);
      EXPECT_EQ(*core::readFile(hostFile + "/keep"), "host\n");
    } else {
      EXPECT_EQ(*core::readFile(hostFile), "host\n");
      EXPECT_EQ(modeOf(hostFile), 0644);
    }
  }
}

}  // namespace
}  // namespace veskarine::provision
