// The one-shot storage setup run of the built agent. It must never reach a
// real disk of this machine, so every program it may start is a stand-in
// that fails, first in a PATH that holds nothing else: the run ends at its
// first step, and what is checked is how a failed setup is shown and ends.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

namespace fs = std::filesystem;

TEST(VesstateInit, FailedSetupShowsReasonAndRecoveryHintThenExitsOne) {
  AgentProcess agent;
  const fs::path stubs = agent.workDir() / "stub-bin";
  fs::create_directories(stubs);
  for (const char* name : {"lsblk", "findmnt", "partprobe", "mdev", "parted", "sgdisk", "isosize", "losetup",
                           "mkfs.ext4", "mount", "tune2fs", "sync", "blockdev", "udevadm"}) {
    const fs::path p = stubs / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << ": no devices here\" >&2\nexit 3\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  const auto started = std::chrono::steady_clock::now();
  agent.start({"-mode", "vesstate-init"}, {}, {"/usr/bin/env", "PATH=" + stubs.string()});
  const auto status = agent.wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // The failure screen stays up for its reading time before the exit.
  EXPECT_GE(took, std::chrono::seconds(10));

  const std::string log = agent.stderrText();
  EXPECT_NE(log.find("vesstate-init failed: lsblk: lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 3: "
                     "lsblk: no devices here\n"),
            std::string::npos)
      << log;
  const std::string screen = agent.screen();
  EXPECT_NE(screen.find("cannot enumerate disks: lsblk:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Reflash the USB using the documented Rufus/DD-mode workflow"), std::string::npos) << screen;
  // The whole failure screen, byte for byte (nothing on it varies): every
  // line 80 columns, the long reason and the hint continued under their
  // labels, the hint naming a document of this tree.
  EXPECT_EQ(screen,
            "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP --------------------------------+\n"
            "\033[0m| Preparing persistent Minion storage on the boot USB.                         |\n"
            "| Existing boot files will not be changed.                                     |\n"
            "|                                                                              |\n"
            "| [    ] Identifying boot USB                                                  |\n"
            "| [    ] Creating persistent VESSTATE partition                                |\n"
            "| [    ] Formatting persistent storage                                         |\n"
            "| [    ] Initializing Veskarine identity and Minion store                      |\n"
            "|                                                                              |\n"
            "| \033[91mSETUP FAILED\033[0m  cannot enumerate disks: lsblk: lsblk -b -J -o                  |\n"
            "|               NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 3: lsblk: no devices |\n"
            "|               here                                                           |\n"
            "| Recovery: Reflash the USB using the documented Rufus/DD-mode workflow, or    |\n"
            "|           consult docs/recovery.md.                                          |\n"
            "| Technical detail was written to the serial console/log.                      |\n"
            "\033[96m+------------------------------------------------------------------------------+\033[0m\n");
  EXPECT_TRUE(fs::is_regular_file(fs::path(VESKARINE_SOURCE_DIR) / "docs/recovery.md"));
  EXPECT_NE(screen.find("Identifying boot USB"), std::string::npos) << screen;
  EXPECT_NE(agent.screen("ttyS0").find("Reflash the USB"), std::string::npos);
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

}  // namespace
}  // namespace veskarine::e2e
