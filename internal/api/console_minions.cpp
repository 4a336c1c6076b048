#include "internal/api/console_minions.hpp"

#include <utility>
#include <vector>

#include "internal/minion/dispatcher.hpp"
#include "internal/minion/install.hpp"

namespace veskarine::api {

namespace {

// The state column: the dispatcher's state, "stopped" for a deployment
// that has not run since the agent started.
std::string shownState(const DeploymentControl& control, const std::string& deploymentID) {
  const auto live = control.Status(deploymentID);
  const auto state = live ? live->State : std::nullopt;
  return std::string(core::nameOf(minion::kRuntimeStateNames, state.value_or(minion::RuntimeState::Stopped)));
}

}  // namespace

void RefreshConsoleMinions(console::Console& console, const DeploymentRecords& records,
                           const DeploymentControl& control) {
  auto all = records.ListDeployments();
  if (!all) return;  // the console keeps the table it has
  std::vector<console::MinionRow> rows;
  rows.reserve(all->size());
  for (const minion::Deployment& d : *all) {
    console::MinionRow row{.Name = d.PackageID,
                           .State = "",
                           .Persistence = "EPHEMERAL",
                           .HostAccess = "NO STORAGE",
                           .DeploymentID = d.DeploymentID};
    minion::LoadedManifest loaded = records.LoadManifest(d.PackageID, d.Version);
    if (loaded.manifest) {
      const minion::Manifest& m = *loaded.manifest;
      row.Name = m.Name;
      if (m.Storage.PersistentVolume) row.Persistence = "PERSISTENT DATA";
      if (m.Storage.HostAccess == "read-only") row.HostAccess = "HOST READ-ONLY";
      if (m.Storage.HostAccess == "read-write") row.HostAccess = "HOST WRITE";
    }
    rows.push_back(std::move(row));
  }
  console.Update([&rows, &control](console::State& s) {
    for (console::MinionRow& row : rows) row.State = shownState(control, row.DeploymentID);
    s.Minions = std::move(rows);
  });
}

void RefreshConsoleMinionState(console::Console& console, const DeploymentControl& control,
                               const std::string& deploymentID) {
  console.Update([&](console::State& s) {
    for (console::MinionRow& row : s.Minions) {
      if (row.DeploymentID == deploymentID) row.State = shownState(control, deploymentID);
    }
  });
}

}  // namespace veskarine::api
