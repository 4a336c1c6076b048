// The installation against a scripted runner: every command is checked
// in order, while the payload download and extraction and the
// configuration really happen in /mnt/target. The test process moves into
// a mount namespace of its own and puts a tmpfs on /mnt there, so the host
// sees none of it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/extract/transfer.hpp"
#include "internal/provision/provision.hpp"
#include "tests/discovery/scripted_runner.hpp"
#include "tests/extract/testserver.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::provision {
namespace {

using namespace std::chrono_literals;
using extract::testing::TarBuilder;
using extract::testing::TestServer;
using Step = testutil::ScriptedRunner::Step;

constexpr std::uint64_t kTenGiB = 10737418240ULL;
const std::string kRoot(kTargetRoot);

// Why the installation cannot be tried here, or "" once this process has a
// private mount namespace with a fresh tmpfs on /mnt.
const std::string& targetSandbox() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "the installation tests need root";
    if (const auto& ns = testutil::privateMountNamespace(); !ns.empty()) return ns;
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("mount tmpfs on /mnt: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

// Passes every command on to the script and tells when "reboot" has run.
class RebootWatcher final : public cmdrunner::Runner {
 public:
  explicit RebootWatcher(cmdrunner::Runner& inner) : inner_(inner) {}

  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    return inner_.Output(name, args);
  }
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto r = inner_.Run(name, args);
    if (name == "reboot") {
      auto keep = rebooted_;  // the waiting test may drop this runner at once
      keep->set_value();
    }
    return r;
  }
  // Waits (generously) for the reboot; false if it never came.
  bool waitForReboot() { return future_.wait_for(30s) == std::future_status::ready; }

 private:
  cmdrunner::Runner& inner_;
  std::shared_ptr<std::promise<void>> rebooted_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = rebooted_->get_future();
};

struct Report {
  std::string stage;
  int percent;
  std::string message;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << r.stage << " " << r.percent << " " << r.message;
}

const std::vector<Report> kAllReports = {
    {"partitioning", 10, "Wiping and partitioning target disk..."},
    {"formatting", 30, "Formatting target filesystems..."},
    {"mounting", 45, "Mounting target volumes..."},
    {"downloading", 60, "Downloading and verifying target OS payload..."},
    {"configuring", 78, "Writing persistent identity, mounts, and network configuration..."},
    {"bootloader", 90, "Installing portable GRUB UEFI bootloader..."},
    {"unmounting", 97, "Flushing and unmounting target filesystems..."},
    {"complete", 100, "Installation complete. Rebooting into the installed OS..."},
};

// The reports up to and including the stage named.
std::vector<Report> reportsThrough(const std::string& stage) {
  std::vector<Report> out;
  for (const Report& r : kAllReports) {
    out.push_back(r);
    if (r.stage == stage) break;
  }
  return out;
}

const std::string kEfiUUID = "1A2B-3C4D";
const std::string kRootUUID = "0f3c9a52-7e1d-4f7b-9a0e-2b1c3d4e5f60";
const std::string kDataUUID = "b7e2c1d0-1111-2222-3333-444455556666";

// Every command of a successful installation onto /dev/nvme0n1, reboot
// left out.
std::vector<Step> installationScript() {
  const std::string ok;
  return {
      {"parted -s /dev/nvme0n1 mklabel gpt", ok},
      {"parted -s /dev/nvme0n1 mkpart ESP fat32 1MiB 513MiB", ok},
      {"parted -s /dev/nvme0n1 set 1 esp on", ok},
      {"parted -s /dev/nvme0n1 mkpart root ext4 513MiB 8705MiB", ok},
      {"parted -s /dev/nvme0n1 mkpart data ext4 8705MiB 100%", ok},
      {"partprobe /dev/nvme0n1", ok},
      {"mdev -s", ok},
      {"mkfs.vfat -F 32 -n VES_EFI /dev/nvme0n1p1", ok},
      {"mkfs.ext4 -F -L VES_ROOT /dev/nvme0n1p2", ok},
      {"mkfs.ext4 -F -L VES_DATA /dev/nvme0n1p3", ok},
      {"mount /dev/nvme0n1p2 /mnt/target", ok},
      {"mkdir -p /mnt/target/boot/efi /mnt/target/mnt/storage", ok},
      {"mount /dev/nvme0n1p1 /mnt/target/boot/efi", ok},
      {"mount /dev/nvme0n1p3 /mnt/target/mnt/storage", ok},
      {"blkid -s UUID -o value /dev/nvme0n1p1", kEfiUUID + "\n"},
      {"blkid -s UUID -o value /dev/nvme0n1p2", kRootUUID + "\n"},
      {"blkid -s UUID -o value /dev/nvme0n1p3", kDataUUID + "\n"},
      {"mkdir -p /mnt/target/dev", ok},
      {"mount --rbind /dev /mnt/target/dev", ok},
      {"mount --make-rslave /mnt/target/dev", ok},
      {"mkdir -p /mnt/target/proc", ok},
      {"mount -t proc proc /mnt/target/proc", ok},
      {"mkdir -p /mnt/target/sys", ok},
      {"mount --rbind /sys /mnt/target/sys", ok},
      {"mount --make-rslave /mnt/target/sys", ok},
      {"mkdir -p /mnt/target/run", ok},
      {"mount --rbind /run /mnt/target/run", ok},
      {"mount --make-rslave /mnt/target/run", ok},
      {"chroot /mnt/target grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=VESKARINE "
       "--removable --no-nvram",
       ok},
      {"chroot /mnt/target grub-mkconfig -o /boot/grub/grub.cfg", ok},
      {"sync", ok},
      {"umount -R /mnt/target/run", ok},
      {"umount -R /mnt/target/sys", ok},
      {"umount -R /mnt/target/proc", ok},
      {"umount -R /mnt/target/dev", ok},
      {"umount -R /mnt/target/mnt/storage", ok},
      {"umount -R /mnt/target/boot/efi", ok},
      {"umount -R /mnt/target", ok},
  };
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ExecuteFixture : ::testing::Test {
  testutil::TempDir dir{"provision-execute"};
  std::string state = dir / "state";
  std::string payload = extract::testing::gzip(TarBuilder()
                                                   .dir("etc/")
                                                   .file("etc/hostname", "payload-host\n")
                                                   .file("etc/os-release", "NAME=\"Payload OS\"\n")
                                                   .dir("usr/")
                                                   .dir("usr/bin/")
                                                   .file("usr/bin/tool", "#!/bin/sh\n", 0755)
                                                   .symlink("bin", "usr/bin")
                                                   .dir("boot/")
                                                   .dir("boot/efi/")
                                                   .file("boot/efi/startup.nsh", "fs0:\n")
                                                   .finish());
  std::string digest = extract::testing::sha256Hex(payload);
  TestServer server{[this](TestServer&, int fd, const std::string& path) {
    if (path == "/os.tar.gz") {
      TestServer::respond(fd, "200 OK", payload);
    } else {
      TestServer::respond(fd, "404 Not Found", "");
    }
  }};
  std::vector<discovery::Disk> disks = {
      {"/dev/sda", "USB stick", 4 * kTenGiB, true},
      {"/dev/nvme0n1", "SSD", 50 * kTenGiB, false},
  };
  std::vector<Report> reports;
  ProgressFunc progress = [this](std::string_view stage, int percent, std::string_view message) {
    reports.push_back({std::string(stage), percent, std::string(message)});
  };

  void SetUp() override {
    if (const auto& why = targetSandbox(); !why.empty()) GTEST_SKIP() << why;
    std::error_code ec;
    std::filesystem::remove_all(kRoot, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::create_directories(state);
    writeFile(state + "/node_id", "node-7f3a\n");
    writeFile(state + "/identity.key", "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
    writeFile(state + "/identity.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0644);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(kRoot, ec);
  }

  ProvisionRequest request() { return {"/dev/nvme0n1", "ext4", server.url("/os.tar.gz"), digest, "node-1"}; }

  static std::string read(const std::string& rel) { return testutil::readFileText(kRoot + "/" + rel); }
};

TEST_F(ExecuteFixture, InstallsReportsEveryStageAndRebootsAfterwards) {
  testutil::ScriptedRunner script(installationScript());
  script.expect("reboot", std::string());
  RebootWatcher runner(script);

  auto r = executeProvisioning(runner, config::Mode::Bootstrap, state, disks, request(), progress, 50ms);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(reports, kAllReports);
  ASSERT_TRUE(runner.waitForReboot()) << "reboot never ran";

  struct stat st {};
  ASSERT_EQ(::stat(kRoot.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);

  // The payload is unpacked and its archive gone again ...
  EXPECT_EQ(read("etc/os-release"), "NAME=\"Payload OS\"\n");
  EXPECT_EQ(read("usr/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read("boot/efi/startup.nsh"), "fs0:\n");
  EXPECT_EQ(std::filesystem::read_symlink(kRoot + "/bin"), "usr/bin");
  EXPECT_EQ(entriesOf(kRoot), (std::vector<std::string>{"bin", "boot", "etc", "mnt", "usr"}));
  // ... and the configuration written over it with the scripted UUIDs.
  EXPECT_EQ(read("etc/fstab"), "UUID=" + kRootUUID + " / ext4 rw,relatime 0 1\n" + "UUID=" + kEfiUUID +
                                   " /boot/efi vfat rw,noatime,fmask=0022,dmask=0022 0 2\n" + "UUID=" + kDataUUID +
                                   " /mnt/storage ext4 rw,relatime 0 2\n");
  EXPECT_EQ(read("etc/hostname"), "node-1\n");
  EXPECT_EQ(read("etc/veskarine-agent/node_id"), "node-7f3a\n");
  EXPECT_EQ(read("etc/veskarine-agent/payload.sha256"), digest + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(kRoot + "/mnt/storage/shares"));
}

TEST_F(ExecuteFixture, RefusedRequestRunsNothing) {
  struct Case {
    const char* name;
    config::Mode mode;
    void (*edit)(ProvisionRequest&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"active mode", config::Mode::Active, [](ProvisionRequest&) {},
       "disk provisioning is only available in bootstrap mode"},
      {"boot medium", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/sda"; },
       "target_disk \"/dev/sda\" is the boot medium and cannot be provisioned"},
      {"short digest", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.ImageSHA256.pop_back(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    testutil::ScriptedRunner runner;  // any command fails the test
    ProvisionRequest req = request();
    c.edit(req);
    auto r = ExecuteProvisioning(runner, c.mode, state, disks, req, progress);
    ASSERT_FALSE(r.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(r.error().message().find("provisioning failed"), std::string::npos) << r.error().message();
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(std::filesystem::exists(kRoot));
  }
}

// A failure at any stage names the stage and leaves nothing mounted: what
// had been mounted is unmounted in reverse order, and nothing else runs.
TEST_F(ExecuteFixture, StageFailureUnmountsWhatWasMountedInReverse) {
  const std::string wrongDigest(64, 'e');
  struct Case {
    const char* name;
    std::vector<Step> changed;      // these steps answer differently
    std::string lastRun;            // the script ends with this command ...
    std::vector<std::string> then;  // ... and these
    std::string stage;
    std::string want;          // the whole error message
    std::string digest = "";   // instead of the payload's
    bool blockTarget = false;  // a file stands where /mnt/target goes
  };
  const std::vector<Case> cases = {
      {"parted",
       {{"parted -s /dev/nvme0n1 mklabel gpt", core::Error("parted -s /dev/nvme0n1 mklabel gpt: exit status 1")}},
       "parted -s /dev/nvme0n1 mklabel gpt",
       {},
       "partitioning",
       "provisioning failed at \"partitioning\": parted -s /dev/nvme0n1 mklabel gpt: exit status 1"},
      {"mdev",
       {{"mdev -s", core::Error("mdev -s: exit status 1: mdev: can't open /sys")}},
       "mdev -s",
       {},
       "partitioning",
       "provisioning failed at \"partitioning\": mdev -s: exit status 1: mdev: can't open /sys"},
      {"mkfs root",
       {{"mkfs.ext4 -F -L VES_ROOT /dev/nvme0n1p2", core::Error("mkfs.ext4: exit status 1")}},
       "mkfs.ext4 -F -L VES_ROOT /dev/nvme0n1p2",
       {},
       "formatting",
       "provisioning failed at \"formatting\": mkfs.ext4: exit status 1"},
      {"target directory",
       {},
       "mkfs.ext4 -F -L VES_DATA /dev/nvme0n1p3",
       {},
       "mounting",
       "provisioning failed at \"mounting\": mkdir /mnt/target: not a directory",
       "",
       true},
      {"mount root",
       {{"mount /dev/nvme0n1p2 /mnt/target", core::Error("mount: exit status 32")}},
       "mount /dev/nvme0n1p2 /mnt/target",
       {},
       "mounting",
       "provisioning failed at \"mounting\": mount: exit status 32"},
      {"mkdir mount points",
       {{"mkdir -p /mnt/target/boot/efi /mnt/target/mnt/storage", core::Error("mkdir: exit status 1")}},
       "mkdir -p /mnt/target/boot/efi /mnt/target/mnt/storage",
       {"umount -R /mnt/target"},
       "mounting",
       "provisioning failed at \"mounting\": mkdir: exit status 1"},
      {"mount efi",
       {{"mount /dev/nvme0n1p1 /mnt/target/boot/efi", core::Error("mount: exit status 32")}},
       "mount /dev/nvme0n1p1 /mnt/target/boot/efi",
       {"umount -R /mnt/target"},
       "mounting",
       "provisioning failed at \"mounting\": mount: exit status 32"},
      {"mount data",
       {{"mount /dev/nvme0n1p3 /mnt/target/mnt/storage", core::Error("mount: exit status 32")}},
       "mount /dev/nvme0n1p3 /mnt/target/mnt/storage",
       {"umount -R /mnt/target/boot/efi", "umount -R /mnt/target"},
       "mounting",
       "provisioning failed at \"mounting\": mount: exit status 32"},
      {"digest mismatch",
       {},
       "mount /dev/nvme0n1p3 /mnt/target/mnt/storage",
       {"umount -R /mnt/target/mnt/storage", "umount -R /mnt/target/boot/efi", "umount -R /mnt/target"},
       "downloading",
       "provisioning failed at \"downloading\": archive SHA-256 does not match the expected digest: got " + digest +
           ", want " + wrongDigest,
       wrongDigest},
      {"blkid warning",
       {{"blkid -s UUID -o value /dev/nvme0n1p2", std::string("blkid: warning: cache is stale\n" + kRootUUID + "\n")}},
       "blkid -s UUID -o value /dev/nvme0n1p2",
       {"umount -R /mnt/target/mnt/storage", "umount -R /mnt/target/boot/efi", "umount -R /mnt/target"},
       "configuring",
       "provisioning failed at \"configuring\": blkid returned an invalid UUID for /dev/nvme0n1p2"},
      {"proc mount",
       {{"mount -t proc proc /mnt/target/proc", core::Error("mount: exit status 32")}},
       "mount -t proc proc /mnt/target/proc",
       {"umount -R /mnt/target/dev", "umount -R /mnt/target/mnt/storage", "umount -R /mnt/target/boot/efi",
        "umount -R /mnt/target"},
       "bootloader",
       "provisioning failed at \"bootloader\": mount: exit status 32"},
      {"make-rslave",
       {{"mount --make-rslave /mnt/target/sys", core::Error("mount: exit status 1")}},
       "mount --make-rslave /mnt/target/sys",
       {"umount -R /mnt/target/sys", "umount -R /mnt/target/proc", "umount -R /mnt/target/dev",
        "umount -R /mnt/target/mnt/storage", "umount -R /mnt/target/boot/efi", "umount -R /mnt/target"},
       "bootloader",
       "provisioning failed at \"bootloader\": mount: exit status 1"},
      {"grub-install",
       {{"chroot /mnt/target grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=VESKARINE "
         "--removable --no-nvram",
         core::Error("chroot /mnt/target grub-install: exit status 1: EFI variables are not supported")}},
       "chroot /mnt/target grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=VESKARINE "
       "--removable --no-nvram",
       {"umount -R /mnt/target/run", "umount -R /mnt/target/sys", "umount -R /mnt/target/proc",
        "umount -R /mnt/target/dev", "umount -R /mnt/target/mnt/storage", "umount -R /mnt/target/boot/efi",
        "umount -R /mnt/target"},
       "bootloader",
       "provisioning failed at \"bootloader\": chroot /mnt/target grub-install: exit status 1: EFI variables are not "
       "supported"},
      // The unmounting carries on past a failure and the first one counts;
      // nothing is unmounted a second time.
      {"umount",
       {{"umount -R /mnt/target/sys", core::Error("umount: /mnt/target/sys: target is busy")},
        {"umount -R /mnt/target", core::Error("umount: /mnt/target: target is busy")}},
       "umount -R /mnt/target",
       {},
       "unmounting",
       "provisioning failed at \"unmounting\": umount: /mnt/target/sys: target is busy"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(kRoot, ec);
    if (c.blockTarget) writeFile(kRoot, "not a directory\n");
    reports.clear();

    std::vector<Step> steps;
    bool reached = false;
    for (Step& s : installationScript()) {
      for (const Step& changed : c.changed) {
        if (changed.command == s.command) s.result = changed.result;
      }
      reached = s.command == c.lastRun;
      steps.push_back(std::move(s));
      if (reached) break;
    }
    ASSERT_TRUE(reached) << "not in the script: " << c.lastRun;
    for (const std::string& command : c.then) steps.push_back({command, std::string()});

    ProvisionRequest req = request();
    if (!c.digest.empty()) req.ImageSHA256 = c.digest;
    {
      testutil::ScriptedRunner runner(std::move(steps));  // checks that all ran and nothing more
      auto r = executeProvisioning(runner, config::Mode::Bootstrap, state, disks, req, progress, 0ms);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      if (c.stage == "downloading") {
        EXPECT_TRUE(core::is(r.error(), extract::ErrArchiveDigestMismatch));
      }
    }
    EXPECT_EQ(reports, reportsThrough(c.stage));
    if (c.stage == "downloading") {
      // The staged archive is gone and nothing was unpacked.
      EXPECT_EQ(entriesOf(kRoot), std::vector<std::string>{});
    }
  }
}

// A payload whose run is a link to the running system's /run gets no bind
// mount there: mounting and then unmounting through it would hit the host.
TEST_F(ExecuteFixture, BindTargetThatIsASymbolicLinkIsRefused) {
  const std::string linked = extract::testing::gzip(TarBuilder().dir("etc/").symlink("run", "/run").finish());
  TestServer linkServer{[&](TestServer&, int fd, const std::string&) { TestServer::respond(fd, "200 OK", linked); }};
  ProvisionRequest req = request();
  req.ImageURL = linkServer.url("/os.tar.gz");
  req.ImageSHA256 = extract::testing::sha256Hex(linked);

  std::vector<Step> steps;
  for (Step& s : installationScript()) {
    const bool last = s.command == "mount --make-rslave /mnt/target/sys";
    steps.push_back(std::move(s));
    if (last) break;
  }
  for (const char* p : {"sys", "proc", "dev", "mnt/storage", "boot/efi"}) {
    steps.push_back({std::string("umount -R /mnt/target/") + p, std::string()});
  }
  steps.push_back({"umount -R /mnt/target", std::string()});
  testutil::ScriptedRunner runner(std::move(steps));
  auto r = executeProvisioning(runner, config::Mode::Bootstrap, state, disks, req, progress, 0ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "provisioning failed at \"bootloader\": refusing to mount over symbolic link /mnt/target/run");
}

}  // namespace
}  // namespace veskarine::provision
