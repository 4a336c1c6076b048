// What the api tests build an App from. A test lends the parts it looks
// at (Lent); TestApp stands in for the others with real parts that stay
// out of the way: an empty configuration and identity, a pairing manager
// and a console in a scratch directory (the console draws into files
// there, never on a terminal), a memory audit log, a hub, a runner that
// runs no program and a worker pool. A TestApp is the App itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/workers.hpp"
#include "internal/audit/log.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/console/console.hpp"
#include "internal/core/hostpaths.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api::testing {

// The dispatcher's stand-in: a table of live states that start, stop and
// restart change as the dispatcher would when each succeeds, with a way
// to make each fail (a failed start or restart leaves the state "error",
// the failure as its detail), and the answers a test scripts for
// operations and gateway requests. Every action is noted ("start dep-1").
// Safe to call from many threads.
class FakeControl final : public DeploymentControl {
 public:
  core::Result<void> Start(const minion::Deployment& dep) override {
    return act("start", dep.DeploymentID, [&](minion::LiveStatus& s) { s.State = minion::RuntimeState::Running; });
  }
  core::Result<void> Stop(const std::string& id) override {
    return act("stop", id, [&](minion::LiveStatus& s) { s.State = minion::RuntimeState::Stopped; });
  }
  core::Result<void> Restart(const minion::Deployment& dep) override {
    return act("restart", dep.DeploymentID, [&](minion::LiveStatus& s) {
      s.State = minion::RuntimeState::Running;
      ++s.RestartCount;
    });
  }
  core::Result<void> StopForUninstall(const minion::Deployment& dep, bool deleteData) override {
    return act(deleteData ? "stop-for-uninstall+data" : "stop-for-uninstall", dep.DeploymentID,
               [&](minion::LiveStatus& s) { s.State = minion::RuntimeState::Stopped; });
  }
  std::optional<minion::LiveStatus> Status(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::int64_t> MemoryUsageBytes(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = memory_.find(id);
    if (it == memory_.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<minion::OutputLog> Output(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = outputs_.find(id);
    return it == outputs_.end() ? nullptr : it->second;
  }
  core::Result<std::string> Call(const std::string& id, const std::string& operation,
                                 const std::string& payload) override {
    note("call " + id + " " + operation + " " + payload);
    std::function<core::Result<std::string>(const std::string&, const std::string&)> answer;
    {
      std::lock_guard lock(mu_);
      answer = onCall;
    }
    if (!answer) return core::Error("deployment \"" + id + "\" is not running");
    return answer(operation, payload);
  }
  core::Result<minion::GatewayResponse> CallHTTP(const std::string& id, std::chrono::milliseconds,
                                                 const minion::GatewayRequest& request) override {
    note("http " + id + " " + request.Method + " " + request.Path);
    std::function<core::Result<minion::GatewayResponse>(const minion::GatewayRequest&)> answer;
    {
      std::lock_guard lock(mu_);
      answer = onHTTP;
    }
    if (!answer) return core::Error("deployment \"" + id + "\" is not running");
    return answer(request);
  }

  // What the test sets up.
  void setStatus(const std::string& id, minion::LiveStatus s) {
    std::lock_guard lock(mu_);
    live_[id] = std::move(s);
  }
  // id's output log from now on (made at the first call).
  std::shared_ptr<minion::OutputLog> output(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& log = outputs_[id];
    if (!log) log = std::make_shared<minion::OutputLog>();
    return log;
  }
  void setMemory(const std::string& id, std::int64_t bytes) {
    std::lock_guard lock(mu_);
    memory_[id] = bytes;
  }
  // The next actions of this kind ("start", "stop", "restart",
  // "stop-for-uninstall") fail with err, until cleared with nullopt.
  void failing(const std::string& kind, std::optional<core::Error> err) {
    std::lock_guard lock(mu_);
    if (err) {
      failures_.insert_or_assign(kind, *err);
    } else {
      failures_.erase(kind);
    }
  }
  // Only the next action of this kind fails with err.
  void failingOnce(const std::string& kind, core::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(kind, std::move(err));
    once_.insert(kind);
  }
  // Runs as each action begins ("stop dep-1"), before it takes effect;
  // set before the actions it watches.
  std::function<void(const std::string& action)> onAction;
  std::function<core::Result<std::string>(const std::string& operation, const std::string& payload)> onCall;
  std::function<core::Result<minion::GatewayResponse>(const minion::GatewayRequest&)> onHTTP;

  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(what));
  }
  core::Result<void> act(const std::string& kind, const std::string& id,
                         const std::function<void(minion::LiveStatus&)>& change) {
    note(kind + " " + id);
    if (onAction) onAction(kind + " " + id);
    std::lock_guard lock(mu_);
    std::string family = kind.starts_with("stop-for-uninstall") ? "stop-for-uninstall" : kind;
    if (auto it = failures_.find(family); it != failures_.end()) {
      if (family == "start" || family == "restart") {
        minion::LiveStatus& s = live_[id];
        s.State = minion::RuntimeState::Error;
        s.Detail = it->second.message();
        s.LastTransition = core::Time::now();
      }
      core::Error err = it->second;
      if (once_.erase(family) > 0) failures_.erase(it);
      return err;
    }
    minion::LiveStatus& s = live_[id];
    change(s);
    s.LastTransition = core::Time::now();
    return core::ok();
  }

  mutable std::mutex mu_;
  std::map<std::string, minion::LiveStatus> live_;
  std::map<std::string, std::int64_t> memory_;
  std::map<std::string, std::shared_ptr<minion::OutputLog>> outputs_;
  std::map<std::string, core::Error> failures_;
  std::set<std::string> once_;  // kinds of failures_ that fail once
  std::vector<std::string> actions_;
};

// A real store's records, read as the agent reads them, with a way to
// make the listing fail (the store's own failures are hard to cause on
// demand).
class FakeRecords final : public DeploymentRecords {
 public:
  explicit FakeRecords(const minion::Store& s) : real_(s) {}

  core::Result<std::vector<minion::Deployment>> ListDeployments() const override {
    {
      std::lock_guard lock(mu_);
      if (listFailure_) return *listFailure_;
    }
    return real_.ListDeployments();
  }
  minion::LoadedManifest LoadManifest(std::string_view packageID, std::string_view version) const override {
    return real_.LoadManifest(packageID, version);
  }

  // Every listing fails with err, until cleared with nullopt.
  void failListing(std::optional<core::Error> err) {
    std::lock_guard lock(mu_);
    listFailure_ = std::move(err);
  }

 private:
  StoreRecords real_;
  mutable std::mutex mu_;
  std::optional<core::Error> listFailure_;
};

// The parts a test gives its App; those left null are stood in for.
struct Lent {
  const config::Config* cfg = nullptr;
  const identity::Identity* identity = nullptr;
  pairing::Manager* pairing = nullptr;
  audit::Log* audit = nullptr;
  console::Console* console = nullptr;
  Hub* hub = nullptr;
  cmdrunner::Runner* runner = nullptr;
  WorkerPool* tasks = nullptr;
  std::string version;
  core::HostPaths paths;
  std::optional<MinionServices> minions;
  ConnLimits wsLimits;
};

// A runner with no program to run: every call fails.
struct NoPrograms final : cmdrunner::Runner {
  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>&) override {
    return core::Error(name + ": no programs run in this test");
  }
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    return Output(name, args).error();
  }
};

// The stand-ins, made before the App that refers to them.
struct StandIns {
  StandIns() {
    consolePaths.tty1 = dir / "tty1";
    consolePaths.ttyS0 = dir / "ttyS0";
    auto m = pairing::NewManager(dir / "controllers");
    if (m) pairing = std::move(*m);
  }

  testutil::TempDir dir{"api-standins"};
  config::Config cfg;
  identity::Identity identity;
  std::unique_ptr<pairing::Manager> pairing;
  std::unique_ptr<audit::Log> audit = audit::NewLog(500);
  core::HostPaths consolePaths;
  std::unique_ptr<console::Console> console;  // made on first need
  std::unique_ptr<Hub> hub = NewHub();
  NoPrograms runner;
  std::unique_ptr<WorkerPool> tasks;  // likewise

  AppParts parts(Lent l) {
    if (l.console == nullptr) console = console::New(consolePaths);
    if (l.tasks == nullptr) tasks = std::make_unique<WorkerPool>();
    return AppParts{.cfg = l.cfg != nullptr ? *l.cfg : cfg,
                    .identity = l.identity != nullptr ? *l.identity : identity,
                    .pairing = l.pairing != nullptr ? *l.pairing : *pairing,
                    .audit = l.audit != nullptr ? *l.audit : *audit,
                    .console = l.console != nullptr ? *l.console : *console,
                    .hub = l.hub != nullptr ? *l.hub : *hub,
                    .runner = l.runner != nullptr ? *l.runner : runner,
                    .tasks = l.tasks != nullptr ? *l.tasks : *tasks,
                    .version = std::move(l.version),
                    .paths = std::move(l.paths),
                    .minions = l.minions,
                    .wsLimits = l.wsLimits};
  }
};

class TestApp : private StandIns, public App {
 public:
  explicit TestApp(Lent lent = {}) : StandIns(), App(StandIns::parts(std::move(lent))) {}
};

}  // namespace veskarine::api::testing
