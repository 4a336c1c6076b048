// The first-time setup screen of the one-shot storage setup run: what is
// being prepared on which stick, the stages with their markers, and the
// outcome, so the person at the node knows whether to wait, to act or that
// it is done. Like the dashboard, every line is kScreenWidth columns.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/audit/sanitize.hpp"
#include "internal/console/console.hpp"

namespace veskarine::console {

namespace {

std::string_view marker(StepStatus status) {
  switch (status) {
    case StepStatus::Done: return "[done]";
    case StepStatus::Active: return "[....]";
    case StepStatus::Pending: break;
  }
  return "[    ]";
}

// A labelled text over up to kOutcomeLines lines, continued under the text.
constexpr std::size_t kOutcomeLines = 3;

void labelled(Writer& out, std::string_view label, std::string_view text) {
  const std::size_t indent = visibleWidth(label);
  const std::vector<std::string> parts = wrapToWidth(text, kFramedWidth - indent, kOutcomeLines);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    consoleLine(out, (i == 0 ? std::string(label) : std::string(indent, ' ')) + parts[i]);
  }
}

}  // namespace

void drawBootProgress(Writer& out, const BootProgress& boot) {
  out.write(
      "\033[2J\033[H\033[96m+-- KELVARION DM VESKARINE -- FIRST-TIME SETUP "
      "--------------------------------+\n\033[0m");
  consoleLine(out, "Preparing persistent Minion storage on the boot USB.");
  consoleLine(out, "Existing boot files will not be changed.");
  consoleLine(out, "");
  if (!boot.DeviceModel.empty()) {
    consoleLine(out, fmt::format("Identified boot USB: {} ({})", audit::Sanitize(boot.DeviceModel),
                                 formatBytes(boot.DeviceCapacityBytes)));
  }
  for (const BootStep& step : boot.Steps) {
    consoleLine(out, fmt::format("{} {}", marker(step.Status), step.Label));
  }
  consoleLine(out, "");
  if (boot.Failed) {
    labelled(out, "\033[91mSETUP FAILED\033[0m  ", audit::Sanitize(boot.FailureSummary));
    if (!boot.RecoveryHint.empty()) labelled(out, "Recovery: ", audit::Sanitize(boot.RecoveryHint));
    consoleLine(out, "Technical detail was written to the serial console/log.");
  } else if (boot.CreatedCapacity > 0) {
    consoleLine(out, fmt::format("Setup complete: {} of persistent Minion storage is ready.",
                                 formatBytes(boot.CreatedCapacity)));
  } else {
    consoleLine(out, "Do not remove the USB or power off the machine.");
  }
  out.write("\033[96m+------------------------------------------------------------------------------+\033[0m\n");
}

}  // namespace veskarine::console
