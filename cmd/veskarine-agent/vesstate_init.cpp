// The one-shot "vesstate-init" run: brings up the persistent partition
// with its progress on the console, then exits.
#include <chrono>
#include <thread>

#include "cmd/veskarine-agent/run_modes.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/core/log.hpp"
#include "internal/vesstate/storage.hpp"

namespace veskarine::agent {
namespace {

// Names the recovery document of the source tree (console::kRecoveryDoc),
// which describes the reflashing workflow.
constexpr const char* kRecoveryHint =
    "Reflash the USB using the documented Rufus/DD-mode workflow, or consult docs/recovery.md.";
// Long enough to read the failure screen before the node goes on booting.
constexpr auto kFailureWait = std::chrono::seconds(10);
constexpr auto kSuccessWait = std::chrono::seconds(2);
// A final screen that cannot be drawn in this time will not be drawn.
constexpr auto kDrawWait = std::chrono::seconds(2);

// The values index boot.Steps, so their order must match the list in runVesstateInit.
enum Step { kIdentify, kPartition, kFormat, kInitialize };

}  // namespace

int runVesstateInit(const core::HostPaths& paths) {
  auto con = console::New(paths);
  console::BootProgress boot;
  boot.Steps = {
      {"Identifying boot USB", console::StepStatus::Active},
      {"Creating persistent VESSTATE partition", console::StepStatus::Pending},
      {"Formatting persistent storage", console::StepStatus::Pending},
      {"Initializing Veskarine identity and Minion store", console::StepStatus::Pending},
  };
  con->ShowBootProgress(boot);

  auto progress = [&](vesstate::Stage stage, std::string_view detail) {
    auto& s = boot.Steps;
    switch (stage) {
      case vesstate::Stage::Identifying: s[kIdentify].Status = console::StepStatus::Done; break;
      case vesstate::Stage::Partitioning: s[kPartition].Status = console::StepStatus::Active; break;
      case vesstate::Stage::Formatting:
        s[kPartition].Status = console::StepStatus::Done;
        s[kFormat].Status = console::StepStatus::Active;
        break;
      case vesstate::Stage::Initializing:
        s[kFormat].Status = console::StepStatus::Done;
        s[kInitialize].Status = console::StepStatus::Active;
        break;
      case vesstate::Stage::Mounting: break;
    }
    con->ShowBootProgress(boot);
    core::logf("vesstate-init: {}: {}", core::nameOf(vesstate::kStageNames, stage), detail);
  };

  cmdrunner::Exec runner;
  auto [outcome, err] = vesstate::Init(runner, paths, progress);
  if (!err) {
    for (auto& step : boot.Steps) {
      if (step.Status == console::StepStatus::Active) step.Status = console::StepStatus::Pending;
    }
    boot.Failed = true;
    boot.FailureSummary = outcome.DegradedReason;
    boot.RecoveryHint = kRecoveryHint;
    con->ShowBootProgress(boot);
    core::logf("vesstate-init failed: {}", err.error().message());
    con->WaitDrawn(kDrawWait);
    std::this_thread::sleep_for(kFailureWait);
    return 1;
  }
  for (auto& step : boot.Steps) step.Status = console::StepStatus::Done;
  boot.CreatedCapacity = outcome.CapacityBytes;
  con->ShowBootProgress(boot);
  core::logf("vesstate-init: complete, {} bytes available", outcome.CapacityBytes);
  con->WaitDrawn(kDrawWait);
  std::this_thread::sleep_for(kSuccessWait);
  return 0;
}

}  // namespace veskarine::agent
