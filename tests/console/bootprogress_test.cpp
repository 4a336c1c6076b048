/*
 * Builds BootProgress models by hand, draws them with drawBootProgress into a StringWriter and
 * compares the text that comes out. Four tests hold the whole screen as a literal, so they pin the
 * frame, the colours and the order of the rows byte for byte. The others pick out rows and compare
 * them with text sent through consoleLine, or search the screen for wording that must be absent.
 * inProgress and failed supply starting models that a test may alter before drawing, and no state
 * passes from one test to another.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/console/console.hpp"

namespace veskarine::console {
namespace {

std::string render(const BootProgress& boot) {
  StringWriter w;
  drawBootProgress(w, boot);
  return w.text;
}

// One step in each of the three states. The capacity is exactly 29.8125 GiB (32010928128 /
// 1073741824), which the screen shows with one decimal as 29.8 GiB.
BootProgress inProgress() {
  BootProgress b;
  b.DeviceModel = "SanDisk Cruzer Blade";
  b.DeviceCapacityBytes = 32010928128;
  b.Steps = {{"Check the boot USB", StepStatus::Done},
             {"Create the VESSTATE partition", StepStatus::Active},
             {"Format and mount it", StepStatus::Pending}};
  return b;
}

// The device model and capacity keep their defaults, and the screens expected from this model have
// no "Identified boot USB" row. No step is Active: the one setup stopped at is Pending, so it
// shows as "[    ]" while the failure has a row of its own.
BootProgress failed(std::string hint) {
  BootProgress b;
  b.Steps = {{"Check the boot USB", StepStatus::Done}, {"Create the VESSTATE partition", StepStatus::Pending}};
  b.Failed = true;
  b.FailureSummary = "not enough free space after the boot partition";
  b.RecoveryHint = std::move(hint);
  return b;
}

TEST(BootProgressScreen, InProgress) {
  const std::string want =
      "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP "
      "--------------------------------+\n\033[0m"
      "| Preparing persistent Minion storage on the boot USB.                         |\n"
      "| Existing boot files will not be changed.                                     |\n"
      "|                                                                              |\n"
      "| Identified boot USB: SanDisk Cruzer Blade (29.8 GiB)                         |\n"
      "| [done] Check the boot USB                                                    |\n"
      "| [....] Create the VESSTATE partition                                         |\n"
      "| [    ] Format and mount it                                                   |\n"
      "|                                                                              |\n"
      "| Do not remove the USB or power off the machine.                              |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n";
  EXPECT_EQ(render(inProgress()), want);
}

TEST(BootProgressScreen, FailedWithRecoveryHint) {
  // The SETUP FAILED row is 9 bytes longer here than its neighbours, 5 for the colour code and 4
  // for the reset. Neither takes a column on screen, so its right border still lines up.
  const std::string want =
      "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP "
      "--------------------------------+\n\033[0m"
      "| Preparing persistent Minion storage on the boot USB.                         |\n"
      "| Existing boot files will not be changed.                                     |\n"
      "|                                                                              |\n"
      "| [done] Check the boot USB                                                    |\n"
      "| [    ] Create the VESSTATE partition                                         |\n"
      "|                                                                              |\n"
      "| \033[91mSETUP FAILED\033[0m  not enough free space after the boot partition                 |\n"
      "| Recovery: Use a USB stick of at least 8 GiB.                                 |\n"
      "| Technical detail was written to the serial console/log.                      |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n";
  EXPECT_EQ(render(failed("Use a USB stick of at least 8 GiB.")), want);
}

TEST(BootProgressScreen, FailedWithoutRecoveryHint) {
  // An empty hint removes the Recovery row altogether. The technical detail row moves up directly
  // under the failure, with no blank row in between.
  const std::string want =
      "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP "
      "--------------------------------+\n\033[0m"
      "| Preparing persistent Minion storage on the boot USB.                         |\n"
      "| Existing boot files will not be changed.                                     |\n"
      "|                                                                              |\n"
      "| [done] Check the boot USB                                                    |\n"
      "| [    ] Create the VESSTATE partition                                         |\n"
      "|                                                                              |\n"
      "| \033[91mSETUP FAILED\033[0m  not enough free space after the boot partition                 |\n"
      "| Technical detail was written to the serial console/log.                      |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n";
  EXPECT_EQ(render(failed("")), want);
}

TEST(BootProgressScreen, Complete) {
  BootProgress b = inProgress();
  for (BootStep& s : b.Steps) s.Status = StepStatus::Done;
  // Exactly 27 GiB (27 * 1073741824), shown as 27.0. With the capacity set and the steps done, the
  // closing row reports completion in place of the warning not to remove the USB.
  b.CreatedCapacity = 28991029248;
  const std::string want =
      "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP "
      "--------------------------------+\n\033[0m"
      "| Preparing persistent Minion storage on the boot USB.                         |\n"
      "| Existing boot files will not be changed.                                     |\n"
      "|                                                                              |\n"
      "| Identified boot USB: SanDisk Cruzer Blade (29.8 GiB)                         |\n"
      "| [done] Check the boot USB                                                    |\n"
      "| [done] Create the VESSTATE partition                                         |\n"
      "| [done] Format and mount it                                                   |\n"
      "|                                                                              |\n"
      "| Setup complete: 27.0 GiB of persistent Minion storage is ready.              |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n";
  EXPECT_EQ(render(b), want);
}

// The line of the screen that starts with prefix, or "" when there is none.
std::string lineStarting(const std::string& screen, std::string_view prefix) {
  std::size_t at = 0;
  while (at < screen.size()) {
    std::size_t end = screen.find('\n', at);
    // The + 1 keeps the newline, because framed() returns its line with one and the two are
    // compared whole. A last line without a newline is taken to the end of the text.
    std::string line = screen.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.starts_with(prefix)) return line;
    // Without this break, end + 1 would wrap from npos to 0 and the search would start over from
    // the top for ever.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Gives expected rows the same border and padding as the screen, so a test states just the
// content. A change to the frame alters both sides alike and shows up only in the tests with
// literal screens.
std::string framed(std::string_view text) {
  StringWriter w;
  consoleLine(w, text);
  return w.text;
}

TEST(BootProgressScreen, StepMarkers) {
  struct Case {
    StepStatus status;
    const char* marker;
  };
  const Case cases[] = {
      {StepStatus::Done, "[done]"},
      {StepStatus::Active, "[....]"},
      {StepStatus::Pending, "[    ]"},
  };
  for (const Case& c : cases) {
    BootProgress b;
    b.Steps = {{"Label", c.status}};
    // The model has a single step, so the first row that starts with "| [" is the one under test.
    EXPECT_EQ(lineStarting(render(b), "| ["), framed(std::string(c.marker) + " Label")) << c.marker;
  }
  // A step created without a status counts as not started yet.
  EXPECT_EQ(BootStep{}.Status, StepStatus::Pending);
}

TEST(BootProgressScreen, OutsideTextsSanitized) {
  BootProgress b;
  // The texts here carry escape sequences, line breaks, a tab and outer blanks. The rows expected
  // below have the sequences removed, a break or tab inside the text turned into a blank, and the
  // ends trimmed, so this model becomes "Evil Stick".
  b.DeviceModel = " Evil\033[2J\nStick ";
  b.DeviceCapacityBytes = 1536;
  b.Failed = true;
  b.FailureSummary = "\033[31mbad\tthing\033[0m";
  b.RecoveryHint = "\nreplug\r";
  const std::string screen = render(b);
  EXPECT_EQ(lineStarting(screen, "| Identified"), framed("Identified boot USB: Evil Stick (1.5 KiB)"));
  EXPECT_EQ(lineStarting(screen, "| \033[91mSETUP"), framed("\033[91mSETUP FAILED\033[0m  bad thing"));
  EXPECT_EQ(lineStarting(screen, "| Recovery"), framed("Recovery: replug"));
  // Only the screen's own clear at the very start.
  EXPECT_EQ(screen.find("\033[2J", 1), std::string::npos);
}

// The setup's own hint and a long failure go on under their labels, so
// that the whole of them shows within the 80 columns.
TEST(BootProgressScreen, LongOutcomeTextsWrapUnderTheirLabels) {
  BootProgress b = failed("Reflash the USB using the documented Rufus/DD-mode workflow, or consult docs/recovery.md.");
  // Replaces the short summary that failed() set; the hint passed above stays.
  b.FailureSummary =
      "cannot enumerate disks: lsblk: lsblk -b -J -o NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 3: lsblk: no "
      "devices here";
  const std::string screen = render(b);
  // A row has 76 columns for text, and "SETUP FAILED  " takes 14 of them, leaving 62. The first
  // piece stops after 45, since the 29-column word that follows would not fit, and the second
  // fills all 62. Continuations are indented by the width of their label: 14 columns here, 10 for
  // "Recovery: ". Searching for the rows as one string also proves that they follow each other
  // directly.
  const std::string want = framed("\033[91mSETUP FAILED\033[0m  cannot enumerate disks: lsblk: lsblk -b -J -o") +
                           framed("              NAME,MODEL,SIZE,TYPE,RM,TRAN: exit status 3: lsblk: no devices") +
                           framed("              here") +
                           framed("Recovery: Reflash the USB using the documented Rufus/DD-mode workflow, or") +
                           framed("          consult docs/recovery.md.") +
                           framed("Technical detail was written to the serial console/log.");
  EXPECT_NE(screen.find(want), std::string::npos) << screen;
}

TEST(BootProgressScreen, FailedWinsOverCreatedCapacity) {
  BootProgress b = failed("");
  // Any non-zero size would do. Failure takes precedence over it, and the warning for a setup
  // still running must be gone as well.
  b.CreatedCapacity = 1024;
  const std::string screen = render(b);
  EXPECT_EQ(screen.find("Setup complete"), std::string::npos);
  EXPECT_EQ(screen.find("Do not remove"), std::string::npos);
}

}  // namespace
}  // namespace veskarine::console
