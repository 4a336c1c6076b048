// The upgrade route over a real store and the fake dispatcher: what it
// asks of the dispatcher, in which order, and what the store holds after
// each way the new version's start can go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/api/minion_fixture.hpp"

namespace veskarine::api::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Upgrade : public MinionApp {
 protected:
  void SetUp() override {
    MinionApp::SetUp();
    from = installDirect(package("app"));
    control.setStatus(from.DeploymentID, {.State = minion::RuntimeState::Running});
  }

  MemoryResponse upgrade(const Package& p, const std::string& uploadID = "") {
    MemoryRequest req("POST", "/api/v2/minions/deployments/" + from.DeploymentID + "/upgrade", p.archive);
    req.setPathValue("id", from.DeploymentID);
    auto& h = req.mutableHeaders();
    h.set("X-Veskarine-Controller", "ctl-1");
    h.set("Content-Type", "application/vnd.kelvariondm.minion+gzip");
    h.set("X-Kelvarion-Package-ID", p.id);
    h.set("X-Kelvarion-Package-Digest", p.digest);
    h.set("X-Kelvarion-Package-Signature", p.signature);
    if (!uploadID.empty()) h.set("X-Kelvarion-Upload-ID", uploadID);
    MemoryResponse res;
    app->handleUpgrade(res, req);
    return res;
  }

  minion::Deployment record() { return store.LoadDeployment(from.DeploymentID).value().value_or(minion::Deployment{}); }
  std::vector<std::string> installed() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.PackagesDir() + "/" + from.PackageID))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : client->events()) {
      if (e.is_object() && e.as_object().contains("event")) out.emplace_back(e.at("event").as_string());
    }
    return out;
  }

  minion::Deployment from;
};

TEST_F(Upgrade, ARunningDeploymentIsStoppedAndStartedOnTheNewVersion) {
  const Package next = package("app", kReadyMinion, "1.1.0");
  auto res = upgrade(next);
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(json(res).at("version"), "1.1.0");
  EXPECT_THAT(control.actions(), ElementsAre("stop " + from.DeploymentID, "start " + from.DeploymentID));
  EXPECT_EQ(record().Version, "1.1.0");
  EXPECT_EQ(record().Digest, next.digest);
  EXPECT_EQ(record().UID, from.UID);
  EXPECT_THAT(installed(), ElementsAre("1.1.0")) << "the old version's files are gone";
  EXPECT_THAT(auditActions(), Contains("minion.upgraded"));
  EXPECT_THAT(events(), Contains("upgrade_complete"));
}

// The new version's start fails once: back to the old version, which
// starts again; the answer says both.
TEST_F(Upgrade, ANewVersionThatDoesNotStartIsSwitchedBack) {
  control.failingOnce("start", core::Error("process exited before it was ready: exit status 3"));
  auto res = upgrade(package("app", kReadyMinion, "1.1.0"));
  EXPECT_EQ(res.status(), 422) << res.body();
  EXPECT_EQ(json(res).at("code"), "MINION_UPGRADE_FAILED");
  EXPECT_THAT(std::string(json(res).at("error").as_string()),
              HasSubstr("the new version did not start: process exited before it was ready: exit status 3; 1.0.0 "
                        "runs again"));
  EXPECT_THAT(control.actions(),
              ElementsAre("stop " + from.DeploymentID, "start " + from.DeploymentID, "start " + from.DeploymentID));
  EXPECT_EQ(record(), from);
  EXPECT_THAT(installed(), ElementsAre("1.0.0")) << "the new version's files are gone";
  EXPECT_THAT(auditActions(), Contains("minion.upgrade_failed"));
  EXPECT_THAT(events(), Contains("upgrade_failed"));
  EXPECT_THAT(listTree(store.stagingDir()), IsEmpty());
}

// Neither version starts: the record is the old one all the same, and
// the answer is a server error.
TEST_F(Upgrade, WhenTheOldVersionDoesNotStartAgainEither) {
  control.failing("start", core::Error("no cgroup"));
  auto res = upgrade(package("app", kReadyMinion, "1.1.0"));
  EXPECT_EQ(res.status(), 500) << res.body();
  EXPECT_EQ(json(res).at("code"), "MINION_UPGRADE_FAILED");
  EXPECT_THAT(std::string(json(res).at("error").as_string()), HasSubstr("1.0.0 did not start again: no cgroup"));
  EXPECT_EQ(record(), from);
  EXPECT_THAT(installed(), ElementsAre("1.0.0"));
}

// A stopped deployment only switches; a configuration given through the
// metadata step replaces the old one.
TEST_F(Upgrade, AStoppedDeploymentSwitchesWithoutStarting) {
  control.setStatus(from.DeploymentID, {.State = minion::RuntimeState::Stopped});
  const Package next = package("app", kReadyMinion, "2.0.0");
  auto meta = call(&App::handleInstallMetadata, "POST", "/api/v2/minions/install-metadata", "", {},
                   fmt::format(R"({{"package_id":"{}","digest":"{}","signature":"{}","configuration":{{"k":"v"}}}})",
                               next.id, next.digest, next.signature));
  ASSERT_EQ(meta.status(), 201) << meta.body();
  auto res = upgrade(next, std::string(json(meta).at("upload_id").as_string()));
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_THAT(control.actions(), IsEmpty());
  EXPECT_EQ(record().Version, "2.0.0");
  EXPECT_EQ(core::json::encode(json(res).at("configuration")), R"({"k":"v"})");
}

// While the deployment starts or stops, nothing is read or changed.
TEST_F(Upgrade, RefusedWhileAnOperationIsInProgress) {
  for (auto state : {minion::RuntimeState::Starting, minion::RuntimeState::Stopping}) {
    control.setStatus(from.DeploymentID, {.State = state});
    auto res = upgrade(package("app", kReadyMinion, "1.1.0"));
    EXPECT_EQ(res.status(), 409) << res.body();
    EXPECT_EQ(json(res).at("code"), "MINION_OPERATION_IN_PROGRESS");
  }
  EXPECT_THAT(control.actions(), IsEmpty());
  EXPECT_EQ(record(), from);
  EXPECT_THAT(auditActions(), IsEmpty());
}

// An uninstall while the deployment is being upgraded is refused unless
// forced: it would race the upgrade's own stop and start.
TEST_F(Upgrade, AnUninstallWaitsForTheUpgrade) {
  int refused = 0;
  control.onAction = [&](const std::string& action) {
    if (action != "stop " + from.DeploymentID) return;
    auto res =
        call(&App::handleUninstall, "DELETE", "/api/v2/minions/deployments/" + from.DeploymentID, from.DeploymentID);
    EXPECT_EQ(res.status(), 409) << res.body();
    refused += res.status() == 409;
  };
  auto res = upgrade(package("app", kReadyMinion, "1.1.0"));
  control.onAction = nullptr;
  EXPECT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(record().Version, "1.1.0");
  // Once it is over, the uninstall goes ahead.
  auto gone =
      call(&App::handleUninstall, "DELETE", "/api/v2/minions/deployments/" + from.DeploymentID, from.DeploymentID);
  EXPECT_EQ(gone.status(), 200) << gone.body();
}

}  // namespace
}  // namespace veskarine::api::testing
