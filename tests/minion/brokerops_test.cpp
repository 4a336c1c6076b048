// The broker operations end to end: the broker example minion, installed
// from the package the build made, runs under a real dispatcher as its own
// uid and calls the broker on real loop-device partitions in this
// process's private mount namespace.
#include "internal/minion/brokerops.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/trustedkeys.hpp"
#include "internal/minion/uid_pool.hpp"
#include "tests/broker/loopvolumes.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/minion/minion_tree.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::minion {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using namespace std::chrono_literals;

// A reply that is not a JSON object, such as the "error: ..." text from call(), is recorded as a
// non-fatal failure with the text shown. The empty object returned then lets the caller go on to
// its own checks without reading a value that is not there.
json::Object parseObject(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object();
}

// A missing key and a value of another type both give "", so a caller that needs the value has to
// check for the empty string itself.
std::string str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Encodes s as a JSON string, with its quotation marks and escapes, for splicing into the
// hand-written payloads and expected answers below. Expected error texts use core::quote instead.
std::string quoted(const std::string& s) {
  return json::encode(json::Value(std::string_view(s)));
}

// The ids of the processes running as uid in the working directory cwd:
// this test's minion only (tests running at the same time may have minions
// of the same uid, which are not ours to end).
std::vector<pid_t> processesOf(int uid, const std::string& cwd) {
  // Two conditions pick a process: the owner of its /proc entry is uid, and its cwd link is
  // exactly the given directory. Entries of /proc that are not processes have names that atoi
  // turns into 0, and the pid > 0 test drops them.
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    struct stat st {};
    if (pid > 0 && ::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 &&
        st.st_uid == static_cast<uid_t>(uid)) {
      // A process can end between the readdir and this call. The error_code overload makes that a
      // skipped entry where the other overload would throw.
      std::error_code ec;
      const auto dir = fs::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec);
      if (!ec && dir == fs::path(cwd)) out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

// Each test gets its own temporary tree, loop volumes, store, broker operations and dispatcher.
// The members are destroyed in reverse order of declaration, so tmp, which holds the files of the
// others, goes last. The tests work through the dispatcher, as a minion would, or call ops
// directly where they need control over the timing or the record.
class BrokerOpsEnv : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
  // It therefore has to cope with ops and dispatcher being null and with directories that were not
  // made yet.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "minion processes need root (they run as their own uids)";
    // create() returns the reason it could not set up the volumes; an empty string means they are
    // ready.
    if (auto why = volumes.create(); !why.empty()) GTEST_SKIP() << why;
    auto tree = testing::layOutMinionTree(tmp.path(), store);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    launch = *tree;
    fs::create_directories(tmp / "vesstate");
    fs::create_directories(tmp / "systmp");
    // The host paths are moved below tmp, so the tests can look into systmp for leftover mount
    // directories without meeting those of the real system.
    core::HostPaths host;
    host.persistentMount = tmp / "vesstate";
    host.tmp = tmp / "systmp";
    // The dispatcher works with hooks taken from ops, so ops has to exist first, and the hooks are
    // set before any deployment starts.
    ops = std::make_unique<BrokerOps>(&store, exec, host);
    dispatcher = NewDispatcher(store, launch, true);
    dispatcher->SetBroker(ops->Hooks());
    installExample();
  }

  // The dispatcher goes before ops because it holds hooks into it, and both go before the volumes
  // they may have mounted. The mount kept in looking is not released here, so a test that calls
  // lookAtVolume() must unmount it itself, or the search below tmp can still find it.
  void TearDown() override {
    dispatcher.reset();
    ops.reset();
    const std::string image = volumes.image();
    volumes.cleanup();
    // Nothing left behind: no mount, no loop device, no temporary mount
    // directory.
    EXPECT_FALSE(testutil::anyMountBelow(tmp.path()));
    EXPECT_FALSE(testutil::imageAttached(image));
    // The directory does not exist when SetUp skipped before creating it.
    if (fs::exists(tmp / "systmp")) {
      EXPECT_TRUE(fs::is_empty(tmp / "systmp"));
    }
  }

  // Puts the example through the store's two steps, receiving and then verifying with installing.
  // The .sig file beside the package has lines of a name and a value, of which "digest" and
  // "signature" are used. Lines without exactly two fields are ignored, and a name that is absent
  // yields "" from the map.
  void installExample() {
    const std::string dir = VK_EXAMPLES_DIR;
    const std::string pkg = dir + "/broker-minion.vkpkg";
    const std::string archive = testutil::readFileText(pkg);
    ASSERT_FALSE(archive.empty()) << pkg;
    std::map<std::string, std::string> sig;
    const std::string sigFile = testutil::readFileText(pkg + ".sig");
    for (std::string_view line : core::split(core::trimSpace(sigFile), "\n")) {
      auto f = core::fields(line);
      if (f.size() == 2) sig[std::string(f[0])] = std::string(f[1]);
    }
    auto staged = store.ReceivePackage(extract::testing::memoryReader(archive),
                                       static_cast<std::int64_t>(archive.size()), sig["digest"]);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    auto installed =
        store.VerifyAndInstallPackage(staged->path, sig["digest"], "org.veskarine.minion.broker", sig["signature"], {});
    // Cleaned up before the result is asserted, because a failing ASSERT returns at once and would
    // leave the staged package behind.
    staged->cleanup();
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    // Kept for startOne() and for tests that create further deployments of the same package.
    manifest = installed->manifest;
    digest = installed->digest;
  }

  // A new deployment of the example, started.
  Deployment startOne() {
    // ASSERT macros work only in functions returning void, so failures here are recorded with
    // EXPECT. A failed creation returns an empty Deployment, while a failed start still returns
    // the created one.
    auto d = store.CreateDeployment(manifest, digest, false, {}, AllocateUID);
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d) return {};
    auto started = dispatcher->Start(*d, false);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return *d;
  }

  // Reads the deployment from the store anew. The copy that startOne() returned does not change
  // when directories are provisioned later, so tests use this wherever ProvisionedDirectories
  // matters. The result wraps an optional, hence the double dereference.
  Deployment record(const std::string& id) {
    auto r = store.LoadDeployment(id);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Deployment{};
  }

  // This is the working directory by which processesOf() finds the minion, and volumes are mounted
  // in it as "vol-" and the partition's name.
  std::string runtimeDir(const Deployment& d) { return launch.runtimeRoot + "/" + d.DeploymentID; }
  std::string volume(int n) { return "volume:" + volumes.name(n); }

  // Calls the minion's operation; gives the answer or the error's text.
  std::string call(const Deployment& d, const std::string& op, const std::string& payload) {
    // Success and failure are folded into one string, so a test can compare either with a single
    // EXPECT_EQ. The "error: " prefix keeps a refusal from passing for an answer.
    auto got = dispatcher->Call(d.DeploymentID, op, payload);
    return got ? *got : "error: " + got.error().message();
  }
  std::string provision(const Deployment& d, const std::string& location, const std::string& purpose) {
    return call(d, "storage.directory.provision",
                R"({"location_id":)" + quoted(location) + R"(,"purpose":)" + quoted(purpose) + "}");
  }

  // Mounts partition 1 for the test itself, to look at what is on it.
  std::string lookAtVolume() {
    // Tests call this once the deployment has stopped and given up the partition, and call
    // looking->Unmount() before they end or mount it again. A failed mount is recorded and gives
    // "".
    auto m = broker::MountReadWrite(exec, volumes.partition(1), tmp / "look");
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m) return "";
    looking = std::make_unique<broker::MountResult>(std::move(*m));
    return looking->Root;
  }

  testutil::TempDir tmp{"brokerops"};
  testutil::LoopVolumes volumes;
  cmdrunner::Exec exec;
  // The initializer uses tmp, so tmp must stay declared above. The store's keys come from the
  // public key beside the example package, which is what the package's signature is checked
  // against.
  Store store{
      tmp / "minions", DefaultPolicy(),
      parseTrustedKeys(core::trimSpace(testutil::readFileText(std::string(VK_EXAMPLES_DIR) + "/dev-signing.key.pub")))};
  LaunchPaths launch;
  Manifest manifest;
  std::string digest;
  std::unique_ptr<broker::MountResult> looking;  // released after ops
  std::unique_ptr<BrokerOps> ops;                // outlives the dispatcher
  std::unique_ptr<Dispatcher> dispatcher;
};

// The permission check precedes the lookup of the operation, and the wording shows which one
// refused. "made.up" does not exist, yet the error speaks of the missing permission; only a
// declared name can reach "unknown broker operation". Names are compared exactly, so
// "Storage.Locations.List" is not covered by "storage.locations.list".
TEST_F(BrokerOpsEnv, PermissionsComeFirst) {
  // Directly, with a manifest that declares one operation.
  const std::vector<std::string> one{"storage.locations.list"};
  struct Case {
    std::string operation;
    std::vector<std::string> permissions;
    std::string want;  // "" = answered
  };
  const Case cases[] = {
      {"block-devices.list", one, R"(deployment does not declare permission "block-devices.list")"},
      {"made.up", one, R"(deployment does not declare permission "made.up")"},
      {"Storage.Locations.List", one, R"(deployment does not declare permission "Storage.Locations.List")"},
      {"storage.locations.list", one, ""},
      {"system.counters.read", {"system.counters.read"}, R"(unknown broker operation "system.counters.read")"},
      {"network.http-service.publish",
       {"network.http-service.publish"},
       R"(unknown broker operation "network.http-service.publish")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    auto got = ops->brokerDispatch("dep-x", 61000, c.operation, "", tmp / "run/dep-x", c.permissions);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want);
  }

  // Through the example, which declares the five and system.counters.read.
  const Deployment d = startOne();
  EXPECT_EQ(call(d, "call", R"({"operation":"made.up"})"),
            R"(error: deployment does not declare permission "made.up")");
  EXPECT_EQ(call(d, "call", R"({"operation":"system.counters.read"})"),
            R"(error: unknown broker operation "system.counters.read")");
  auto disks = parseObject(call(d, "block-devices.disks.list", ""));
  EXPECT_TRUE(disks.contains("disks") && disks["disks"].is_array());
  auto parts = parseObject(call(d, "block-devices.list", ""));
  ASSERT_TRUE(parts.contains("partitions") && parts["partitions"].is_array());
  std::vector<std::string> ours;
  for (const auto& p : parts["partitions"].get_array()) {
    const std::string dev = str(p.get_object(), "device");
    // The host's own partitions are listed too. The "p" ends the disk's number: for a disk
    // /dev/loop3, /dev/loop3p1 matches and /dev/loop30p1 does not.
    if (dev.starts_with(volumes.disk() + "p")) ours.push_back(json::encode(p));
  }
  // Fatal, because the next check indexes the vector. Index 2 is partition 3, so the listing has
  // to be in partition order as well.
  ASSERT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours[2],
            R"({"device":")" + volumes.partition(3) + R"(","parent":")" + volumes.disk() +
                R"(","label":"VESSTATE","filesystem":"ext4","size_bytes":8388608,"browsable":false,"protected":true})");
}

TEST_F(BrokerOpsEnv, LocationsPersistentPartitionFirst) {
  const Deployment d = startOne();
  auto answer = parseObject(call(d, "storage.locations.list", ""));
  ASSERT_TRUE(answer.contains("locations") && answer["locations"].is_array());
  const auto& list = answer["locations"].get_array();
  // At least three: the persistent partition and the two volumes of the test's disk. The host may
  // add more, so the count is not fixed.
  ASSERT_GE(list.size(), 3u);
  const json::Object& first = list[0].get_object();
  EXPECT_EQ(str(first, "id"), "vesstate");
  EXPECT_EQ(str(first, "label"), "Veskarine System Storage (VESSTATE)");
  EXPECT_EQ(str(first, "kind"), "vesstate");
  EXPECT_EQ(first.at("available"), json::Value(true));
  EXPECT_EQ(first.at("recommended"), json::Value(false));
  EXPECT_GT(first.at("freeBytes").to_number<std::uint64_t>(), 0u);
  std::vector<std::string> ours;
  for (const auto& l : list) {
    // Cutting the last character off the name of partition 1 leaves the part that the disk's
    // partitions share: "loop3p1" would become "loop3p", which matches partitions 1 to 4.
    if (str(l.get_object(), "id").starts_with("volume:" + volumes.name(1).substr(0, volumes.name(1).size() - 1))) {
      ours.push_back(json::encode(l));
    }
  }
  // Only two of the disk's four partitions are offered as locations. The entry is compared as
  // encoded text, so the order of its keys counts too.
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0],
            R"({"id":")" + volume(1) +
                R"(","label":"EXT4 volume","kind":"managed-volume","writable":true,"available":true,"freeBytes":)" +
                std::to_string(testutil::LoopVolumes::kVolumeBytes) + R"(,"recommended":true})");
}

// Follows one mount from the request to the stop: where it appears, what the minion can do there,
// which requests are refused, and that stopping removes both the mount and the runtime directory.
TEST_F(BrokerOpsEnv, ReadOnlyMountReleasedOnStop) {
  const Deployment d = startOne();
  const std::string request = R"({"device":)" + quoted(volumes.partition(1)) + "}";
  auto answer = parseObject(call(d, "block-devices.mount-read-only", request));
  const std::string root = str(answer, "root");
  EXPECT_EQ(root, runtimeDir(d) + "/vol-" + volumes.name(1));
  EXPECT_TRUE(testutil::anyMountBelow(root));
  // The minion sees the volume (ext4's lost+found) and cannot write on it.
  EXPECT_EQ(call(d, "list-dir", R"({"path":)" + quoted(root) + "}"), R"({"entries":["lost+found"]})");
  EXPECT_EQ(call(d, "write-file", R"({"path":)" + quoted(root + "/x") + R"(,"content":"x"})"),
            "error: open " + root + "/x: Read-only file system");

  // A second request for the same device is refused even though it comes from the deployment that
  // holds the mount. Provisioning differs: there the mount already made is used again.
  EXPECT_EQ(call(d, "block-devices.mount-read-only", request), "error: device " + core::quote(volumes.partition(1)) +
                                                                   " is already mounted at " + root +
                                                                   " and cannot be brokered");
  // An empty payload, a JSON value that is not an object, and a device of the wrong type all end
  // in the same message.
  EXPECT_EQ(call(d, "block-devices.mount-read-only", ""), "error: invalid mount request payload");
  EXPECT_EQ(call(d, "block-devices.mount-read-only", "[1]"), "error: invalid mount request payload");
  EXPECT_EQ(call(d, "block-devices.mount-read-only", R"({"device":7})"), "error: invalid mount request payload");

  ASSERT_TRUE(dispatcher->Stop(d.DeploymentID).ok());
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Stopped);
  // The order matters inside Stop: a directory that is still a mount point cannot be removed, so
  // the volume has to be unmounted before the runtime directory goes.
  EXPECT_FALSE(testutil::anyMountBelow(launch.runtimeRoot));
  EXPECT_FALSE(fs::exists(runtimeDir(d)));
}

// The minion is killed behind the dispatcher's back, so the release has to come from crash
// detection. The final state is then Error, where an ordinary Stop gives Stopped.
TEST_F(BrokerOpsEnv, MountsReleasedWhenTheMinionDies) {
  const Deployment d = startOne();
  auto answer =
      parseObject(call(d, "block-devices.mount-read-only", R"({"device":)" + quoted(volumes.partition(1)) + "}"));
  ASSERT_TRUE(testutil::anyMountBelow(str(answer, "root")));
  const auto pids = processesOf(d.UID, runtimeDir(d));
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  // WatchCrashes is called by hand on each turn until the state leaves Running. 400 turns of 50 ms
  // bound the wait at about 20 seconds.
  for (int i = 0; i < 400 && dispatcher->Status(d.DeploymentID)->State == minion::RuntimeState::Running; ++i) {
    dispatcher->WatchCrashes();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Error);
  EXPECT_FALSE(testutil::anyMountBelow(launch.runtimeRoot));
  EXPECT_FALSE(fs::exists(runtimeDir(d)));
}

// A broker request still running when its process stopped or died must
// not leave a mount behind in the runtime directory being removed.
TEST_F(BrokerOpsEnv, AMountFinishingAfterTheReleaseIsUndone) {
  // Uses the hooks directly, in the order that is hard to hit with a real process: the handler is
  // taken, the mounts are released, and only then do its requests run. Both operations that mount
  // are tried.
  BrokerHooks hooks = ops->Hooks();
  const std::string run = tmp / "run/dep-late";
  const std::vector<std::string> perms{"block-devices.mount-read-only", "storage.directory.provision"};
  const std::string mount = R"({"device":)" + quoted(volumes.partition(1)) + "}";
  const std::string provisionRequest = R"({"location_id":")" + volume(1) + R"(","purpose":"media"})";
  BrokerHandler stale = hooks.handlerFor("dep-late", 61000);
  hooks.releaseMounts("dep-late");  // the process is gone; its requests finish after
  for (const auto& [op, payload] : {std::pair{perms[0], mount}, std::pair{perms[1], provisionRequest}}) {
    SCOPED_TRACE(op);
    auto got = stale(op, payload, run, perms);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), R"(deployment "dep-late" is not running)");
    EXPECT_FALSE(testutil::anyMountBelow(run));
    // The mount point must be gone as well as the mount, since the runtime directory is being
    // removed at that time.
    EXPECT_FALSE(fs::exists(run + "/vol-" + volumes.name(1)));
  }
  // The next process of the deployment mounts as usual.
  BrokerHandler next = hooks.handlerFor("dep-late", 61000);
  auto got = next(perms[0], mount, run, perms);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(testutil::anyMountBelow(run));
  // The old handler stays refused although a new process of the same deployment is now running.
  // Validity therefore belongs to the handler of one process and not to the deployment's id;
  // otherwise a late request could act for the next process.
  auto again = stale(perms[0], mount, run, perms);
  ASSERT_FALSE(again.ok());
  // No dispatcher runs "dep-late", so the test has to release the new handler's mount itself.
  hooks.releaseMounts("dep-late");
  EXPECT_FALSE(testutil::anyMountBelow(run));
}

// Covers the directory on the volume, the entry in the deployment's record, and how the two behave
// on repeated, additional and refused requests. The entries are keyed by location and purpose
// together.
TEST_F(BrokerOpsEnv, ProvisioningAndItsRecord) {
  const Deployment d = startOne();
  const std::string mountRoot = runtimeDir(d) + "/vol-" + volumes.name(1);
  const std::string media = mountRoot + "/.kelvariondm/minions/" + d.DeploymentID + "/media";
  EXPECT_EQ(provision(d, volume(1), "media"), R"({"path":)" + quoted(media) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(media.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700
  // with none of these set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(d.UID));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(d.UID));
  // It is the minion's: it writes there as its own user.
  EXPECT_EQ(call(d, "write-file", R"({"path":)" + quoted(media + "/note") + R"(,"content":"mine"})"), "");
  ASSERT_EQ(::stat((media + "/note").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(d.UID));

  Deployment r = record(d.DeploymentID);
  ASSERT_EQ(r.ProvisionedDirectories.size(), 1u);
  // A copy, because r is assigned anew below and this entry's time is still needed for the
  // comparison.
  const ProvisionedDirectory first = r.ProvisionedDirectories[0];
  EXPECT_EQ(first.LocationID, volume(1));
  EXPECT_EQ(first.Purpose, "media");
  EXPECT_EQ(first.Path, media);

  // The same pair again: same directory, entry replaced with a newer time.
  EXPECT_EQ(provision(d, volume(1), "media"), R"({"path":)" + quoted(media) + "}");
  r = record(d.DeploymentID);
  ASSERT_EQ(r.ProvisionedDirectories.size(), 1u);
  // Strictly later, so the recorded time must be fine enough to tell two calls in quick succession
  // apart.
  EXPECT_GT(r.ProvisionedDirectories[0].CreatedAt, first.CreatedAt);
  EXPECT_TRUE(fs::exists(media + "/note"));

  // A second purpose on the mount already there.
  const std::string backup = mountRoot + "/.kelvariondm/minions/" + d.DeploymentID + "/backup-2";
  EXPECT_EQ(provision(d, volume(1), "backup-2"), R"({"path":)" + quoted(backup) + "}");
  r = record(d.DeploymentID);
  ASSERT_EQ(r.ProvisionedDirectories.size(), 2u);
  EXPECT_EQ(r.ProvisionedDirectories[1].Purpose, "backup-2");
  const std::string table = testutil::readFileText("/proc/self/mountinfo");
  // Equal first and last positions mean that the path occurs no more than once in the mount table.
  // They would also be equal if it were absent, but the provisioning just above answered with a
  // path on that mount.
  EXPECT_EQ(table.find(mountRoot), table.rfind(mountRoot)) << "mounted once";

  struct Case {
    std::string name, payload, want;
  };
  // Each case must fail without touching the record, which still has two entries afterwards.
  // "a--b" is refused because the segment between its hyphens is empty. Partition 3 is reported as
  // not available, while an id that is no storage location at all gets the "unknown or
  // unavailable" text.
  const Case cases[] = {
      {"persistent partition", R"({"location_id":"vesstate","purpose":"media"})",
       "error: VESSTATE storage is already available via VESKARINE_DATA_DIR; no provisioning is needed"},
      {"no payload", "", "error: invalid provision request payload"},
      {"wrong type", R"({"location_id":1,"purpose":"media"})", "error: invalid provision request payload"},
      {"bad purpose", R"({"location_id":")" + volume(1) + R"(","purpose":"a--b"})",
       R"(error: invalid purpose "a--b": must be 1-32 lowercase alphanumeric segments separated by hyphens)"},
      {"system storage", R"({"location_id":")" + volume(3) + R"(","purpose":"media"})",
       "error: storage location " + core::quote(volume(3)) + " is not currently available"},
      {"not a location", R"({"location_id":"disk:sdb1","purpose":"media"})",
       R"(error: unknown or unavailable storage location "disk:sdb1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(d, "storage.directory.provision", c.payload), c.want);
  }
  EXPECT_EQ(record(d.DeploymentID).ProvisionedDirectories.size(), 2u);

  // A bad purpose on a volume not yet mounted still mounts it.
  const Deployment other = startOne();
  // The first deployment has to give up partition 1 before the other one can mount it.
  ASSERT_EQ(dispatcher->Stop(d.DeploymentID).ok(), true);
  EXPECT_EQ(provision(other, volume(1), "Bad"),
            R"(error: invalid purpose "Bad": must be 1-32 lowercase alphanumeric segments separated by hyphens)");
  // The purpose is checked after the mounting, so the refused request leaves a mount. It stays
  // until the deployment's mounts are released, here when TearDown drops the dispatcher.
  EXPECT_TRUE(testutil::anyMountBelow(runtimeDir(other) + "/vol-" + volumes.name(1)));
}

// Adding an entry means loading the record, changing it and saving it, so two unserialized calls
// could overwrite each other. The purposes p0 to p7 all differ and none replaces another: one
// entry from the real call and eight from the threads must give nine.
TEST_F(BrokerOpsEnv, ConcurrentProvisionsLoseNoEntry) {
  const Deployment d = startOne();
  // rfind with position 0 matches only at the very start, so the answer has to begin with "{"; an
  // "error: ..." text fails here.
  ASSERT_NE(provision(d, volume(1), "first").rfind("{", 0), std::string::npos);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and lives until the joins. The results are dropped since the count
    // below shows a lost entry.
    threads.emplace_back(
        [&, i] { (void)ops->recordProvisionedDirectory(d.DeploymentID, volume(1), "p" + std::to_string(i), "/x"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(record(d.DeploymentID).ProvisionedDirectories.size(), 9u);
  auto missing = ops->recordProvisionedDirectory("dep-none", volume(1), "p", "/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), R"(deployment "dep-none" has no durable record)");
}

// The minion is still running with the volume mounted when the uninstall begins, so the data has
// to be deleted before the release of that mount or through a new one. Only the deployment's own
// directory goes; the shared parent "minions" stays.
TEST_F(BrokerOpsEnv, UninstallDeletesDataOnMountedVolume) {
  const Deployment d = startOne();
  const std::string path = str(parseObject(provision(d, volume(1), "media")), "path");
  ASSERT_FALSE(path.empty());
  // The record is read again because d was copied before the provisioning and lists no directories
  // to delete.
  ASSERT_TRUE(dispatcher->StopForUninstall(record(d.DeploymentID), true).ok());
  EXPECT_EQ(dispatcher->Status(d.DeploymentID)->State, minion::RuntimeState::Stopped);
  EXPECT_FALSE(testutil::anyMountBelow(launch.runtimeRoot));
  const std::string root = lookAtVolume();
  EXPECT_TRUE(fs::exists(root + "/.kelvariondm/minions"));
  EXPECT_FALSE(fs::exists(root + "/.kelvariondm/minions/" + d.DeploymentID));
  looking->Unmount();
}

TEST_F(BrokerOpsEnv, UninstallDeletesDataOnUnmountedVolumeSkippingAbsentOnes) {
  const Deployment d = startOne();
  ASSERT_FALSE(str(parseObject(provision(d, volume(1), "media")), "path").empty());
  ASSERT_FALSE(str(parseObject(provision(d, volume(1), "backup")), "path").empty());
  ASSERT_TRUE(dispatcher->Stop(d.DeploymentID).ok());
  // The data outlives the process.
  std::string root = lookAtVolume();
  EXPECT_TRUE(fs::exists(root + "/.kelvariondm/minions/" + d.DeploymentID + "/media"));
  looking->Unmount();

  // A disk that has been unplugged since, and the persistent partition,
  // are skipped.
  Deployment r = record(d.DeploymentID);
  // The name of partition 1 with a 9 added, such as "loop3p19" for "loop3p1", is a partition the
  // disk does not have. It is put first so that giving up at an absent location would leave the
  // real directories in place and fail the test.
  r.ProvisionedDirectories.insert(r.ProvisionedDirectories.begin(),
                                  {.LocationID = "volume:" + volumes.name(1) + "9", .Purpose = "gone", .Path = "/x"});
  r.ProvisionedDirectories.push_back({.LocationID = "vesstate", .Purpose = "odd", .Path = "/y"});
  ASSERT_TRUE(dispatcher->StopForUninstall(r, true).ok());
  // With the minion stopped, the volume has to be mounted again for the deletion, below the host's
  // temporary directory. Neither that mount nor its directory may remain.
  EXPECT_FALSE(testutil::anyMountBelow(tmp / "systmp"));
  EXPECT_TRUE(fs::is_empty(tmp / "systmp"));

  root = lookAtVolume();
  EXPECT_FALSE(fs::exists(root + "/.kelvariondm/minions/" + d.DeploymentID));
  looking->Unmount();

  // While another has the volume mounted it is not available: skipped too.
  auto busy = broker::MountReadOnly(exec, volumes.partition(1), tmp / "busy");
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  // r still lists the volume, which the test itself now holds. Skipping it counts as success and
  // not as an error.
  EXPECT_TRUE(ops->DeleteProvisionedData(r).ok());
  busy->Unmount();
}

// An uninstall that keeps the data leaves the deployment's directory on
// the volume root's alone, everything in it root's, the content as it was:
// the uid, given to the next deployment, owns nothing there.
TEST_F(BrokerOpsEnv, UninstallKeepingDataLeavesItToRoot) {
  const Deployment d = startOne();
  const std::string media = str(parseObject(provision(d, volume(1), "media")), "path");
  ASSERT_FALSE(media.empty());
  ASSERT_FALSE(str(parseObject(provision(d, volume(1), "backup")), "path").empty());
  ASSERT_EQ(call(d, "write-file", R"({"path":)" + quoted(media + "/note") + R"(,"content":"mine"})"), "");
  ASSERT_TRUE(dispatcher->StopForUninstall(record(d.DeploymentID), false).ok());
  EXPECT_FALSE(testutil::anyMountBelow(launch.runtimeRoot));
  EXPECT_TRUE(fs::is_empty(tmp / "systmp"));

  const std::string root = lookAtVolume();
  const std::string dir = root + "/.kelvariondm/minions/" + d.DeploymentID;
  // A mode of 0 means that the mode is not compared. It is used for the note, which the minion
  // created itself; only its ownership and content matter here.
  struct Want {
    std::string path;
    mode_t mode;
  } const want[] = {{dir, 0700}, {dir + "/media", 0700}, {dir + "/backup", 0700}, {dir + "/media/note", 0}};
  for (const Want& w : want) {
    struct stat st {};
    // lstat examines the entry itself and would not follow a symbolic link to the owner of some
    // other file.
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
    EXPECT_EQ(st.st_gid, 0u) << w.path;
    if (w.mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
  }
  EXPECT_EQ(testutil::readFileText(dir + "/media/note"), "mine");
  looking->Unmount();
  // All the data could be reached and handed to root, so there is no reason to hold the uid.
  auto held = store.HeldUIDs();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->empty()) << "the uid is free again";
}

// Where the data cannot be reached now (a disk unplugged, or the volume in
// use elsewhere), keeping or deleting it holds the uid instead, once per
// location.
TEST_F(BrokerOpsEnv, DataOutOfReachHoldsTheUid) {
  const Deployment d = startOne();
  ASSERT_FALSE(str(parseObject(provision(d, volume(1), "media")), "path").empty());
  // Stopping frees partition 1, so that the test can take it below and make it unavailable to the
  // broker.
  ASSERT_TRUE(dispatcher->Stop(d.DeploymentID).ok());
  Deployment r = record(d.DeploymentID);
  const std::string gone = "volume:" + volumes.name(1) + "9";
  r.ProvisionedDirectories.push_back({.LocationID = gone, .Purpose = "gone", .Path = "/x"});

  auto busy = broker::MountReadOnly(exec, volumes.partition(1), tmp / "busy");
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  // Keeping and deleting both run over the same two unreachable locations and both report success.
  // That makes four attempts to hold the uid, of which two entries must remain, one for each
  // location.
  ASSERT_TRUE(ops->KeepProvisionedData(r).ok());
  ASSERT_TRUE(ops->DeleteProvisionedData(r).ok());
  busy->Unmount();

  auto held = store.HeldUIDs();
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::vector<std::string> locations;
  for (const HeldUID& h : *held) {
    EXPECT_EQ(h.UID, d.UID);
    EXPECT_EQ(h.DeploymentID, d.DeploymentID);
    locations.push_back(h.LocationID);
  }
  EXPECT_EQ(locations, (std::vector<std::string>{volume(1), gone}));
  // Removes the deployment itself, so that only the held entries can still keep its uid from being
  // given out. The next deployment must therefore receive a different one.
  ASSERT_TRUE(store.Uninstall(store.ListDeployments().value(), r).ok());
  auto next = store.CreateDeployment(manifest, digest, false, {}, AllocateUID);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_NE(next->UID, d.UID);
}

}  // namespace
}  // namespace veskarine::minion
