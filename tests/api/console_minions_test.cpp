// The console's minion table as the deployment code keeps it: rebuilt from
// the records with the dispatcher's states, and each row's state following
// the dispatcher between rebuilds (what the agent's state events do).
#include "internal/api/console_minions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/api/minion_fixture.hpp"

namespace veskarine::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ConsoleMinions = MinionApp;

TEST_F(ConsoleMinions, TableFromRecordsAndStatesThenFollowsEveryStateChange) {
  const minion::Deployment a = installDirect(package("alpha"));
  const minion::Deployment b = installDirect(package("beta"));
  control.setStatus(a.DeploymentID, {.State = minion::RuntimeState::Running});
  // beta has not run since the start: it shows as stopped.

  RefreshConsoleMinions(*console, *records, control);
  EXPECT_THAT(screen(), HasSubstr("| APP           RUNNING    EPHEMERAL         NO STORAGE"));
  EXPECT_THAT(screen(), HasSubstr("| APP           STOPPED    EPHEMERAL         NO STORAGE"));

  // A crash the API did not ask for, then a restart after it.
  struct Step {
    const char* name;
    std::string id;
    minion::RuntimeState state;
    std::string alphaRow, betaRow;
  };
  const Step steps[] = {
      {"alpha crashed", a.DeploymentID, minion::RuntimeState::Error, "ERROR     ", "STOPPED   "},
      {"alpha starting again", a.DeploymentID, minion::RuntimeState::Starting, "STARTING  ", "STOPPED   "},
      {"alpha running", a.DeploymentID, minion::RuntimeState::Running, "RUNNING   ", "STOPPED   "},
      {"beta started by boot", b.DeploymentID, minion::RuntimeState::Running, "RUNNING   ", "RUNNING   "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    control.setStatus(s.id, {.State = s.state});
    RefreshConsoleMinionState(*console, control, s.id);
    const std::string shown = screen();
    const auto first = shown.find("| APP           ");
    ASSERT_NE(first, std::string::npos);
    const auto second = shown.find("| APP           ", first + 1);
    ASSERT_NE(second, std::string::npos);
    // The store lists the records in its own order; find which row is whose.
    auto listed = records->ListDeployments();
    ASSERT_TRUE(listed.ok());
    const bool alphaFirst = (*listed)[0].DeploymentID == a.DeploymentID;
    EXPECT_EQ(shown.substr(first + 16, 10), alphaFirst ? s.alphaRow : s.betaRow);
    EXPECT_EQ(shown.substr(second + 16, 10), alphaFirst ? s.betaRow : s.alphaRow);
  }

  // A state for a deployment the table does not show changes nothing.
  const std::string before = screen();
  control.setStatus("dep-unknown", {.State = minion::RuntimeState::Error});
  RefreshConsoleMinionState(*console, control, "dep-unknown");
  EXPECT_EQ(screen(), before);

  // Records that cannot be listed leave the table as it is.
  records->failListing(core::Error("disk gone"));
  RefreshConsoleMinions(*console, *records, control);
  EXPECT_EQ(screen(), before);
  records->failListing(std::nullopt);

  // An empty store empties the table.
  ASSERT_TRUE(store.DeleteDeploymentRecord(a.DeploymentID).ok());
  ASSERT_TRUE(store.DeleteDeploymentRecord(b.DeploymentID).ok());
  RefreshConsoleMinions(*console, *records, control);
  EXPECT_THAT(screen(), HasSubstr("(no Minions deployed)"));
  EXPECT_THAT(screen(), Not(HasSubstr("| APP ")));
}

}  // namespace
}  // namespace veskarine::api::testing
