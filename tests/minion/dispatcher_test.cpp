// The dispatcher with real minion processes: small shell-script packages
// installed into a real store, run as their own uids with a stand-in
// cgroup tree.
#include "internal/minion/dispatcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/minion/uid_pool.hpp"
#include "tests/minion/minion_tree.hpp"
#include "tests/minion/testpackage.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::minion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers every "operation" with {"ok":true}, first printing its data
// directory (so the line is written after readiness, once the dispatcher
// listens), and never answers gateway requests; exits when the agent
// closes the socket.
constexpr const char* kServeLoop = R"sh(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([0-9a-f]*\)".*/\1/p')
  case "$line" in
    *'"type":"operation"'*) echo "data=${VESKARINE_DATA_DIR:-none}"; printf '{"type":"operation_result","request_id":"%s","payload":{"ok":true}}\n' "$id" >&3 ;;
  esac
done <&3
)sh";

// A minion reports its readiness by writing to descriptor 3, its socket to the agent. The text is
// sent at once, and afterReady then decides how long the process lives.
std::string script(const std::string& afterReady) {
  return "#!/bin/sh\necho ready >&3\n" + afterReady + "\n";
}
// The well-behaved minion of these tests: it stays up and answers operations until its socket
// closes.
const std::string kServes = script(kServeLoop);

// One call of the dispatcher's event callback, kept for later comparison.
struct Event {
  std::string id, name, detail;
};

class DispatcherEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "minion processes need root (they run as their own uids)";
    auto tree = testing::layOutMinionTree(tmp.path(), store);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    paths = *tree;
    dispatcher = NewDispatcher(store, paths, true,
                               [this](const std::string& id, const std::string& name, const std::string& detail) {
                                 std::lock_guard lock(eventsMu);
                                 events.push_back({id, name, detail});
                               });
  }
  void TearDown() override { dispatcher.reset(); }

  // Installs a package whose bin/app is body and records a deployment.
  // restart: the manifest's runtime.restart, left out when empty.
  Deployment deploy(const std::string& name, const std::string& body, bool persistent = false, bool autostart = false,
                    const std::string& restart = "") {
    std::string manifest = testing::manifestJSON("com.example.minion." + name, "1.0.0");
    auto replace = [&](const std::string& from, const std::string& to) {
      manifest.replace(manifest.find(from), from.size(), to);
    };
    if (!restart.empty())
      replace(R"("autostartDefault": )", R"("restart": ")" + restart + R"(", "autostartDefault": )");
    if (persistent) {
      replace(R"("manifestVersion": 1)", R"("manifestVersion": 2)");
      replace(R"("persistence": "ephemeral")", R"("persistence": "persistent")");
      replace(R"("persistentVolume": false)", R"("persistentVolume": true, "persistentVolumeMinBytes": 1048576)");
    }
    auto entries = testing::packageEntries(manifest);
    entries.back().body = body;
    const std::string archive = testing::gzip(testing::tarArchive(entries));
    const std::string digest = testing::sha256Hex(archive);
    extract::Reader reader = extract::testing::memoryReader(archive);
    auto staged = store.ReceivePackage(reader, static_cast<std::int64_t>(archive.size()), digest);
    if (!staged.ok()) {
      ADD_FAILURE() << staged.error().message();
      return {};
    }
    auto listed = store.ListDeployments();
    auto installed =
        store.VerifyAndInstallPackage(staged->path, digest, "com.example.minion." + name, key.signDigest(digest),
                                      listed.ok() ? *listed : std::vector<Deployment>{});
    if (!installed.ok()) {
      ADD_FAILURE() << installed.error().message();
      return {};
    }
    auto d = store.CreateDeployment(installed->manifest, installed->digest, autostart, {}, AllocateUID);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return *d;
  }

  std::vector<std::string> statesOf(const std::string& id) {
    std::lock_guard lock(eventsMu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.id == id && e.name == "state_changed") out.push_back(e.detail);
    }
    return out;
  }
  std::vector<std::string> eventsNamed(const std::string& id, const std::string& name) {
    std::lock_guard lock(eventsMu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.id == id && e.name == name) out.push_back(e.detail);
    }
    return out;
  }
  // Waits until id leaves "running" (at most 20 s). Nothing here makes a
  // pass of the crash watcher: the process's waiter tells it of the exit.
  LiveStatus waitUntilNotRunning(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      auto s = dispatcher->Status(id);
      if (s && s->State != minion::RuntimeState::Running) return *s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << id << " still running";
    return {};
  }
  // Waits until done(status) holds (at most 20 s).
  LiveStatus waitFor(const std::string& id, const std::function<bool(const LiveStatus&)>& done) {
    for (int i = 0; i < 400; ++i) {
      auto s = dispatcher->Status(id);
      if (s && done(*s)) return *s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << id << " never reached the awaited status";
    return dispatcher->Status(id).value_or(LiveStatus{});
  }
  std::size_t count(const std::vector<std::string>& states, const std::string& state) {
    return static_cast<std::size_t>(std::count(states.begin(), states.end(), state));
  }

  testutil::TempDir tmp{"dispatcher"};
  testing::SigningKey key;
  // The key that signs the packages in deploy() is the one this store trusts, so key has to be
  // declared before it.
  Store store{tmp / "minions", DefaultPolicy(), {key.publicKey()}};
  LaunchPaths paths;
  std::unique_ptr<Dispatcher> dispatcher;
  // Guards events.
  std::mutex eventsMu;
  std::vector<Event> events;
};

TEST_F(DispatcherEnv, StartCallStopWithTheirEvents) {
  const Deployment d = deploy("serve", kServes);
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  auto s = dispatcher->Status(d.DeploymentID);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, minion::RuntimeState::Running);
  EXPECT_EQ(s->RestartCount, 0);

  auto answer = dispatcher->Call(d.DeploymentID, "status", R"({"x": 1})");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, R"({"ok":true})");
  // A second start while running would orphan the first process.
  auto again = dispatcher->Start(d, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "deployment \"" + d.DeploymentID + "\" is already running");
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Running);

  // Output after readiness becomes log_line events; before it, it does not.
  for (int i = 0; i < 100 && eventsNamed(d.DeploymentID, "log_line").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(eventsNamed(d.DeploymentID, "log_line"), ElementsAre("data=none"));

  ASSERT_TRUE(dispatcher->Stop(d.DeploymentID).ok());
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Stopped);
  EXPECT_THAT(statesOf(d.DeploymentID), ElementsAre("starting", "running", "stopping", "stopped"));
  EXPECT_FALSE(fs::exists(paths.runtimeRoot + "/" + d.DeploymentID));
  auto gone = dispatcher->Call(d.DeploymentID, "status", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "deployment \"" + d.DeploymentID + "\" is not running");
}

TEST_F(DispatcherEnv, StopOfNeverStartedAndRestartCounts) {
  ASSERT_TRUE(dispatcher->Stop("dep-none").ok());
  EXPECT_THAT(statesOf("dep-none"), ElementsAre("stopped"));

  const Deployment d = deploy("serve", kServes);
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  ASSERT_TRUE(dispatcher->Restart(d).ok());
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Running);
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->RestartCount, 1);

  // A restart whose start fails keeps the count and ends in "error".
  fs::remove_all(store.PackageDir(d.PackageID, d.Version));
  ASSERT_FALSE(dispatcher->Restart(d).ok());
  auto s = dispatcher->Status(d.DeploymentID);
  EXPECT_EQ(s->State, minion::RuntimeState::Error);
  EXPECT_EQ(s->RestartCount, 1);
  EXPECT_THAT(s->Detail, ::testing::StartsWith("package manifest unreadable: "));
}

// The output log holds what every run printed, with its time, marks which
// run is going, and goes with the uninstall.
TEST_F(DispatcherEnv, OutputIsKeptAcrossRestartsAndGoesWithTheUninstall) {
  const Deployment d = deploy("serve", kServes);
  const std::string& id = d.DeploymentID;
  EXPECT_EQ(dispatcher->Output(id), nullptr) << "nothing before the first start";
  const auto before = core::Time::now();
  ASSERT_TRUE(dispatcher->Start(d, false).ok());
  const std::shared_ptr<OutputLog> log = dispatcher->Output(id);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(dispatcher->Call(id, "status", "").ok());
  OutputLog::Followed first = log->WaitAfter(0, 1, 10s);
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0].Line, "data=none");
  EXPECT_FALSE(first.lines[0].Time < before);
  EXPECT_FALSE(first.ended);

  ASSERT_TRUE(dispatcher->Restart(d).ok());
  EXPECT_TRUE(log->WaitAfter(first.next, 1, 0ms).ended) << "the first run is over";
  ASSERT_TRUE(dispatcher->Call(id, "status", "").ok());
  EXPECT_EQ(log->WaitAfter(first.next, 2, 10s).lines.size(), 1u);
  OutputLog::Recent recent = log->Last();
  EXPECT_EQ(recent.lines.size(), 2u);
  EXPECT_EQ(recent.run, 2u);
  EXPECT_TRUE(recent.running);
  EXPECT_EQ(dispatcher->Output(id), log) << "the same log across the restart";

  ASSERT_TRUE(dispatcher->Stop(id).ok());
  EXPECT_FALSE(log->Last().running);
  EXPECT_EQ(log->Last().lines.size(), 2u) << "kept while stopped";
  ASSERT_TRUE(dispatcher->StopForUninstall(d, false).ok());
  EXPECT_EQ(dispatcher->Output(id), nullptr);
  EXPECT_TRUE(log->Last().lines.empty());
}

TEST_F(DispatcherEnv, CrashesAreFoundAndReported) {
  struct Case {
    const char* name;
    std::string body;
    bool oom;
    std::string reason;
  } const cases[] = {
      {"exit0", script("sleep 0.2\nexit 0"), false, "process exited unexpectedly"},
      {"exit2", script("sleep 0.2\nexit 2"), false, "exit status 2"},
      {"oom", script("sleep 0.5\nexit 137"), true, "killed for exceeding its memory limit"},
      // Gone the moment it is ready: still reported after "running".
      {"atonce", script("exit 3"), false, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Deployment d = deploy(c.name, c.body);
    {
      auto started = dispatcher->Start(d, false);
      ASSERT_TRUE(started.ok()) << started.error().message();
    }
    if (c.oom) {
      std::ofstream(paths.cgroupRoot + "/veskarine/" + d.DeploymentID + "/memory.events")
          << "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\noom_group_kill 0\n";
    }
    const LiveStatus s = waitUntilNotRunning(d.DeploymentID);
    EXPECT_EQ(s.State, minion::RuntimeState::Error);
    EXPECT_EQ(s.Detail, c.reason);
    EXPECT_EQ(s.LastExitError, c.reason);
    EXPECT_THAT(statesOf(d.DeploymentID), ElementsAre("starting", "running", "error"));
    EXPECT_EQ(eventsNamed(d.DeploymentID, "resource_limit_violation").size(), c.oom ? 1u : 0u);
    auto call = dispatcher->Call(d.DeploymentID, "status", "");
    ASSERT_FALSE(call.ok());
    EXPECT_THAT(call.error().message(), HasSubstr("is not running"));
    EXPECT_FALSE(fs::exists(paths.runtimeRoot + "/" + d.DeploymentID));
  }
}

// A minion that sends ten thousand broker requests and never reads its
// socket stalls its channel: the channel tells the crash watcher, which
// takes it down and reports it failed like a crash, and the agent spent a
// few workers on it, not a thread per request. It can be started again.
TEST_F(DispatcherEnv, MinionThatStopsReadingIsFailed) {
  dispatcher->SetChannelLimits(ChannelLimits{.writeTimeout = 300ms});
  const Deployment d = deploy("deaf", script(R"sh(i=0
while [ $i -lt 10000 ]; do
  printf '{"type":"broker_request","request_id":"r%d","operation":"storage.locations.list"}\n' $i
  i=$((i+1))
done >&3
exec sleep 600
)sh"));
  const std::size_t idle = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  std::size_t most = 0;
  for (int i = 0; i < 400 && dispatcher->Status(d.DeploymentID)->State == minion::RuntimeState::Running; ++i) {
    most =
        std::max<std::size_t>(most, std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
    std::this_thread::sleep_for(50ms);
  }
  const LiveStatus s = *dispatcher->Status(d.DeploymentID);
  EXPECT_EQ(s.State, minion::RuntimeState::Error);
  EXPECT_EQ(s.Detail, "stopped reading its control channel");
  EXPECT_EQ(s.LastExitError, "stopped reading its control channel");
  EXPECT_THAT(statesOf(d.DeploymentID), ElementsAre("starting", "running", "error"));
  // Its reader and output waiter, and the broker workers.
  EXPECT_LE(most, idle + 2 + kBrokerWorkers);
  EXPECT_FALSE(fs::exists(paths.runtimeRoot + "/" + d.DeploymentID));
  auto call = dispatcher->Call(d.DeploymentID, "status", "");
  ASSERT_FALSE(call.ok());
  EXPECT_THAT(call.error().message(), HasSubstr("is not running"));
  {
    auto again = dispatcher->Start(d, false);
    EXPECT_TRUE(again.ok()) << again.error().message();
  }
}

// A stop racing the crash watcher is a stop, never a crash.
TEST_F(DispatcherEnv, StoppedExitIsNeverACrash) {
  const Deployment d = deploy("serve", kServes);
  for (int round = 0; round < 3; ++round) {
    {
      auto started = dispatcher->Start(d, false);
      ASSERT_TRUE(started.ok()) << started.error().message();
    }
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) dispatcher->WatchCrashes();
    });
    EXPECT_TRUE(dispatcher->Stop(d.DeploymentID).ok());
    watching = false;
    watcher.join();
    EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Stopped);
  }
  for (const auto& state : statesOf(d.DeploymentID)) EXPECT_NE(state, "error");
}

// ---- automatic restarts ----

using Clock = RestartBackoff::Clock;

TEST(RestartBackoff, DoublesFromOneSecondAndGivesUpAtTheFifthFailureInTenMinutes) {
  RestartBackoff b;
  Clock::time_point t{};
  // Each start fails again at once: 1, 2, 4, 8 s, then it gives up.
  for (auto want : {1s, 2s, 4s, 8s}) {
    auto delay = b.Failed(t, 0s);
    ASSERT_TRUE(delay);
    EXPECT_EQ(*delay, want);
    t += *delay;
  }
  EXPECT_FALSE(b.Failed(t, 0s));
}

TEST(RestartBackoff, FailuresSpreadOutDoubleUpToFiveMinutesAndNeverGiveUp) {
  RestartBackoff b;
  Clock::time_point t{};
  // One failure every 3 minutes: never 5 within 10 minutes, so the run of
  // failures goes on and its back-off reaches the ceiling.
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 12; ++i) {
    auto delay = b.Failed(t, 3min);
    ASSERT_TRUE(delay) << i;
    delays.push_back(*delay);
    t += 3min;
  }
  const std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  EXPECT_EQ(delays, want);
}

TEST(RestartBackoff, ALongRunStartsTheBackOffAnewAndOldFailuresAgeOut) {
  RestartBackoff b;
  Clock::time_point t{};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.Failed(t += 1s, 0s));
  // Ten minutes of running: the four failures are outside the window and
  // the back-off is the first again.
  t += 10min;
  auto delay = b.Failed(t, 10min);
  ASSERT_TRUE(delay);
  EXPECT_EQ(*delay, 1s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.Failed(t += 1s, 0s));
  EXPECT_FALSE(b.Failed(t += 1s, 0s));  // five within the window again
}

TEST(RestartBackoff, TimingIsGivenAndTheGiveUpDetailNamesIt) {
  RestartBackoff b({.firstDelay = 10ms, .maxDelay = 25ms, .window = 1min, .maxFailures = 3});
  Clock::time_point t{};
  EXPECT_EQ(b.Failed(t, 0s), std::optional<Clock::duration>(10ms));
  EXPECT_EQ(b.Failed(t, 0s), std::optional<Clock::duration>(20ms));
  EXPECT_FALSE(b.Failed(t, 0s));
  EXPECT_EQ(gaveUpDetail(RestartTiming{}, "exit status 1"), "gave up after 5 failures in 10 minutes: exit status 1");
  EXPECT_EQ(gaveUpDetail({.window = 90s, .maxFailures = 3}, "x"), "gave up after 3 failures in 90 seconds: x");
}

// Fails once (its data directory remembers), then serves: with the
// controller's "on-failure" over the manifest's "no" it comes back by
// itself, and the restart counts.
TEST_F(DispatcherEnv, OnFailureRestartsAfterAFailureAndCountsIt) {
  dispatcher->SetRestartTiming({.firstDelay = 20ms, .maxDelay = 6s});
  Deployment d = deploy("phoenix", script(R"sh(if [ ! -e "$VESKARINE_DATA_DIR/failed-once" ]; then
  : > "$VESKARINE_DATA_DIR/failed-once"
  exit 1
fi
)sh" + std::string(kServeLoop)),
                        true, false, "no");
  const std::string& id = d.DeploymentID;
  auto set = store.UpdateDeployment(id, [](Deployment& rec) -> core::Result<void> {
    rec.RestartPolicy = "on-failure";
    return core::ok();
  });
  ASSERT_TRUE(set.ok() && *set);
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  const LiveStatus s = waitFor(id, [](const LiveStatus& st) { return st.RestartCount == 1; });
  EXPECT_EQ(s.State, minion::RuntimeState::Running);
  EXPECT_EQ(s.Detail, "");
  EXPECT_EQ(s.LastExitError, "exit status 1");
  EXPECT_THAT(statesOf(id), ElementsAre("starting", "running", "error", "starting", "running"));
  EXPECT_FALSE(dispatcher->RestartPending(id));
  ASSERT_TRUE(dispatcher->Call(id, "status", "").ok());

  // A stop is never a failure.
  ASSERT_TRUE(dispatcher->Stop(id).ok());
  EXPECT_FALSE(dispatcher->RestartPending(id));
  EXPECT_EQ(dispatcher->Status(id)->State, minion::RuntimeState::Stopped);
  EXPECT_EQ(dispatcher->Status(id)->RestartCount, 1);
}

TEST_F(DispatcherEnv, AlwaysFailingGivesUpAfterFiveFailures) {
  dispatcher->SetRestartTiming({.firstDelay = 20ms, .maxDelay = 6s});
  const Deployment d = deploy("doomed", script("sleep 0.1\nexit 4"), false, false, "on-failure");
  const std::string& id = d.DeploymentID;
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  const LiveStatus s = waitFor(id, [](const LiveStatus& st) { return st.Detail.starts_with("gave up"); });
  EXPECT_EQ(s.State, minion::RuntimeState::Error);
  EXPECT_EQ(s.Detail, "gave up after 5 failures in 10 minutes: exit status 4");
  EXPECT_EQ(s.LastExitError, "exit status 4");
  EXPECT_EQ(s.RestartCount, 4);
  EXPECT_FALSE(dispatcher->RestartPending(id));
  const auto states = statesOf(id);
  EXPECT_EQ(count(states, "running"), 5u);
  EXPECT_EQ(count(states, "error"), 5u);
  EXPECT_EQ(states.back(), "error");

  // The controller's start begins the count anew.
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  const LiveStatus again = waitFor(id, [](const LiveStatus& st) { return st.RestartCount == 5; });
  EXPECT_EQ(again.Detail.starts_with("gave up"), false);
  ASSERT_TRUE(dispatcher->Stop(id).ok());
}

// A failed automatic start is a failure too: this one is ready once, and
// every later start of it exits before readiness.
TEST_F(DispatcherEnv, FailedAutomaticStartsCountAsFailures) {
  dispatcher->SetRestartTiming({.firstDelay = 20ms, .maxDelay = 6s});
  const Deployment d = deploy("vanish", R"sh(#!/bin/sh
[ -e "$VESKARINE_DATA_DIR/ran" ] && exit 5
: > "$VESKARINE_DATA_DIR/ran"
echo ready >&3
sleep 0.1
exit 4
)sh",
                              true, false, "on-failure");
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  const LiveStatus s = waitFor(d.DeploymentID, [](const LiveStatus& st) { return st.Detail.starts_with("gave up"); });
  EXPECT_THAT(s.Detail, ::testing::StartsWith("gave up after 5 failures in 10 minutes: "));
  EXPECT_THAT(s.Detail, ::testing::Not(::testing::EndsWith("exit status 4")));
  EXPECT_EQ(s.RestartCount, 0);
  EXPECT_EQ(s.LastExitError, "exit status 4");
  EXPECT_EQ(count(statesOf(d.DeploymentID), "starting"), 5u);
}

// A restart waiting out its back-off is called off by a stop, by the
// controller's policy change to "no" and by the shutdown; a deployment
// whose policy is "no" never gets one.
TEST_F(DispatcherEnv, PendingRestartsAreCalledOff) {
  dispatcher->SetRestartTiming({.firstDelay = 1h, .maxDelay = 1h});
  const Deployment plain = deploy("plain", script("sleep 0.1\nexit 1"));
  const Deployment d = deploy("later", script("sleep 0.1\nexit 1"), false, false, "on-failure");
  const std::string& id = d.DeploymentID;
  auto crash = [&](const Deployment& dep) {
    auto started = dispatcher->Start(dep, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_EQ(waitUntilNotRunning(dep.DeploymentID).Detail, "exit status 1");
  };

  crash(plain);
  EXPECT_FALSE(dispatcher->RestartPending(plain.DeploymentID));

  crash(d);
  EXPECT_TRUE(dispatcher->RestartPending(id));
  ASSERT_TRUE(dispatcher->Stop(id).ok());
  EXPECT_FALSE(dispatcher->RestartPending(id));
  EXPECT_EQ(dispatcher->Status(id)->State, minion::RuntimeState::Stopped);

  crash(d);
  ASSERT_TRUE(dispatcher->RestartPending(id));
  dispatcher->Shutdown();
  EXPECT_FALSE(dispatcher->RestartPending(id));
  EXPECT_EQ(dispatcher->Status(id)->State, minion::RuntimeState::Error);
}

// A restart that comes due after the controller set the policy to "no"
// does not start: the record is read again when it is due.
TEST_F(DispatcherEnv, APolicyChangeHoldsForARestartAlreadyDue) {
  dispatcher->SetRestartTiming({.firstDelay = 2s, .maxDelay = 2s});
  const Deployment d = deploy("changed", script("sleep 0.1\nexit 1"), false, false, "on-failure");
  const std::string& id = d.DeploymentID;
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  EXPECT_EQ(waitUntilNotRunning(id).Detail, "exit status 1");
  auto set = store.UpdateDeployment(id, [](Deployment& rec) -> core::Result<void> {
    rec.RestartPolicy = "no";
    return core::ok();
  });
  ASSERT_TRUE(set.ok() && *set);
  for (int i = 0; i < 400 && dispatcher->RestartPending(id); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dispatcher->RestartPending(id));
  EXPECT_THAT(statesOf(id), ElementsAre("starting", "running", "error"));
}

TEST_F(DispatcherEnv, GatewayRequestsBeyondSixteenAreRefusedAtOnce) {
  const Deployment d = deploy("serve", kServes);  // never answers gateway requests
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  GatewayRequest req{.Method = "GET", .Path = "/"};
  std::vector<std::future<core::Result<GatewayResponse>>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return dispatcher->CallHTTP(d.DeploymentID, 3s, req); }));
  }
  // Give the 16 callers time to be on their way (they wait 3 s each); the
  // 17th is then refused without waiting.
  std::this_thread::sleep_for(1s);
  auto extra = dispatcher->CallHTTP(d.DeploymentID, 100ms, req);
  ASSERT_FALSE(extra.ok());
  EXPECT_TRUE(core::is(extra.error(), ErrConcurrencyLimit));
  EXPECT_EQ(extra.error().message(), "deployment has reached its concurrent request limit");
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "gateway request timed out");
  }
  // Room again once they returned.
  auto after = dispatcher->CallHTTP(d.DeploymentID, 100ms, req);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "gateway request timed out");
}

TEST_F(DispatcherEnv, ReconcileInIdOrderCollectingErrors) {
  Deployment a = deploy("alpha", kServes, false, true);
  Deployment b = deploy("beta", kServes, false, false);
  Deployment c = deploy("gamma", kServes, false, true);
  fs::remove_all(store.PackageDir(c.PackageID, c.Version));
  std::vector<Deployment> all = {a, b, c};
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.DeploymentID < y.DeploymentID; });

  const auto errs = dispatcher->Reconcile();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(dispatcher->Status(a.DeploymentID)->State, minion::RuntimeState::Running);
  EXPECT_EQ(dispatcher->Status(b.DeploymentID)->State, minion::RuntimeState::Stopped);
  auto sc = dispatcher->Status(c.DeploymentID);
  EXPECT_EQ(sc->State, minion::RuntimeState::Error);
  EXPECT_THAT(sc->Detail, ::testing::StartsWith("package missing or unreadable: "));
  // Each deployment's first event comes in id order.
  std::vector<std::string> firstSeen;
  {
    std::lock_guard lock(eventsMu);
    for (const auto& e : events) {
      if (std::find(firstSeen.begin(), firstSeen.end(), e.id) == firstSeen.end()) firstSeen.push_back(e.id);
    }
  }
  EXPECT_THAT(firstSeen, ElementsAre(all[0].DeploymentID, all[1].DeploymentID, all[2].DeploymentID));
}

TEST_F(DispatcherEnv, PersistentVolumeGetsTheStoresDataDirectory) {
  const Deployment d = deploy("keeper", kServes, true);
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  const std::string want = "data=" + store.DeploymentDataDir(d.DeploymentID);
  ASSERT_TRUE(dispatcher->Call(d.DeploymentID, "status", "").ok());
  for (int i = 0; i < 100 && eventsNamed(d.DeploymentID, "log_line").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(eventsNamed(d.DeploymentID, "log_line"), ElementsAre(want));
  struct stat st {};
  ASSERT_EQ(::stat(store.DeploymentDataDir(d.DeploymentID).c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), d.UID);
}

TEST_F(DispatcherEnv, BrokerRequestsWithoutBrokerAreAnswered) {
  // The minion asks the broker once and prints the answer.
  const Deployment d =
      deploy("asker", script(R"sh(printf '{"type":"broker_request","request_id":"r1","operation":"list_volumes"}\n' >&3
IFS= read -r answer <&3
echo "$answer"
)sh" + std::string(kServeLoop)));
  {
    auto started = dispatcher->Start(d, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  for (int i = 0; i < 100 && eventsNamed(d.DeploymentID, "log_line").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(
      eventsNamed(d.DeploymentID, "log_line"),
      ElementsAre(R"({"type":"broker_response","request_id":"r1","error":"no broker available on this node"})"));
}

}  // namespace
}  // namespace veskarine::minion
