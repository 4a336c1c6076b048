// The deployment endpoints over a real store and the fake dispatcher.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.hpp"
#include "internal/core/fd.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/minion_fixture.hpp"

namespace veskarine::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets or clears the immutable flag: even root cannot remove such a file,
// which makes the removals behind stop and uninstall fail on demand.
bool setImmutable(const std::string& path, bool on) {
  // Opening for reading is enough to change the flags, and it still works when the file is already
  // immutable, which opening for writing would not.
  const core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  int flags = 0;
  // The current flags are read first and only one bit is changed, so the others survive. If the
  // read fails nothing is written back, as flags would then hold zero and clear them all.
  bool ok = ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  // False also covers a filesystem without such flags and a process without the privilege, so
  // callers must look at the result.
  return ok;
}

// A file nobody can remove until the guard goes away.
struct Immovable {
  explicit Immovable(std::string p) : path(std::move(p)) {
    // The file is written and closed before the flag is set, because an immutable file can no
    // longer be opened for writing.
    std::ofstream(path) << "x";
    ok = setImmutable(path, true);
  }
  // Without this the test's temporary directory could not be removed either.
  ~Immovable() { setImmutable(path, false); }
  std::string path;
  // Tells whether the flag took hold; a test has to check it before it relies on a removal
  // failing.
  bool ok = false;
};

// Keeps the order of the document, so comparing with ElementsAre also fixes the order in which a
// view is written.
std::vector<std::string> keysOf(const core::json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

using Deployments = MinionApp;

TEST_F(Deployments, ListAndGetWithTheirFallbacks) {
  auto empty = call(&App::handleListDeployments, "GET", "/api/v2/minions/deployments");
  EXPECT_EQ(empty.status(), 200);
  // An empty store gives an empty array, not null, so a client can loop over it without a check.
  EXPECT_EQ(empty.body(), "{\"deployments\":[]}\n");

  const minion::Deployment d = installDirect(package("app"));
  auto got = call(&App::handleGetDeployment, "GET", "/api/v2/minions/deployments/" + d.DeploymentID, d.DeploymentID);
  ASSERT_EQ(got.status(), 200) << got.body();
  EXPECT_EQ(got.sentHeaders().get("Content-Type"), "application/json");
  const auto v = json(got);
  // Never started since the agent started: no live status yet.
  EXPECT_THAT(keysOf(v),
              ElementsAre("deployment_id", "package_id", "version", "digest", "enabled", "autostart", "installed_at",
                          "configuration", "uid", "state", "last_transition", "restart_count", "name", "permissions",
                          "persistence", "host_access", "restart_policy"));
  EXPECT_EQ(v.at("state"), "");
  // The zero time stands for "no change of state yet", so a client must not show it as a real
  // date.
  EXPECT_EQ(v.at("last_transition"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v.at("restart_count"), 0);
  EXPECT_EQ(v.at("name"), "App");
  EXPECT_EQ(v.at("uid"), 20000);
  EXPECT_EQ(core::json::encode(v.at("permissions")), R"(["system.counters.read"])");
  EXPECT_EQ(v.at("persistence"), "ephemeral");
  EXPECT_EQ(v.at("host_access"), "none");
  EXPECT_EQ(v.at("restart_policy"), "no");

  auto list = call(&App::handleListDeployments, "GET", "/api/v2/minions/deployments");
  ASSERT_EQ(list.status(), 200);
  // List and get must give the same view of a deployment, key for key; comparing the encoded text
  // catches a field added to only one of them.
  EXPECT_EQ(core::json::encode(json(list).at("deployments").at(0)), core::json::encode(v));

  // The package's files gone behind the agent's back: the view falls back.
  fs::remove_all(store.PackageDir(d.PackageID, d.Version));
  // The handler takes the deployment from the id handed to it and not from the path, so "/" is
  // enough here and in the tests below.
  const auto bare = json(call(&App::handleGetDeployment, "GET", "/", d.DeploymentID));
  // The name falls back to the package id, and persistence and host_access to "ephemeral" and
  // "none".
  EXPECT_EQ(bare.at("name"), core::json::Value(d.PackageID));
  EXPECT_EQ(bare.at("persistence"), "ephemeral");
  EXPECT_EQ(bare.at("host_access"), "none");
  // What only the manifest could tell is left out instead of being sent empty, so a client can
  // tell "not known" from "none".
  EXPECT_FALSE(bare.as_object().contains("permissions"));
  EXPECT_FALSE(bare.as_object().contains("description"));
  EXPECT_FALSE(bare.as_object().contains("category"));

  auto missing = call(&App::handleGetDeployment, "GET", "/", "dep-nope");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"unknown deployment\"}\n");
}

TEST_F(Deployments, StartRestartStopWithAuditConsoleAndEvents) {
  const minion::Deployment d = installDirect(package("app"));
  const std::string& id = d.DeploymentID;

  auto started = call(&App::handleStart, "POST", "/", id);
  ASSERT_EQ(started.status(), 200) << started.body();
  EXPECT_EQ(json(started).at("state"), "running");
  EXPECT_THAT(screen(), HasSubstr("APP           RUNNING    EPHEMERAL         NO STORAGE"));

  // While it runs, the view carries its memory.
  control.setMemory(id, 4096);
  EXPECT_EQ(json(call(&App::handleGetDeployment, "GET", "/", id)).at("memory_used_bytes"), 4096);
  // Back to zero, so that the stopped view below can show the key missing: memory_used_bytes is
  // written only when there is a figure.
  control.setMemory(id, 0);

  auto restarted = call(&App::handleRestart, "POST", "/", id);
  ASSERT_EQ(restarted.status(), 200) << restarted.body();
  // The first start does not count; only the restart raises the counter.
  EXPECT_EQ(json(restarted).at("restart_count"), 1);
  EXPECT_EQ(json(restarted).at("state"), "running");

  auto stopped = call(&App::handleStop, "POST", "/", id);
  ASSERT_EQ(stopped.status(), 200) << stopped.body();
  const auto sv = json(stopped);
  EXPECT_EQ(sv.at("state"), "stopped");
  EXPECT_FALSE(sv.as_object().contains("memory_used_bytes"));
  EXPECT_THAT(screen(), HasSubstr("APP           STOPPED"));

  EXPECT_THAT(auditActions(), ElementsAre("minion.started", "minion.restarted", "minion.stopped"));
  // Each request reaches the dispatcher once and as its own action: a restart is passed on as
  // "restart", not as a stop and a start.
  EXPECT_THAT(control.actions(), ElementsAre("start " + id, "restart " + id, "stop " + id));
  for (const auto& rec : auditLog->Recent(0)) {
    EXPECT_EQ(rec.Actor, "ctl-1");
    EXPECT_EQ(rec.DeployID, id);
    // These records name the deployment only; the package id is left empty, unlike in the record
    // of an uninstall.
    EXPECT_EQ(rec.PackageID, "");
    EXPECT_TRUE(rec.Successful);
  }

  // The trail of this deployment only, with its live status.
  auditLog->Record({.Time = {},
                    .Actor = "x",
                    .Action = "other.thing",
                    .Detail = "",
                    .DeployID = "dep-other",
                    .PackageID = "",
                    .Successful = true});
  auto events = call(&App::handleEvents, "GET", "/", id);
  ASSERT_EQ(events.status(), 200);
  const auto ev = json(events);
  EXPECT_THAT(keysOf(ev), ElementsAre("events", "status"));
  // Three and not four: the record of dep-other is filtered out by its deployment id.
  ASSERT_EQ(ev.at("events").as_array().size(), 3u);
  EXPECT_EQ(ev.at("events").at(0).at("action"), "minion.started");
  EXPECT_EQ(ev.at("status").at("state"), "stopped");
  EXPECT_EQ(ev.at("status").at("restart_count"), 1);

  auto activity = call(&App::handleActivity, "GET", "/api/v2/activity");
  ASSERT_EQ(activity.status(), 200);
  // The activity route does not filter. It lists the records oldest first, so the foreign one,
  // recorded last, is at index 3.
  EXPECT_EQ(json(activity).at("events").as_array().size(), 4u);
  EXPECT_EQ(json(activity).at("events").at(3).at("action"), "other.thing");

  // An id that was never deployed is no error on this route: it answers with no events and an
  // empty status, while the other deployment routes answer 404. The trail can therefore still be
  // read after an uninstall.
  auto none = call(&App::handleEvents, "GET", "/", "dep-never");
  EXPECT_EQ(none.body(),
            "{\"events\":[],\"status\":{\"state\":\"\",\"last_transition\":\"0001-01-01T00:00:00Z\","
            "\"restart_count\":0}}\n");
}

// When the store cannot list its records, the list answers 500 with the
// store's error, and a deployment cannot be found: nothing is acted on.
TEST_F(Deployments, AFailedListingAnswers500AndFindsNothing) {
  const minion::Deployment d = installDirect(package("app"));
  // From here on each listing fails, until the error is taken back below.
  records->failListing(core::Error("read deployments: input/output error"));
  auto list = call(&App::handleListDeployments, "GET", "/api/v2/minions/deployments");
  EXPECT_EQ(list.status(), 500);
  EXPECT_EQ(list.body(), "{\"error\":\"read deployments: input/output error\"}\n");
  // Looking up a deployment goes through the same listing, and there its failure shows as "not
  // found". So 404 from these handlers does not prove that the deployment is gone.
  for (auto h : {&App::handleGetDeployment, &App::handleStart, &App::handleUninstall}) {
    EXPECT_EQ(call(h, "POST", "/", d.DeploymentID).status(), 404);
  }
  // The lookup comes before the dispatcher and the audit log, so a failed one leaves no trace in
  // either.
  EXPECT_TRUE(control.actions().empty());
  EXPECT_TRUE(auditActions().empty());

  records->failListing(std::nullopt);
  EXPECT_EQ(call(&App::handleGetDeployment, "GET", "/", d.DeploymentID).status(), 200);
}

TEST_F(Deployments, UnknownDeploymentsAnswer404) {
  // Each of these looks the deployment up before it does anything else. The restart policy shows
  // it best: with no body given it still answers 404, not 400.
  for (auto h : {&App::handleGetDeployment, &App::handleStart, &App::handleStop, &App::handleRestart,
                 &App::handleUninstall, &App::handleSetRestartPolicy, &App::handleLogs}) {
    auto res = call(h, "POST", "/", "dep-0123");
    EXPECT_EQ(res.status(), 404);
    EXPECT_EQ(res.body(), "{\"error\":\"unknown deployment\"}\n");
  }
  EXPECT_TRUE(auditActions().empty());
  EXPECT_TRUE(control.actions().empty());
}

// The manifest's runtime.restart is the policy until the controller sets
// one; the override is kept in the record and shown as the policy that
// holds.
TEST_F(Deployments, RestartPolicyFromTheManifestAndItsOverride) {
  // Built by hand instead of with package(), because the manifest has to be changed before the
  // archive is packed and signed.
  Package p;
  p.id = "com.example.minion.keeper";
  std::string manifest = minion::testing::manifestJSON(p.id);
  const std::string autostart = R"("autostartDefault": false)";
  // The new key is put in right after autostartDefault. If that text were missing, find would give
  // npos and replace would throw, so a change to the shared manifest shows up here at once.
  manifest.replace(manifest.find(autostart), autostart.size(), autostart + R"(, "restart": "on-failure")");
  auto entries = minion::testing::packageEntries(manifest);
  entries.back().body = kReadyMinion;
  p.archive = minion::testing::gzip(minion::testing::tarArchive(entries));
  // The order matters: the digest is taken over the finished archive and the signature over the
  // digest, so a later change to an entry would make both wrong.
  p.digest = minion::testing::sha256Hex(p.archive);
  p.signature = key.signDigest(p.digest);
  const minion::Deployment d = installDirect(p);
  const std::string& id = d.DeploymentID;
  // Asks the handler anew on each call, so every check sees what is stored by then.
  auto view = [&] { return json(call(&App::handleGetDeployment, "GET", "/", id)); };
  EXPECT_EQ(view().at("restart_policy"), "on-failure");

  auto set = call(&App::handleSetRestartPolicy, "POST", "/", id, {}, R"({"restart_policy":"no"})");
  ASSERT_EQ(set.status(), 200) << set.body();
  EXPECT_EQ(json(set).at("restart_policy"), "no");
  EXPECT_EQ(view().at("restart_policy"), "no");
  // Read from the store itself, to show that the override was saved and is not just echoed in the
  // answer.
  EXPECT_EQ(store.LoadDeployment(id).value()->RestartPolicy, "no");
  // Set back to what the manifest says, it is still an override.
  ASSERT_EQ(call(&App::handleSetRestartPolicy, "POST", "/", id, {}, R"({"restart_policy":"on-failure"})").status(),
            200);
  // The record keeps the value although it equals the manifest's. It is not cleared back to
  // "nothing set", so a later manifest value would not take its place.
  EXPECT_EQ(store.LoadDeployment(id).value()->RestartPolicy, "on-failure");
  EXPECT_EQ(view().at("restart_policy"), "on-failure");
  EXPECT_THAT(auditActions(), ElementsAre("minion.restart_policy_changed", "minion.restart_policy_changed"));
  const auto trail = auditLog->Recent(0);
  // The trail runs oldest first, so the front is the change to "no".
  EXPECT_EQ(trail.front().Detail, "restart_policy no");
  EXPECT_EQ(trail.front().DeployID, id);
  EXPECT_EQ(trail.front().Actor, "ctl-1");

  // Only the two exact spellings are accepted. Other letter case, an empty string, a number, a
  // missing key and a body that is no object are all refused with 400.
  for (const char* body : {R"({"restart_policy":"always"})", R"({"restart_policy":"On-Failure"})",
                           R"({"restart_policy":""})", R"({"restart_policy":1})", R"({})", R"([])", "not json"}) {
    auto bad = call(&App::handleSetRestartPolicy, "POST", "/", id, {}, body);
    EXPECT_EQ(bad.status(), 400) << body;
  }
  EXPECT_EQ(call(&App::handleSetRestartPolicy, "POST", "/", id, {}, R"({"restart_policy":"x"})").body(),
            R"({"error":"restart_policy must be \"no\" or \"on-failure\""})"
            "\n");
  // None of the refused bodies changed the record, and the audit trail still holds just the two
  // accepted changes.
  EXPECT_EQ(store.LoadDeployment(id).value()->RestartPolicy, "on-failure");
  EXPECT_EQ(auditActions().size(), 2u);
  // Setting the policy only stores it: the dispatcher is not called, so a running minion is
  // neither stopped nor restarted.
  EXPECT_TRUE(control.actions().empty());
}

// The logs route over the deployment's output log: recent lines, a tail,
// and following them until the run ends.
TEST_F(Deployments, LogsShowAndFollowTheOutputLog) {
  const minion::Deployment d = installDirect(package("app"));
  const std::string& id = d.DeploymentID;
  const std::string path = "/api/v2/minions/deployments/" + id + "/logs";
  auto none = call(&App::handleLogs, "GET", path, id);
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(none.body(), "{\"lines\":[]}\n") << "nothing before the first start";

  // The same log that the handler reads, so lines added here appear in its answers.
  auto log = control.output(id);
  log->BeginRun();
  for (const char* l : {"one", "two <&>", "three"}) log->Add(l);
  // Checks that every line carries a valid RFC 3339 time and returns the texts alone, as the times
  // differ from run to run.
  const auto lineTexts = [](const core::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& l : v.at("lines").as_array()) {
      EXPECT_TRUE(core::parseRFC3339(l.at("time").as_string()).ok()) << core::json::encode(l);
      out.emplace_back(l.at("line").as_string());
    }
    return out;
  };
  auto all = call(&App::handleLogs, "GET", path, id);
  ASSERT_EQ(all.status(), 200);
  EXPECT_EQ(all.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_THAT(lineTexts(json(all)), ElementsAre("one", "two <&>", "three"));
  EXPECT_THAT(all.body(), HasSubstr("two \\u003c\\u0026\\u003e"));
  // The tail counts from the end but keeps the order: of three lines, tail=2 gives the second and
  // the third.
  EXPECT_THAT(lineTexts(json(call(&App::handleLogs, "GET", path + "?tail=2", id))), ElementsAre("two <&>", "three"));
  // The whole value must be a number that is not negative; "2x" is refused and not read as 2.
  for (const char* bad : {"?tail=x", "?tail=-1", "?tail=2x"}) {
    auto res = call(&App::handleLogs, "GET", path + bad, id);
    EXPECT_EQ(res.status(), 400) << bad;
    EXPECT_EQ(res.body(), "{\"error\":\"invalid tail: want a number of lines\"}\n");
  }

  // Followed: the tail, then each new line, until the run ends.
  std::thread minion([&] {
    // Once the follower holds its place it has taken the tail.
    while (log->Followers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Added any earlier, "four" would itself be the last line, and with tail=1 the follower would
    // never see "three".
    log->Add("four");
    // Ends the followed request. Without it the handler would go on waiting for lines and the call
    // below would never return.
    log->EndRun();
  });
  // Blocks this thread until the run ends, which is why the lines have to come from another one.
  auto followed = call(&App::handleLogs, "GET", path + "?follow=true&tail=1", id);
  minion.join();
  ASSERT_EQ(followed.status(), 200);
  EXPECT_EQ(followed.sentHeaders().get("Content-Type"), "application/x-ndjson");
  std::vector<std::string> streamed;
  // The answer is one JSON object to a line and not a single document, so each line is parsed on
  // its own; the empty piece after the last newline is skipped.
  for (std::string_view line : core::split(followed.body(), "\n")) {
    if (line.empty()) continue;
    auto v = core::json::parse(line);
    ASSERT_TRUE(v.ok() && v->is_object()) << line;
    streamed.emplace_back(v->at("line").as_string());
  }
  EXPECT_THAT(streamed, ElementsAre("three", "four"));
  // No process runs: the follow ends at once.
  EXPECT_EQ(call(&App::handleLogs, "GET", path + "?follow=true&tail=0", id).body(), "");

  // Past the bound of one log's followers: 429.
  std::vector<std::shared_ptr<void>> places;
  // Each result holds one follower's place for as long as it lives, so they are kept in the vector
  // to leave the log with no place free.
  for (int i = 0; i < minion::kMaxFollowersPerLog; ++i) places.push_back(log->TryFollow());
  auto busy = call(&App::handleLogs, "GET", path + "?follow=true", id);
  EXPECT_EQ(busy.status(), 429);
  EXPECT_EQ(busy.body(), "{\"error\":\"too many followers of deployment logs\"}\n");
  EXPECT_EQ(call(&App::handleLogs, "GET", path, id).status(), 200) << "reading needs no place";
}

TEST_F(Deployments, FailedActionsAnswer500AndAuditTheFailure) {
  const minion::Deployment d = installDirect(package("app"));
  const std::string& id = d.DeploymentID;
  const std::pair<HandlerFn, std::string> actions[] = {
      {&App::handleStart, "start"}, {&App::handleRestart, "restart"}, {&App::handleStop, "stop"}};
  for (const auto& [h, kind] : actions) {
    // Makes the fake dispatcher fail this kind of action until nullopt is set for it at the end of
    // the round.
    control.failing(kind, core::Error(kind + " went wrong"));
    auto res = call(h, "POST", "/", id);
    EXPECT_EQ(res.status(), 500) << kind;
    EXPECT_EQ(json(res).at("error"), core::json::Value(kind + " went wrong"));
    const audit::Record rec = auditLog->Recent(1)[0];
    // The failed action gets a name of its own, for instance "minion.start_failed", so a failure
    // can be told from a success by name as well as by the Successful flag.
    EXPECT_EQ(rec.Action, "minion." + kind + "_failed");
    EXPECT_EQ(rec.Detail, kind + " went wrong");
    EXPECT_EQ(rec.Actor, "ctl-1");
    EXPECT_EQ(rec.DeployID, id);
    EXPECT_FALSE(rec.Successful);
    control.failing(kind, std::nullopt);
  }
  // A failed start leaves the deployment in "error", and the view says so.
  EXPECT_EQ(json(call(&App::handleGetDeployment, "GET", "/", id)).at("state"), "error");

  // A failed stop before an uninstall removes nothing and audits nothing.
  control.failing("stop-for-uninstall", core::Error("still busy"));
  auto failed = call(&App::handleUninstall, "DELETE", "/", id);
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(json(failed).at("error"), "failed to stop before uninstall: still busy");
  // Still the three failures from the loop above.
  EXPECT_EQ(auditLog->Recent(0).size(), 3u);
  EXPECT_TRUE(fs::exists(store.PackageDir(d.PackageID, d.Version)));
  // The record is kept along with the package's files, so the uninstall can be tried again.
  EXPECT_EQ(call(&App::handleGetDeployment, "GET", "/", id).status(), 200);
}

// Root only: the immutable flag, which makes the removal fail, needs
// CAP_LINUX_IMMUTABLE.
TEST_F(Deployments, FailedRemovalAnswers500AndAuditsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
  const minion::Deployment d = installDirect(package("app"));
  fs::create_directories(store.DeploymentDataDir(d.DeploymentID));
  // Placed inside the data directory, so that removing the directory fails at this file. The guard
  // is a local variable and so clears the flag before the fixture takes the store's files away.
  Immovable stuck(store.DeploymentDataDir(d.DeploymentID) + "/stuck");
  ASSERT_TRUE(stuck.ok);
  auto failed = call(&App::handleUninstall, "DELETE", "/", d.DeploymentID);
  EXPECT_EQ(failed.status(), 500);
  // Only the start is compared, because the rest is the system's own message.
  EXPECT_THAT(std::string(json(failed).at("error").as_string()), ::testing::StartsWith("remove deployment data dir: "));
  // By now the stop has succeeded and the removal has begun, so this failure is recorded, unlike a
  // stop that fails before an uninstall.
  EXPECT_EQ(auditActions().back(), "minion.uninstall_failed");
  EXPECT_FALSE(auditLog->Recent(1)[0].Successful);
}

// Root only: the store takes a data directory over (chown) before it
// removes it.
TEST_F(Deployments, UninstallRemovesTheDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "removing a data directory needs root";
  const minion::Deployment d = installDirect(package("app"));
  // Nested directories and a file, so that removing only the top level or only empty directories
  // would not pass.
  fs::create_directories(store.DeploymentDataDir(d.DeploymentID) + "/kept/deeper");
  std::ofstream(store.DeploymentDataDir(d.DeploymentID) + "/kept/file") << "x";
  // The request does not ask for delete_data, yet the data directory is gone afterwards: an
  // uninstall removes it in either case.
  auto res = call(&App::handleUninstall, "DELETE", "/", d.DeploymentID);
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_FALSE(fs::exists(store.DeploymentDataDir(d.DeploymentID)));
  EXPECT_FALSE(fs::exists(store.PackageDir(d.PackageID, d.Version)));
  EXPECT_EQ(auditActions().back(), "minion.uninstalled");
}

TEST_F(Deployments, UninstallWaitsForAStopUnlessForcedAndThenRemovesEverything) {
  const minion::Deployment d = installDirect(package("app"));
  const std::string& id = d.DeploymentID;
  // Both states mean that an operation is under way; a stop now could collide with it, so the
  // uninstall is put off with 409.
  for (minion::RuntimeState state : {minion::RuntimeState::Starting, minion::RuntimeState::Stopping}) {
    control.setStatus(id, {.State = state});
    // Only the exact text "true" forces: "TRUE" and "1" count as not given, just like no parameter
    // at all.
    for (const char* target : {"/?force=TRUE", "/", "/?force=1&delete_data=true"}) {
      auto res = call(&App::handleUninstall, "DELETE", target, id);
      EXPECT_EQ(res.status(), 409) << core::nameOf(minion::kRuntimeStateNames, state) << " " << target;
      EXPECT_EQ(json(res).at("error"), "an operation is in progress; retry with ?force=true to override");
    }
  }
  // Six refusals and not one call to the dispatcher: the check comes before the stop.
  EXPECT_TRUE(control.actions().empty());

  // delete_data=1 is not "true"; uninstall removes record and package
  // (the data directory too: see UninstallRemovesTheDataDirectory).
  auto res = call(&App::handleUninstall, "DELETE", "/?force=true&delete_data=1", id);
  // The state is still Stopping from the last round, so it is force=true alone that lets this
  // through.
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  // Without "+data", as delete_data=1 was not taken for true.
  EXPECT_THAT(control.actions(), ElementsAre("stop-for-uninstall " + id));
  EXPECT_EQ(call(&App::handleGetDeployment, "GET", "/", id).status(), 404);
  EXPECT_FALSE(fs::exists(store.PackageDir(d.PackageID, d.Version)));

  auto recs = auditLog->Recent(0);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().Action, "minion.uninstalled");
  EXPECT_EQ(recs.back().DeployID, id);
  // This record names the package too, which the deployment's own record can no longer supply.
  EXPECT_EQ(recs.back().PackageID, d.PackageID);
  EXPECT_TRUE(recs.back().Successful);

  auto events = client->events();
  // Refused attempts send nothing to the clients; only the finished uninstall does.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "uninstall_complete");
  EXPECT_EQ(events[0].at("deployment_id"), core::json::Value(id));
  EXPECT_EQ(core::json::encode(events[0].at("payload")), "{\"package_id\":\"" + d.PackageID + "\"}");
  EXPECT_THAT(screen(), HasSubstr("(no Minions deployed)"));

  // delete_data=true asks the stop to take the data along.
  const minion::Deployment other = installDirect(package("other"));
  // Needs no force, because this deployment was never started and has no operation in progress.
  ASSERT_EQ(call(&App::handleUninstall, "DELETE", "/?delete_data=true", other.DeploymentID).status(), 200);
  EXPECT_EQ(control.actions().back(), "stop-for-uninstall+data " + other.DeploymentID);
}

// A deployment's operation over the WebSocket channel goes to the minion
// only when its manifest declares it, and the minion's answer (or its
// failure) comes back to the asking connection.
TEST_F(Deployments, WebSocketOperationsReachTheMinionOnlyWhenDeclared) {
  const minion::Deployment d = installDirect(package("app"));
  const std::string& id = d.DeploymentID;
  // Plays the minion and picks its answer by the payload. The payload arrives as raw JSON text, so
  // the string fail comes with its quotes.
  control.onCall = [](const std::string& op, const std::string& payload) -> core::Result<std::string> {
    if (payload == "\"fail\"") return core::Error("minion said no");
    if (payload == "\"quiet\"") return std::string();
    return std::string(R"({"op":")") + op + R"("})";
  };
  struct Case {
    std::string deployment, operation, payload;
    std::string event, answer;  // the payload's JSON for a result, else the error
  };
  // The first three reach the minion: an answer, an empty answer, which is sent on as null, and a
  // failure. The last three are refused before that, for an undeclared operation, an unknown
  // deployment and a missing id.
  const Case cases[] = {
      {id, "status", "{}", "operation.result", R"({"op":"status"})"},
      {id, "status", "\"quiet\"", "operation.result", "null"},
      {id, "status", "\"fail\"", "operation.error", "minion said no"},
      {id, "reboot", "{}", "operation.error", "operation not declared by this deployment's manifest"},
      {"dep-none", "status", "{}", "operation.error", "unknown deployment"},
      {"", "status", "{}", "operation.error", "deployment_id is required"},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case, so that exactly one event can be expected and a stray
    // second answer would be noticed.
    auto conn = std::make_shared<RecordingConn>();
    app->dispatchWSCommand(
        std::make_shared<safeConn>(conn), "ctl-1",
        {.RequestID = "r1", .DeploymentID = c.deployment, .Operation = c.operation, .Payload = c.payload});
    const auto events = conn->events();
    ASSERT_EQ(events.size(), 1u) << c.operation << " " << c.payload;
    const auto& ev = events[0];
    EXPECT_EQ(ev.at("event"), core::json::Value(c.event)) << c.payload;
    // The request id comes back in errors as well as in results; it is how the client matches an
    // answer to its question.
    EXPECT_EQ(ev.at("request_id"), "r1");
    if (c.event == "operation.result") {
      EXPECT_EQ(core::json::encode(ev.at("payload")), c.answer) << c.payload;
    } else {
      EXPECT_EQ(ev.at("error"), core::json::Value(c.answer)) << c.operation << " " << c.payload;
    }
  }
  // Only the three declared calls are here, with their payloads passed on unchanged; a refused
  // operation never reaches the minion.
  EXPECT_THAT(control.actions(), ElementsAre("call " + id + " status {}", "call " + id + " status \"quiet\"",
                                             "call " + id + " status \"fail\""));
}

TEST_F(Deployments, MinionRoutesAnswer503WithoutAStoreButActivityStillWorks) {
  // Only the audit log is lent. There is no store, so the minion routes have nothing to work on,
  // while the activity route needs no more than this log.
  TestApp degraded({.audit = auditLog.get()});
  auto handler = degraded.Handler();
  for (const char* target : {"/api/v2/minions/deployments", "/api/v2/minions/deployments/dep-1",
                             "/api/v2/minions/deployments/dep-1/events"}) {
    MemoryRequest req("GET", target);
    MemoryResponse res;
    handler(res, req);
    EXPECT_EQ(res.status(), 503) << target;
  }
  MemoryRequest req("GET", "/api/v2/activity");
  MemoryResponse res;
  // Called directly and not through the handler, because this route wants a signed request and
  // there is no paired controller here.
  degraded.handleActivity(res, req);
  EXPECT_EQ(res.body(), "{\"events\":[]}\n");
}

}  // namespace
}  // namespace veskarine::api::testing
