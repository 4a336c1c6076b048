/*
 * Exercises a package store against a real scratch directory, from the record text format through
 * layout, listing, installing, deploying, uninstalling, held uids and concurrent use to upgrades.
 * Most tests build a StoreEnv, whose signing key the store trusts; archive bytes are staged,
 * signed and verified, and the resulting manifest and digest feed the creation of a deployment
 * record. Results are judged both by returned values and by what lies on disk: file names,
 * contents, modes and owners. Starting a second Store on the same root stands for an agent
 * restart. Tests that change owners are skipped unless run as root.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/uid_pool.hpp"
#include "tests/minion/testpackage.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::minion {
namespace {

namespace fs = std::filesystem;
using testing::packageEntries;
using testing::SigningKey;
using testing::TarEntry;

// The package id that installs ask for by default. Tests of a wrong id pass another one, or put
// another one in the manifest.
const std::string kID = "com.example.minion.app";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the set-id and sticky bits next to the permissions, so a leftover 04000 makes a comparison with
// 0644 fail. A path that cannot be examined gives 0, which matches none of the modes the tests
// expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A path that cannot be examined gives the largest uid_t value, which equals neither root's 0 nor
// kMinionUID, so a missing file fails either ownership check. As in modeOf, links are not
// followed.
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// A uid of the isolation pool, as a minion's files would carry it.
constexpr uid_t kMinionUID = 20042;

// Gives every path to the minion's uid with these modes.
void handToMinion(const std::vector<std::pair<std::string, mode_t>>& paths) {
  // A failed ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
  for (const auto& [path, mode] : paths) {
    ASSERT_EQ(::lchown(path.c_str(), kMinionUID, kMinionUID), 0) << path;
    // The mode is set after the owner, because Linux clears the set-id bits of an executable when
    // its owner changes. In the other order a mode such as 06777 would already have lost its 06000
    // part before the store sees the file.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// Creates missing parent directories, so tests can name deep paths at once. An existing file is
// truncated. The stream is a temporary that is closed at the end of its statement, so the content
// can be read back as soon as this returns.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Everything below dir as "relative path -> content" (directories as
// "<dir>"), for telling whether a tree changed.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // The result is a sorted map, so two snapshots compare with a plain equality check. Only names
  // and contents are recorded; a change of mode or owner does not show here.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that does not exist gives an empty map instead of an exception. That lets a test
  // take a snapshot of packages/<id> before the first install has created it.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "<dir>" : testutil::readFileText(e.path().string());
  }
  return out;
}

// Directory iteration has no defined order, hence the sort before callers compare with a literal
// list. With the error code overload a directory that cannot be opened gives an empty list, so an
// empty result means either nothing inside or no directory at all.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using extract::testing::memoryReader;

// The sentinels of the store; a failed install must carry exactly one.
const core::Sentinel* const kStoreSentinels[] = {
    &ErrDigestMismatch, &ErrSignatureMismatch, &ErrArchiveInvalid, &ErrManifestInvalid,
    &ErrIDMismatch,     &ErrVersionInstalled,  &ErrSingleInstance,
};

// Counts how many of the store's sentinels the error matches. A check for 1 catches an error that
// matches a second category as well as the expected one, which a single core::is call would not
// notice; 0 marks a failure outside these categories.
int sentinelCount(const core::Error& e) {
  return static_cast<int>(std::count_if(std::begin(kStoreSentinels), std::end(kStoreSentinels),
                                        [&](const core::Sentinel* s) { return core::is(e, *s); }));
}

// A store in a scratch directory that trusts one freshly made key.
class StoreEnv {
 public:
  // Uses tmp and key while building store, which works because members are initialised in the
  // order they are declared below. Construction alone does not create the deployments directory:
  // that happens in EnsureLayout or with the first staged package.
  StoreEnv() : store(tmp / "minions", DefaultPolicy(), {key.publicKey()}) {}

  struct Upload {
    std::string path, digest, signature;
  };

  // Stages archive bytes through the receive step and signs them.
  Upload stage(const std::string& archive) {
    // The digest is taken from the same bytes that are staged and the signature is made over that
    // digest, so an upload passes both checks unless a test alters one of its fields afterwards.
    const std::string digest = testing::sha256Hex(archive);
    auto staged = store.ReceivePackage(memoryReader(archive), static_cast<std::int64_t>(archive.size()), digest);
    EXPECT_TRUE(staged.ok()) << staged.error().message();
    // A helper that returns a value cannot use ASSERT, so a failed staging is recorded by the
    // EXPECT above and the path comes back empty. The digest and signature are filled in either
    // way.
    return {staged.ok() ? staged->path : "", digest, key.signDigest(digest)};
  }

  static std::string package(const std::vector<TarEntry>& entries) {
    return testing::gzip(testing::tarArchive(entries));
  }
  // Wraps the manifest in the stock entry list. Tests that alter the list rely on its order: index
  // 0 is manifest.json and index 2 is the bin/app executable.
  static std::string package(const std::string& manifest) { return package(packageEntries(manifest)); }

  core::Result<InstalledPackage> install(const std::string& archive, const std::vector<Deployment>& deployments = {},
                                         const std::string& packageID = kID) {
    // Digest and signature fit the archive here, so a failure seen through this helper comes from
    // staging or from a check after those two: the archive, the manifest, the id, an installed
    // version or the single-instance rule.
    const Upload u = stage(archive);
    return store.VerifyAndInstallPackage(u.path, u.digest, packageID, u.signature, deployments);
  }

  // Installs a version and records a deployment of it.
  Deployment deploy(const std::string& version, bool singleInstance = false) {
    // Needs a version that is not installed yet, since installing the same version twice is
    // refused. A test that wants two deployments of one version calls CreateDeployment directly
    // for the second.
    auto installed = install(package(testing::manifestJSON(kID, version, singleInstance)));
    EXPECT_TRUE(installed.ok()) << installed.error().message();
    auto d = store.CreateDeployment(installed->manifest, installed->digest, false, {}, AllocateUID);
    EXPECT_TRUE(d.ok()) << d.error().message();
    // Falls back to an empty record on failure. The EXPECT has then already marked the test as
    // failed, and later checks on the empty ids fail as well.
    return d.ok() ? *d : Deployment{};
  }

  // The declaration order matters: store is built from the path of tmp and the public key of key,
  // so both must come before it. Members are destroyed in reverse order, so the scratch directory
  // outlives the store that works in it.
  testutil::TempDir tmp{"store"};
  SigningKey key;
  Store store;
};

// ---- records ----

constexpr std::string_view kRecordFixture = R"({
  "deployment_id": "dep-0123456789abcdef0123456789abcdef",
  "package_id": "com.example.minion.app",
  "version": "1.2.3",
  "digest": "abababababababababababababababababababababababababababababababab",
  "enabled": true,
  "autostart": false,
  "installed_at": "2026-12-22T13:45:07.5Z",
  "configuration": {
    "big": 1e+21,
    "count": 12345678901234567000,
    "empty": [],
    "name": "a\u003cb\u0026c",
    "nested": {
      "a": {},
      "z": [
        1,
        true,
        null,
        "x"
      ]
    },
    "port": 8080,
    "ratio": 0.25,
    "tiny": 1e-7
  },
  "uid": 20001,
  "provisioned_directories": [
    {
      "location_id": "loc-1",
      "purpose": "backups",
      "path": "/srv/data/backups",
      "created_at": "2026-12-22T13:45:08.123456789Z"
    }
  ]
})";

// Builds in memory the record whose text is kRecordFixture; the two must be changed together. The
// restart policy stays unset, so the fixture text has no key for it.
Deployment fixtureRecord() {
  Deployment d;
  d.DeploymentID = "dep-0123456789abcdef0123456789abcdef";
  d.PackageID = kID;
  d.Version = "1.2.3";
  // Thirty-two times two characters give the 64 hex digits of a SHA-256 digest.
  for (int i = 0; i < 32; ++i) d.Digest += "ab";
  d.Enabled = true;
  d.Autostart = false;
  // The half second is given as 500000000 nanoseconds and must be written as ".5", without
  // trailing zeros. The directory below is stamped one second later with 123456789 nanoseconds and
  // needs all nine digits.
  d.InstalledAt = core::Time::fromUnix(1797947107, 500000000);
  // Given in insertion order and with integers: the record sorts and
  // turns every number into a double.
  auto config = core::json::parse(
      R"({"tiny": 1e-7, "port": 8080, "name": "a<b&c", "nested": {"z": [1, true, null, "x"], "a": {}},
          "ratio": 0.25, "empty": [], "big": 1e21, "count": 12345678901234567890})");
  EXPECT_TRUE(config.ok());
  d.Configuration = config->get_object();
  d.UID = 20001;
  d.ProvisionedDirectories = {{"loc-1", "backups", "/srv/data/backups", core::Time::fromUnix(1797947108, 123456789)}};
  return d;
}

TEST(DeploymentRecord, FileFormatIsExact) {
  EXPECT_EQ(encodeDeployment(fixtureRecord()), kRecordFixture);
}

TEST(DeploymentRecord, ReadsBackAsWritten) {
  // Starts from the text, so it proves that reading loses nothing that writing needs: a record
  // that is loaded and saved unchanged keeps the same bytes.
  auto parsed = parseDeployment(kRecordFixture);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(encodeDeployment(*parsed), kRecordFixture);
  // The configuration is held in its generic form: 8080 is a double.
  EXPECT_TRUE(parsed->Configuration->at("port").is_double());
  // The fixture goes through text before it is compared, because its own configuration was parsed
  // with integers while a record that was read holds doubles. After one round trip both sides have
  // the same form.
  EXPECT_EQ(*parsed, parseDeployment(encodeDeployment(fixtureRecord())).value());
}

TEST(DeploymentRecord, NoConfigurationAndNoDirectories) {
  Deployment d = fixtureRecord();
  d.Configuration.reset();
  d.ProvisionedDirectories.clear();
  const std::string text = encodeDeployment(d);
  // The two absent values are written differently. A missing configuration still has its key, with
  // null, while an empty directory list drops its key altogether. The uid is then the last entry
  // and must not be followed by a comma.
  EXPECT_NE(text.find("\n  \"configuration\": null,\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("provisioned_directories"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"uid\": 20001\n}")) << text;
  // An empty object is a configuration, not none.
  d.Configuration = core::json::Object{};
  EXPECT_NE(encodeDeployment(d).find("\"configuration\": {},"), std::string::npos);
}

TEST(DeploymentRecord, RestartPolicyOverrideIsTheLastKeyWhenSet) {
  Deployment d = fixtureRecord();
  // An unset override leaves no key behind, so records without one keep the text they had. When it
  // is set, the key comes after the directory list, and only there does the list's closing bracket
  // get a comma.
  EXPECT_EQ(encodeDeployment(d).find("restart_policy"), std::string::npos);
  d.RestartPolicy = "on-failure";
  const std::string text = encodeDeployment(d);
  EXPECT_TRUE(text.ends_with("  ],\n  \"restart_policy\": \"on-failure\"\n}")) << text;
  auto back = parseDeployment(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->RestartPolicy, "on-failure");
  EXPECT_EQ(encodeDeployment(*back), text);
  // A number is refused as a wrong type instead of being ignored, so a damaged override does not
  // silently fall back to the manifest's policy.
  EXPECT_FALSE(parseDeployment(R"({"restart_policy": 1})").ok());
}

TEST(DeploymentRecord, EffectiveRestartPolicy) {
  struct Row {
    std::string manifest, record;
    RestartPolicy want;
  };
  // The record's value wins whenever it is not empty, also when it is the weaker one: a manifest
  // with "on-failure" and a record with "no" gives No. An empty record value defers to the
  // manifest, and two empty values mean No.
  const Row rows[] = {
      {"", "", RestartPolicy::No},
      {"on-failure", "", RestartPolicy::OnFailure},
      {"on-failure", "no", RestartPolicy::No},
      {"no", "on-failure", RestartPolicy::OnFailure},
      {"", "on-failure", RestartPolicy::OnFailure},
  };
  for (const Row& row : rows) {
    Manifest m;
    m.Runtime.Restart = row.manifest;
    Deployment d;
    d.RestartPolicy = row.record;
    EXPECT_EQ(effectiveRestartPolicy(d, m), row.want) << row.manifest << " / " << row.record;
  }
}

TEST(DeploymentRecord, RefusesWrongTypes) {
  // Each text breaks one rule: a number given as a string or the reverse, an array or number where
  // an object belongs, an unreadable time, a top level that is not an object, characters after the
  // closing brace, and no text at all. A field of the wrong type fails the whole record; it is not
  // skipped.
  for (std::string_view text :
       {R"({"uid": "20000"})", R"({"enabled": 1})", R"({"configuration": [1]})", R"({"configuration": 5})",
        R"({"provisioned_directories": {}})", R"({"provisioned_directories": [{"path": 1}]})",
        R"({"installed_at": "yesterday"})", R"([])", R"({"deployment_id": "dep-1"} x)", ""}) {
    EXPECT_FALSE(parseDeployment(text).ok()) << text;
  }
  // Leniency has its place too: unknown keys are ignored, missing ones leave their fields at the
  // defaults, and a null configuration reads as none, which matches how such a record is written.
  auto d = parseDeployment(R"({"deployment_id": "dep-1", "unknown": [1, 2], "configuration": null})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->DeploymentID, "dep-1");
  EXPECT_FALSE(d->Configuration.has_value());
}

TEST(DeploymentID, FormatAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newDeploymentID();
    ASSERT_TRUE(id.ok());
    // The 36 characters are the four of "dep-" plus 32 hex digits. The search below starts at
    // index 4 because the prefix itself contains "p" and "-", which are not hex digits.
    ASSERT_EQ(id->size(), 36u) << *id;
    EXPECT_TRUE(id->starts_with("dep-")) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 100 means that no two of the 100 ids were equal.
  EXPECT_EQ(seen.size(), 100u);
}

// ---- layout ----

TEST(EnsureLayout, CreatesTheDirectoriesWithTheirModes) {
  StoreEnv env;
  Store& s = env.store;
  ASSERT_TRUE(s.EnsureLayout().ok());
  EXPECT_EQ(s.PackagesDir(), env.tmp / "minions/packages");
  EXPECT_EQ(s.DeploymentsDir(), env.tmp / "minions/deployments");
  EXPECT_EQ(s.DataDir(), env.tmp / "minions/data");
  EXPECT_EQ(s.stagingDir(), env.tmp / "minions/packages/.staging");
  EXPECT_EQ(s.DeploymentDataDir("dep-1"), env.tmp / "minions/data/dep-1");
  EXPECT_EQ(modeOf(s.PackagesDir()), 0700);
  EXPECT_EQ(modeOf(s.DeploymentsDir()), 0700);
  EXPECT_EQ(modeOf(s.stagingDir()), 0700);
  // Data is the one directory here that other uids may pass through; packages, deployments and
  // staging are closed to everyone but their owner.
  EXPECT_EQ(modeOf(s.DataDir()), 0755);

  // Existing directories keep their modes, except data.
  ASSERT_EQ(::chmod(s.PackagesDir().c_str(), 0750), 0);
  // Narrowing data to 0700 would keep other uids from reaching the directories below it. The
  // second call must widen it to 0755 again, while the 0750 set on packages is left as it is.
  ASSERT_EQ(::chmod(s.DataDir().c_str(), 0700), 0);
  ASSERT_TRUE(s.EnsureLayout().ok());
  EXPECT_EQ(modeOf(s.PackagesDir()), 0750);
  EXPECT_EQ(modeOf(s.DataDir()), 0755);
}

TEST(EnsureLayout, ReportsTheDirectoryItCouldNotCreate) {
  testutil::TempDir tmp("store");
  // A regular file stands where the root directory belongs, so making anything below it fails with
  // ENOTDIR. This works for root too, whom a read-only directory would not stop.
  writeFile(tmp / "minions", "not a directory");
  Store s(tmp / "minions", DefaultPolicy(), {});
  auto r = s.EnsureLayout();
  ASSERT_FALSE(r.ok());
  // The error names packages, the first directory that could not be made, and still carries the
  // errno beneath its message so that callers can test for it.
  EXPECT_TRUE(r.error().message().starts_with("create " + (tmp / "minions/packages") + ": ")) << r.error().message();
  EXPECT_EQ(core::errnoOf(r.error()), ENOTDIR);
}

// What an agent that died mid-install leaves behind is cleared at the
// next start, and only then.
TEST(EnsureLayout, FirstCallClearsInterruptedInstalls) {
  StoreEnv env;
  // Version 1.0.0 has a record and must survive. Version 2.0.0 on the next line is fully installed
  // but named by no record, which is how an agent that stopped between installing and recording
  // leaves the store.
  const Deployment kept = env.deploy("1.0.0");
  ASSERT_TRUE(env.install(StoreEnv::package(testing::manifestJSON(kID, "2.0.0"))).ok());  // never recorded
  const std::string staging = env.store.stagingDir();
  // The clean-up goes by name. The archive and extract- entries in staging have the store's own
  // name patterns and are removed; operator-notes does not and stays. The same holds under
  // packages, where not-a-package and latest are not a package id and a version, so the store
  // leaves them alone.
  writeFile(staging + "/.veskarine-archive-Ab12Cd.tar.gz", "partial upload");
  writeFile(staging + "/extract-Xy98Zw/bin/app", "half extracted");
  writeFile(staging + "/operator-notes", "not ours");
  writeFile(env.store.PackagesDir() + "/not-a-package/1.0.0/file", "not ours either");
  writeFile(env.store.PackagesDir() + "/" + kID + "/latest/file", "not a version");
  const std::string records = env.store.DeploymentsDir();
  // A record write that was cut short leaves a hidden temporary file beside the real record. It
  // must go without taking the finished record of the same deployment with it.
  writeFile(records + "/." + kept.DeploymentID + ".json.tmp-3742071966", "{\"deployment_id\": \"dep-");

  // Whether the clean-up has run is remembered per Store object, so a new object on the same root
  // acts like a restarted process. It needs no trusted key, as nothing is verified here.
  Store restarted(env.store.Root, DefaultPolicy(), {});
  ASSERT_TRUE(restarted.EnsureLayout().ok());
  EXPECT_EQ(namesIn(staging), std::vector<std::string>{"operator-notes"});
  EXPECT_EQ(namesIn(records), std::vector<std::string>{kept.DeploymentID + ".json"});
  EXPECT_EQ(namesIn(restarted.PackagesDir() + "/" + kID), (std::vector<std::string>{"1.0.0", "latest"}));
  EXPECT_TRUE(fs::exists(restarted.PackagesDir() + "/not-a-package/1.0.0/file"));
  EXPECT_TRUE(restarted.LoadManifest(kept.PackageID, kept.Version).manifest.ok());

  // Later calls run while installs may be in flight: they clear nothing.
  writeFile(staging + "/extract-Later1/manifest.json", "{}");
  // Version 3.0.0 has no record yet, exactly like an install whose deployment is still being
  // created. If the second EnsureLayout call on restarted cleared again, it would delete this
  // version and the extraction directory under a running install.
  ASSERT_TRUE(env.install(StoreEnv::package(testing::manifestJSON(kID, "3.0.0"))).ok());
  ASSERT_TRUE(restarted.EnsureLayout().ok());
  EXPECT_TRUE(fs::exists(staging + "/extract-Later1"));
  EXPECT_TRUE(fs::exists(restarted.PackageDir(kID, "3.0.0")));
}

// A package tree that an older agent installed with the archive's owners
// and modes, and data that an uninstall cut short left behind, are made
// root's at the next start; the data of a deployment that still exists
// is not touched.
TEST(EnsureLayout, FirstCallMakesOldPackageTreesAndOrphanedDataRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  StoreEnv env;
  Store& s = env.store;
  // Deploying first matters: the live deployment's record tells the store that its data directory
  // is in use, whereas the all-zero id below has data but no record and so counts as orphaned.
  const Deployment live = env.deploy("1.0.0");
  const std::string tree = s.PackageDir(kID, "1.0.0");
  writeFile(tree + "/panel/index.html", "<html>");
  const std::string orphan = s.DeploymentDataDir("dep-00000000000000000000000000000000");
  const std::string own = s.DeploymentDataDir(live.DeploymentID);
  writeFile(orphan + "/secret", "left behind");
  writeFile(own + "/state", "in use");
  // The tree gets everything an installed package must not have: a foreign owner, write access for
  // group and others, and set-id bits. The two data directories get the same owner, so only the
  // record can tell them apart.
  ASSERT_NO_FATAL_FAILURE(handToMinion({{tree + "/manifest.json", 0666},
                                        {tree + "/panel", 0777},
                                        {tree + "/panel/index.html", 04666},
                                        {tree + "/bin/app", 06777},
                                        {orphan, 0755},
                                        {orphan + "/secret", 0600},
                                        {own, 0700},
                                        {own + "/state", 0600}}));

  Store restarted(s.Root, DefaultPolicy(), {});
  ASSERT_TRUE(restarted.EnsureLayout().ok());
  // Write access for others and the set-id bits are taken away and the rest of the mode is kept:
  // 0666 becomes 0644, 0777 becomes 0755, 04666 becomes 0644 and 06777 becomes 0755. The orphaned
  // directory is closed to 0700, so its content is out of reach of whoever gets the uid next.
  const std::pair<std::string, mode_t> settled[] = {
      {tree + "/manifest.json", 0644}, {tree + "/panel", 0755}, {tree + "/panel/index.html", 0644},
      {tree + "/bin/app", 0755},       {orphan, 0700},          {orphan + "/secret", 0600}};
  for (const auto& [path, mode] : settled) {
    EXPECT_EQ(ownerOf(path), 0u) << path;
    EXPECT_EQ(modeOf(path), mode) << path;
  }
  EXPECT_EQ(testutil::readFileText(orphan + "/secret"), "left behind") << "kept, not removed";
  // The live deployment still runs under this uid. Taking its files over would lock it out of its
  // own state.
  EXPECT_EQ(ownerOf(own), kMinionUID);
  EXPECT_EQ(ownerOf(own + "/state"), kMinionUID);
}

TEST(EnsureLayout, KeepsUnrecordedVersionsWhenARecordIsUnreadable) {
  StoreEnv env;
  ASSERT_TRUE(env.install(StoreEnv::package(testing::manifestJSON(kID, "2.0.0"))).ok());
  // The record breaks off before its package and version can be read, so it might be the one that
  // names 2.0.0. Removing unrecorded versions is therefore skipped as a whole, while staging,
  // which no record refers to, is still cleared.
  writeFile(env.store.DeploymentsDir() + "/dep-broken.json", "{\"package_id\": ");
  writeFile(env.store.stagingDir() + "/extract-Old123/x", "x");

  Store restarted(env.store.Root, DefaultPolicy(), {});
  ASSERT_TRUE(restarted.EnsureLayout().ok());
  EXPECT_TRUE(fs::exists(restarted.PackageDir(kID, "2.0.0")));
  EXPECT_TRUE(namesIn(restarted.stagingDir()).empty());
}

// ---- listing and loading records ----

TEST(ListDeployments, ReadsEveryDecodableRecordInNameOrder) {
  StoreEnv env;
  Store& s = env.store;
  // A deployments directory that does not exist is an empty store, not an error, so listing works
  // before the first EnsureLayout.
  EXPECT_TRUE(s.ListDeployments().value().empty()) << "no deployments directory yet";
  ASSERT_TRUE(s.EnsureLayout().ok());
  const std::string dir = s.DeploymentsDir();
  // Written as b before a, so that the expected order can only come from sorting by file name. The
  // other entries must all be passed over: two that do not decode, a wrong extension, a hidden
  // temporary file, a name that is "json" without the dot, and a directory that ends in .json.
  writeFile(dir + "/b.json", R"({"deployment_id": "dep-b", "uid": 20001})");
  writeFile(dir + "/a.json", R"({"deployment_id": "dep-a", "uid": 20000})");
  writeFile(dir + "/broken.json", "{not json");
  writeFile(dir + "/wrong-type.json", R"({"deployment_id": "dep-w", "uid": "20002"})");
  writeFile(dir + "/notes.txt", R"({"deployment_id": "dep-notes"})");
  writeFile(dir + "/.c.json.tmp-12345", R"({"deployment_id": "dep-tmp"})");
  writeFile(dir + "/json", R"({"deployment_id": "dep-noext"})");
  fs::create_directories(dir + "/d.json");

  // One bad record must not hide the others: the listing succeeds and leaves out what it cannot
  // decode.
  auto all = s.ListDeployments();
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.DeploymentID);
  EXPECT_EQ(ids, (std::vector<std::string>{"dep-a", "dep-b"}));
  EXPECT_TRUE(fs::exists(dir + "/broken.json")) << "an unreadable record stays on disk";
}

TEST(ListDeployments, OtherListingFailuresAreErrors) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  // With a file in its place, opening the directory fails with ENOTDIR. Only absence may be read
  // as an empty list; treating this case the same way would make every uid and version look
  // unused.
  fs::remove_all(env.store.DeploymentsDir());
  writeFile(env.store.DeploymentsDir(), "a file");
  auto all = env.store.ListDeployments();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "open " + env.store.DeploymentsDir() + ": not a directory");
}

TEST(LoadDeployment, FindsTheRecordByItsIdNotItsFileName) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  // The file name and the id inside differ on purpose. The lookup reads the records and compares
  // their deployment_id, so "dep-x" is found and "other-name", which is only the file's name, is
  // not.
  writeFile(env.store.DeploymentsDir() + "/other-name.json", R"({"deployment_id": "dep-x", "uid": 20007})");
  auto found = env.store.LoadDeployment("dep-x");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->UID, 20007);
  // A missing deployment is a successful result without a value. Callers have to test both layers,
  // first ok() and then has_value(), before they use the record.
  auto missing = env.store.LoadDeployment("other-name");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(SaveDeployment, WritesTheRecordFileAtomicallyWithMode0600) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  const Deployment d = fixtureRecord();
  const std::string path = env.store.DeploymentsDir() + "/" + d.DeploymentID + ".json";
  // An older file with wider permissions is already there. Saving must replace both its content
  // and its mode: had the store written into the existing file, 0644 would have stayed.
  writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(env.store.SaveDeployment(d).ok());
  EXPECT_EQ(testutil::readFileText(path), kRecordFixture);
  EXPECT_EQ(modeOf(path), 0600);
  // Nothing but the record may be left, so the temporary file used for the write is gone after a
  // successful save.
  EXPECT_EQ(namesIn(env.store.DeploymentsDir()), std::vector<std::string>{d.DeploymentID + ".json"});

  ASSERT_TRUE(env.store.DeleteDeploymentRecord(d.DeploymentID).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(env.store.DeleteDeploymentRecord(d.DeploymentID).ok()) << "already gone counts as removed";
}

// ---- installing ----

TEST(VerifyAndInstallPackage, InstallsAVerifiedPackage) {
  StoreEnv env;
  Store& s = env.store;
  // The panel entries are narrower than usual, 0700 and 0600, to show that installing does not
  // widen a mode the archive gives.
  const std::string archive = StoreEnv::package({
      {"manifest.json", testing::manifestJSON(), 0644, '0'},
      {"bin/", "", 0755, '5'},
      {"bin/app", "#!/bin/sh\n", 0755, '0'},
      {"panel/", "", 0700, '5'},
      {"panel/index.html", "<html>", 0600, '0'},
  });
  const std::string digest = testing::sha256Hex(archive);
  // The store lays itself out on receiving; an upper-case digest matches.
  auto staged =
      s.ReceivePackage(memoryReader(archive), static_cast<std::int64_t>(archive.size()), core::toUpper(digest));
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  // Staging lies below packages, so an extracted tree can be moved to its final place by a rename
  // within one file system.
  EXPECT_EQ(fs::path(staged->path).parent_path().string(), s.stagingDir());

  auto installed = s.VerifyAndInstallPackage(staged->path, core::toUpper(digest), kID,
                                             core::toUpper(env.key.signDigest(digest)), {});
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  // The digest comes back in the form sha256Hex gives although it was passed in upper case, so the
  // text kept in a record does not depend on how the caller wrote it.
  EXPECT_EQ(installed->digest, digest);
  EXPECT_EQ(installed->manifest.ID, kID);
  EXPECT_EQ(installed->manifest.Version, "1.0.0");

  const std::string dir = s.PackageDir(kID, "1.0.0");
  EXPECT_EQ(dir, s.PackagesDir() + "/" + kID + "/1.0.0");
  EXPECT_EQ(modeOf(dir), 0755);
  EXPECT_EQ(modeOf(s.PackagesDir() + "/" + kID), 0755);
  EXPECT_EQ(modeOf(dir + "/bin/app"), 0755);
  EXPECT_EQ(modeOf(dir + "/panel"), 0700);
  EXPECT_EQ(testutil::readFileText(dir + "/panel/index.html"), "<html>");
  // A successful install uses up the staged archive. The receiver's own cleanup call after this
  // line must therefore tolerate a file that is already gone.
  EXPECT_TRUE(namesIn(s.stagingDir()).empty()) << "staged archive and extraction directory are gone";
  staged->cleanup();  // the caller's clean-up finds nothing left to do

  auto loaded = s.LoadManifest(kID, "1.0.0");
  ASSERT_TRUE(loaded.manifest.ok()) << loaded.manifest.error().message();
  EXPECT_EQ(loaded.manifest->Name, "App");
  EXPECT_EQ(loaded.dir, dir);

  auto missing = s.LoadManifest(kID, "9.9.9");
  ASSERT_FALSE(missing.manifest.ok());
  // The directory is filled in even when the manifest could not be loaded, so callers can name the
  // place that was searched.
  EXPECT_EQ(missing.dir, s.PackageDir(kID, "9.9.9"));
  EXPECT_EQ(missing.manifest.error().message(), "open " + missing.dir + "/manifest.json: no such file or directory");
}

// Whatever owners and modes the archive gives, an installed package is
// root's and nobody else may write it: no minion can change what the
// agent later reads from another package (its manifest, its panel).
TEST(VerifyAndInstallPackage, PackageFilesAreRootsAndWritableByNoOneElse) {
  StoreEnv env;
  using extract::testing::Entry;
  const std::string archive = testing::gzip(
      extract::testing::TarBuilder()
          .add(Entry{.type = '0',
                     .name = "manifest.json",
                     .body = testing::manifestJSON(),
                     .mode = 0666,
                     .uid = 1234,
                     .gid = 99})
          .add(Entry{.type = '5', .name = "bin/", .mode = 0777, .uid = 1234})
          .add(Entry{.type = '0', .name = "bin/app", .body = "#!/bin/sh\n", .mode = 06777, .uid = 1234})
          .add(Entry{.type = '5', .name = "panel/", .mode = 03777, .uid = 1234})
          .add(Entry{.type = '0', .name = "panel/index.html", .body = "<html>", .mode = 0664, .uid = 1234})
          .finish());
  auto installed = env.install(archive);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  const std::string dir = env.store.PackageDir(kID, "1.0.0");
  struct Want {
    const char* rel;
    mode_t mode;
  } const want[] = {{"", 0755},        {"manifest.json", 0644}, {"bin", 0755},
                    {"bin/app", 0755}, {"panel", 0755},         {"panel/index.html", 0644}};
  // The first entry has an empty relative path and so checks the package directory itself. The
  // expected modes follow from the archive's by dropping write access for group and others and the
  // special bits: 0664 gives 0644, 03777 gives 0755.
  for (const Want& w : want) {
    const std::string path = dir + "/" + w.rel;
    EXPECT_EQ(modeOf(path), w.mode) << w.rel;
    // Only root can give files to root. Without it the files belong to whoever runs the test, so
    // just the modes are checked.
    if (::geteuid() == 0) {
      EXPECT_EQ(ownerOf(path), 0u) << w.rel;
    }
  }
}

// Every way an install can fail: one sentinel, nothing staged left behind,
// nothing changed under packages/<id>.
TEST(VerifyAndInstallPackage, FailuresLeaveNothingBehind) {
  // The values passed to the install call, apart from the staged path. They start out correct, and
  // each case spoils at most one of them, so the expected error has a single cause.
  struct Attempt {
    std::string digest, signature, packageID = kID;
    std::vector<Deployment> deployments;
  };
  struct Case {
    std::string name;
    std::function<std::string(StoreEnv&)> archive;   // prepares the store, returns the upload
    std::function<void(StoreEnv&, Attempt&)> tweak;  // may change what is asked for
    const core::Sentinel* want;
    std::string message;  // exact; a "*" matches anything in between
  };
  const auto valid = [](StoreEnv&) { return StoreEnv::package(testing::manifestJSON()); };
  const auto none = [](StoreEnv&, Attempt&) {};
  const std::vector<Case> cases = {
      {"digest is not hex", valid, [](StoreEnv&, Attempt& a) { a.digest = "xyz"; }, &ErrDigestMismatch,
       "package digest does not match: *"},
      {"digest differs", valid, [](StoreEnv&, Attempt& a) { a.digest = testing::sha256Hex("other"); },
       &ErrDigestMismatch, "package digest does not match: got *, want " + testing::sha256Hex("other")},
      {"signature of 127 hex digits", valid, [](StoreEnv&, Attempt& a) { a.signature.pop_back(); },
       &ErrSignatureMismatch, "package signature does not match any trusted key: invalid signature encoding"},
      {"signature by an untrusted key", valid,
       [](StoreEnv&, Attempt& a) { a.signature = SigningKey().signDigest(a.digest); }, &ErrSignatureMismatch,
       "package signature does not match any trusted key: signature does not match any trusted key"},
      {"not gzip", [](StoreEnv&) { return std::string("plain text, not an archive"); }, none, &ErrArchiveInvalid,
       "package archive is invalid: *"},
      {"entry escapes the package",
       [](StoreEnv&) {
         // The extra entry climbs out of the extraction directory with "..". The archive must be
         // refused as a whole although its other entries are valid.
         auto entries = packageEntries(testing::manifestJSON());
         entries.push_back({"../escaped", "x", 0644, '0'});
         return StoreEnv::package(entries);
       },
       none, &ErrArchiveInvalid, "package archive is invalid: *"},
      {"no manifest",
       [](StoreEnv&) {
         return StoreEnv::package({{"bin/app", "#!/bin/sh\n", 0755, '0'}});
       },
       none, &ErrManifestInvalid, "package manifest is invalid: package is missing manifest.json: open *"},
      {"manifest is a link out of the package",
       [](StoreEnv& env) {
         // The link's target holds a valid manifest, so following it would let the install
         // succeed. The expected failure thus shows that the manifest is not read through a link
         // that leaves the package.
         writeFile(env.tmp / "outside.json", testing::manifestJSON());
         auto entries = packageEntries("");
         entries[0] = {"manifest.json", env.tmp / "outside.json", 0777, '2'};
         return StoreEnv::package(entries);
       },
       none, &ErrManifestInvalid, "package manifest is invalid: package is missing manifest.json: *"},
      {"manifest is not JSON", [](StoreEnv&) { return StoreEnv::package(std::string("{")); }, none, &ErrManifestInvalid,
       "package manifest is invalid: invalid manifest JSON*"},
      {"id differs from the requested one",
       [](StoreEnv&) { return StoreEnv::package(testing::manifestJSON("com.example.minion.other")); }, none,
       &ErrIDMismatch,
       R"(package id does not match expected id: package id "com.example.minion.other" does not match requested "com.example.minion.app")"},
      {"requested id differs only in case", valid,
       [](StoreEnv&, Attempt& a) { a.packageID = "com.example.minion.App"; }, &ErrIDMismatch,
       R"(package id does not match expected id: package id "com.example.minion.app" does not match requested "com.example.minion.App")"},
      {"manifest fails validation",
       [](StoreEnv&) {
         auto entries = packageEntries(testing::manifestJSON());
         // Only the executable bits of bin/app are missing. The manifest names it as its entry
         // point, and validation looks at the extracted file, not just at the JSON.
         entries[2].mode = 0644;
         return StoreEnv::package(entries);
       },
       none, &ErrManifestInvalid, R"(package manifest is invalid: runtime.entryPoint "bin/app" must be executable)"},
      {"single instance, other version in the caller's list",
       [](StoreEnv&) { return StoreEnv::package(testing::manifestJSON(kID, "2.0.0", true)); },
       [](StoreEnv&, Attempt& a) {
         // No record exists in the store here, so the refusal can only come from the list the
         // caller handed in. The versions differ, which shows that single instance counts per
         // package id and not per version.
         Deployment d;
         d.DeploymentID = "dep-listed";
         d.PackageID = kID;
         d.Version = "1.0.0";
         a.deployments = {d};
       },
       &ErrSingleInstance,
       R"(package is singleInstance and already has a deployment: package "com.example.minion.app" is singleInstance and already has a deployment)"},
      {"single instance, deployed after the caller read its list",
       [](StoreEnv& env) {
         // The reverse of the case before: the record is on disk but the caller's list is empty.
         // The store has to read its records itself, since a list taken earlier may be out of
         // date.
         env.deploy("1.0.0", true);
         return StoreEnv::package(testing::manifestJSON(kID, "2.0.0", true));
       },
       none, &ErrSingleInstance,
       R"(package is singleInstance and already has a deployment: package "com.example.minion.app" is singleInstance and already has a deployment)"},
      {"version already installed",
       [](StoreEnv& env) {
         EXPECT_TRUE(env.install(StoreEnv::package(testing::manifestJSON())).ok());
         // Different bytes, same version.
         auto entries = packageEntries(testing::manifestJSON());
         // A changed body gives another digest, so the refusal rests on the version number alone.
         // Were the new files put in place, bin/app would differ and the snapshot comparison would
         // show it.
         entries[2].body = "#!/bin/sh\necho new\n";
         return StoreEnv::package(entries);
       },
       none, &ErrVersionInstalled,
       "package version is already installed: package com.example.minion.app@1.0.0 is already installed"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    const std::string archive = c.archive(env);
    // Taken after the case has prepared its store, because some cases install a version first, and
    // before the upload is staged. What is compared later is then the effect of the failing
    // install only.
    const std::map<std::string, std::string> before = treeOf(env.store.PackagesDir() + "/" + kID);
    const StoreEnv::Upload u = env.stage(archive);
    Attempt a{u.digest, u.signature};
    // The request is altered after staging. The staged bytes had to match their digest to be
    // received at all, so the mismatch is left for the install call to find.
    c.tweak(env, a);

    auto r = env.store.VerifyAndInstallPackage(u.path, a.digest, a.packageID, a.signature, a.deployments);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    // The star splits the expected text into a start and an end that are checked separately, as in
    // "got *, want <digest>". When it is the last character the end is empty and matches any
    // message, so only the start counts.
    if (const std::size_t star = c.message.find('*'); star != std::string::npos) {
      EXPECT_TRUE(msg.starts_with(c.message.substr(0, star))) << msg;
      EXPECT_TRUE(msg.ends_with(c.message.substr(star + 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_TRUE(core::is(r.error(), *c.want)) << msg;
    EXPECT_EQ(sentinelCount(r.error()), 1) << msg;
    // A failed install uses up the staged archive just as a successful one does. To try again, the
    // caller has to send the package again.
    EXPECT_FALSE(fs::exists(u.path)) << "staged archive left behind";
    EXPECT_TRUE(namesIn(env.store.stagingDir()).empty()) << "staging directory not empty";
    EXPECT_EQ(treeOf(env.store.PackagesDir() + "/" + kID), before) << "packages/<id> changed";
  }
}

TEST(VerifyAndInstallPackage, MissingStagedArchive) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  const std::string path = env.store.stagingDir() + "/.veskarine-archive-gone.tar.gz";
  // Digest and signature fit each other, so the missing file is the only thing wrong. Such a read
  // failure says nothing about the package and therefore matches none of the sentinels.
  const std::string digest = testing::sha256Hex("x");
  auto r = env.store.VerifyAndInstallPackage(path, digest, kID, env.key.signDigest(digest), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read staged package: open " + path + ": no such file or directory");
  EXPECT_EQ(sentinelCount(r.error()), 0);
}

// ---- deployments ----

TEST(CreateDeployment, BuildsAndSavesTheRecord) {
  struct Case {
    bool requested, manifestDefault, want;
  };
  // Autostart is on if either the request or the manifest asks for it. The first two rows have one
  // side each, the last has neither; a request of false does not switch off a manifest default of
  // true.
  for (const Case c : {Case{false, true, true}, Case{true, false, true}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "requested " << c.requested << ", default " << c.manifestDefault);
    StoreEnv env;
    auto installed = env.install(StoreEnv::package(testing::manifestJSON(kID, "1.0.0", false, c.manifestDefault)));
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    const core::Time before = core::Time::now();
    auto d = env.store.CreateDeployment(installed->manifest, installed->digest, c.requested, {}, AllocateUID);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Autostart, c.want);
    EXPECT_TRUE(d->Enabled);
    EXPECT_EQ(d->PackageID, kID);
    EXPECT_EQ(d->Version, "1.0.0");
    EXPECT_EQ(d->Digest, installed->digest);
    // The store is new for each row, so the allocator hands out the first uid of its range each
    // time.
    EXPECT_EQ(d->UID, 20000);
    EXPECT_FALSE(d->Configuration.has_value());
    EXPECT_GE(d->InstalledAt, before);

    const std::string path = env.store.DeploymentsDir() + "/" + d->DeploymentID + ".json";
    const std::string text = testutil::readFileText(path);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_TRUE(text.starts_with("{\n  \"deployment_id\": \"" + d->DeploymentID + "\",\n")) << text;
    EXPECT_NE(text.find("\n  \"configuration\": null,\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("provisioned_directories"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("}")) << text;
    auto loaded = env.store.LoadDeployment(d->DeploymentID);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    // The returned record equals the one read from disk, including its time stamp, so a caller may
    // go on with the returned value without loading it again.
    EXPECT_EQ(**loaded, *d);
  }
}

TEST(CreateDeployment, KeepsConfigurationInItsGenericForm) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  // A manifest filled in by hand is enough: creating a record does not require the package's files
  // to be installed.
  Manifest m;
  m.ID = kID;
  m.Version = "1.0.0";
  auto config = core::json::parse(R"({"z": 1, "a": {"y": 2, "b": [3]}})");
  ASSERT_TRUE(config.ok());
  auto d = env.store.CreateDeployment(m, std::string(64, 'a'), false, config->get_object(), AllocateUID);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(core::json::encode(core::json::Value(*d->Configuration)), R"({"a":{"b":[3],"y":2},"z":1})");
  // The 1 given above is an integer, yet the returned record already holds a double, as one read
  // from disk would. Without that conversion the equality with the loaded record below would not
  // hold.
  EXPECT_TRUE(d->Configuration->at("z").is_double());
  auto loaded = env.store.LoadDeployment(d->DeploymentID);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, *d);
}

TEST(CreateDeployment, ErrorsOfTheAllocatorAndTheRecordWrite) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  Manifest m;
  m.ID = kID;
  m.Version = "1.0.0";
  // Replaces the allocator with one that fails. Its message must come through behind a prefix that
  // names the step.
  auto failing = [](const std::vector<Deployment>&) -> core::Result<int> { return core::Error("pool gone"); };
  auto r = env.store.CreateDeployment(m, std::string(64, 'a'), false, {}, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "allocate isolation UID: pool gone");

  // The records are listed, then the directory is replaced by a file
  // before the write.
  auto sabotage = [&](const std::vector<Deployment>&) -> core::Result<int> {
    // The allocator is called between reading the records and writing the new one, which makes it
    // a handy place to break the directory in the middle of CreateDeployment. It returns a usable
    // uid, so the write is the step that fails.
    fs::remove_all(env.store.DeploymentsDir());
    writeFile(env.store.DeploymentsDir(), "a file");
    return 20000;
  };
  auto w = env.store.CreateDeployment(m, std::string(64, 'a'), false, {}, sabotage);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().message().starts_with("persist deployment record: ")) << w.error().message();
  EXPECT_EQ(core::errnoOf(w.error()), ENOTDIR);
}

TEST(UpdateDeployment, ChangesTheStoredRecord) {
  StoreEnv env;
  const Deployment d = env.deploy("1.0.0");
  auto updated = env.store.UpdateDeployment(d.DeploymentID, [](Deployment& rec) {
    rec.ProvisionedDirectories.push_back({"loc", "cache", "/srv/cache", core::Time::fromUnix(1797947107)});
    return core::ok();
  });
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // The value tells whether a record was found and changed; ok() alone only says that nothing went
  // wrong.
  EXPECT_TRUE(*updated);
  auto loaded = env.store.LoadDeployment(d.DeploymentID);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  ASSERT_EQ((*loaded)->ProvisionedDirectories.size(), 1u);
  EXPECT_EQ((*loaded)->ProvisionedDirectories[0].Purpose, "cache");

  auto refused = env.store.UpdateDeployment(d.DeploymentID, [](Deployment& rec) {
    // The callback changes the record it was given and then returns an error. The change must stay
    // in memory, which shows that saving comes after the callback and depends on its result.
    rec.Enabled = false;
    return core::Result<void>(core::Error("refused"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_TRUE(env.store.LoadDeployment(d.DeploymentID).value()->Enabled) << "a refused change is not saved";

  // An uninstalled deployment is not brought back by a late update.
  ASSERT_TRUE(env.store.Uninstall({d}, d).ok());
  bool called = false;
  auto late = env.store.UpdateDeployment(d.DeploymentID, [&](Deployment&) {
    called = true;
    return core::ok();
  });
  ASSERT_TRUE(late.ok());
  // Updating a deployment that is gone is a success with the value false, and the callback does
  // not run. Saving the record anyway would recreate it for a deployment whose data has been
  // removed.
  EXPECT_FALSE(*late);
  EXPECT_FALSE(called);
  EXPECT_TRUE(env.store.ListDeployments().value().empty());
}

// ---- uninstalling ----

TEST(Uninstall, RemovesRecordDataAndTheLastUseOfAVersion) {
  StoreEnv env;
  Store& s = env.store;
  const Deployment a = env.deploy("1.0.0");
  auto manifest = s.LoadManifest(kID, "1.0.0").manifest;
  ASSERT_TRUE(manifest.ok());
  auto b = s.CreateDeployment(*manifest, a.Digest, false, {}, AllocateUID);  // second user of 1.0.0
  ASSERT_TRUE(b.ok());
  const Deployment c = env.deploy("2.0.0");
  writeFile(s.DeploymentDataDir(a.DeploymentID) + "/state/db", "data");
  // This list is kept and passed to every Uninstall below, although it goes stale after the first.
  // The store must therefore decide from the records on disk whether a version is still used.
  const auto all = s.ListDeployments().value();
  ASSERT_EQ(all.size(), 3u);

  // Another deployment still uses 1.0.0: the package stays.
  ASSERT_TRUE(s.Uninstall(all, a).ok());
  EXPECT_FALSE(fs::exists(s.DeploymentsDir() + "/" + a.DeploymentID + ".json"));
  EXPECT_FALSE(fs::exists(s.DeploymentDataDir(a.DeploymentID)));
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.0.0")));

  // The last user of 2.0.0 goes, and so does 2.0.0, even though the list
  // handed in is the old one.
  ASSERT_TRUE(s.Uninstall(all, c).ok());
  EXPECT_FALSE(fs::exists(s.PackageDir(kID, "2.0.0")));
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.0.0")));

  // The old list still names a, which is gone: 1.0.0 has no user left.
  ASSERT_TRUE(s.Uninstall(all, *b).ok());
  EXPECT_FALSE(fs::exists(s.PackageDir(kID, "1.0.0")));
  EXPECT_TRUE(fs::is_directory(s.PackagesDir() + "/" + kID)) << "the package id's directory stays";
  EXPECT_TRUE(s.ListDeployments().value().empty());

  // Everything already gone: still a success.
  EXPECT_TRUE(s.Uninstall(all, a).ok());
  // Removing a version that was never installed succeeds as well, so an uninstall that was cut
  // short can simply be repeated.
  EXPECT_TRUE(s.RemovePackageVersion(kID, "7.7.7").ok());
}

// The data directory is root's before the uid is given up: a removal that
// fails (here on a mount the minion's data holds) leaves nothing the next
// deployment with that uid could read.
TEST(Uninstall, DataThatCannotBeRemovedIsLeftToRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // The mount below is made in a mount namespace of its own, so the rest of the system does not
  // see it. The helper gives a reason when that is not possible, and the test is then skipped.
  if (auto why = testutil::privateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  StoreEnv env;
  Store& s = env.store;
  const Deployment d = env.deploy("1.0.0");
  const std::string data = s.DeploymentDataDir(d.DeploymentID);
  writeFile(data + "/notes", "mine");
  fs::create_directories(data + "/busy");
  // The starting modes let everyone read the data, and the mount point is even writable by all.
  // The checks at the end can then only pass if the store itself changed the owner and closed the
  // top directory.
  ASSERT_NO_FATAL_FAILURE(handToMinion({{data, 0755}, {data + "/notes", 0644}, {data + "/busy", 0777}}));
  // A directory that serves as a mount point cannot be removed, not even by root: the kernel
  // answers EBUSY. That makes the removal fail in a dependable way.
  ASSERT_EQ(::mount("store-test", (data + "/busy").c_str(), "tmpfs", 0, "mode=0777"), 0) << std::strerror(errno);

  auto r = s.Uninstall(s.ListDeployments().value(), d);
  ::umount2((data + "/busy").c_str(), MNT_DETACH);
  // The result is examined only after the tmpfs has been detached. A failed ASSERT returns at
  // once, and the mount would otherwise still be there.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("remove deployment data dir: ")) << r.error().message();
  // The failed removal must have been preceded by the change of owner: root owns the directory and
  // 0700 shuts out every other uid, including a later holder of the same one.
  EXPECT_EQ(ownerOf(data), 0u);
  EXPECT_EQ(modeOf(data), 0700);
  // What the removal did not get to is root's too (the mount point itself
  // is not entered, and needs not be: nothing reaches it past the top).
  if (fs::exists(data + "/notes")) {
    EXPECT_EQ(ownerOf(data + "/notes"), 0u);
  }
}

// A uid held for data that could not be made root's is not given out
// again, also by a store started later; the others are.
TEST(HoldUID, AHeldUidIsNotGivenOutAgain) {
  StoreEnv env;
  Store& s = env.store;
  const Deployment a = env.deploy("1.0.0");
  const Deployment b = env.deploy("2.0.0");
  ASSERT_EQ(a.UID, 20000);
  ASSERT_EQ(b.UID, 20001);
  ASSERT_TRUE(s.HoldUID(a, "volume:sdz1").ok());
  ASSERT_TRUE(s.HoldUID(a, "volume:sdz1").ok());  // once is enough
  // Both deployments go, so no record names 20000 or 20001 any longer. From here on only the entry
  // in held-uids.json keeps 20000 back.
  ASSERT_TRUE(s.Uninstall(s.ListDeployments().value(), a).ok());
  ASSERT_TRUE(s.Uninstall(s.ListDeployments().value(), b).ok());
  EXPECT_EQ(modeOf(s.Root + "/held-uids.json"), 0600);

  Store restarted(s.Root, DefaultPolicy(), {env.key.publicKey()});
  auto held = restarted.HeldUIDs();
  ASSERT_TRUE(held.ok()) << held.error().message();
  // Two identical holds were made, and one entry is expected: the same deployment and location are
  // not entered twice.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].UID, 20000);
  EXPECT_EQ((*held)[0].DeploymentID, a.DeploymentID);
  EXPECT_EQ((*held)[0].LocationID, "volume:sdz1");
  Manifest m;
  m.ID = kID;
  m.Version = "2.0.0";
  auto next = restarted.CreateDeployment(m, std::string(64, 'a'), false, {}, AllocateUID);
  ASSERT_TRUE(next.ok()) << next.error().message();
  // Without the hold the allocator would start again at 20000. It skips that one and gives 20001,
  // which b had and which nobody holds, so a hold covers its own uid and no other.
  EXPECT_EQ(next->UID, 20001);
}

// The held-uids file keeps its form: written by hand as an older agent
// wrote it, read back, and written again with one more entry.
TEST(HoldUID, TheFileReadsBackAndIsWrittenInItsForm) {
  StoreEnv env;
  Store& s = env.store;
  ASSERT_TRUE(s.EnsureLayout().ok());
  // Ends right after the closing brace of the first entry, without comma or newline. The same text
  // can then be closed as a list of one here and continued with a second entry in the final
  // comparison.
  const std::string first =
      "{\n"
      "  \"held_uids\": [\n"
      "    {\n"
      "      \"uid\": 20007,\n"
      "      \"deployment_id\": \"dep-old\",\n"
      "      \"location_id\": \"volume:sdz1\",\n"
      "      \"held_at\": \"2026-12-22T13:45:07.5Z\"\n"
      "    }";
  writeFile(s.Root + "/held-uids.json", first + "\n  ]\n}");
  auto held = s.HeldUIDs();
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0],
            (HeldUID{20007, "dep-old", "volume:sdz1", core::parseRFC3339("2026-12-22T13:45:07.5Z").value()}));

  Deployment d;
  d.DeploymentID = "dep-new";
  d.UID = 20008;
  ASSERT_TRUE(s.HoldUID(d, "volume:sdy1").ok());
  auto both = s.HeldUIDs();
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  // Adding an entry rewrites the file, and the older entry must come through unchanged and in
  // first place, its half-second time stamp included.
  EXPECT_EQ((*both)[0], (*held)[0]);
  // The time of the second entry is set by HoldUID and cannot be known beforehand, so it is taken
  // from the entry read back and formatted again. Everything around it is compared literally.
  EXPECT_EQ(testutil::readFileText(s.Root + "/held-uids.json"), first +
                                                                    ",\n"
                                                                    "    {\n"
                                                                    "      \"uid\": 20008,\n"
                                                                    "      \"deployment_id\": \"dep-new\",\n"
                                                                    "      \"location_id\": \"volume:sdy1\",\n"
                                                                    "      \"held_at\": \"" +
                                                                    (*both)[1].HeldAt.formatRFC3339Nano() +
                                                                    "\"\n"
                                                                    "    }\n"
                                                                    "  ]\n"
                                                                    "}");
}

// ---- concurrency ----

TEST(StoreConcurrency, DeploymentsCreatedTogetherGetDistinctIds) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  Manifest m;
  m.ID = kID;
  m.Version = "1.0.0";
  constexpr int kThreads = 12;
  std::latch start(kThreads);
  // Sized before the threads start, so that each one writes its own element and the vector never
  // reallocates. The initial error makes a slot that was not filled fail the checks.
  std::vector<core::Result<Deployment>> results(kThreads, core::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until the last has arrived, so the calls overlap as much as possible.
      // Without it the first thread could finish before the last is even created.
      start.arrive_and_wait();
      results[i] = env.store.CreateDeployment(m, std::string(64, 'a'), false, {}, AllocateUID);
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> uids;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    uids.insert(r->UID);
  }
  // Reading the records, choosing a uid and writing the new record must act as one step. If two
  // threads read the same list, both would choose the same uid and the set would be smaller than
  // 12.
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(*uids.begin(), 20000);
  // With 12 distinct values between 20000 and 20011 the range has no gap, so no uid was used up by
  // a lost race.
  EXPECT_EQ(*uids.rbegin(), 20000 + kThreads - 1);
  EXPECT_EQ(env.store.ListDeployments().value().size(), static_cast<std::size_t>(kThreads));
}

TEST(StoreConcurrency, OnlyOneDeploymentOfASingleInstancePackage) {
  StoreEnv env;
  ASSERT_TRUE(env.store.EnsureLayout().ok());
  Manifest m;
  m.ID = kID;
  m.Version = "1.0.0";
  m.SingleInstance = true;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<core::Result<Deployment>> results(kThreads, core::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Here the single-instance rule is enforced by CreateDeployment itself. Checking at install
      // time would not be enough, as several requests could pass that check before the first
      // record exists.
      results[i] = env.store.CreateDeployment(m, std::string(64, 'a'), false, {}, AllocateUID);
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++created;
    } else {
      // The threads that lose must fail for this reason alone. Another error, for example from a
      // clash over files, would mean that the calls got in each other's way.
      EXPECT_TRUE(core::is(r.error(), ErrSingleInstance)) << r.error().message();
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(env.store.ListDeployments().value().size(), 1u);
}

TEST(StoreConcurrency, ConcurrentRecordUpdatesAllSurvive) {
  StoreEnv env;
  const Deployment d = env.deploy("1.0.0");
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<core::Result<bool>> results(kThreads, core::Error("not run"));
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each update loads the record, adds one entry and saves it. If two of them started from the
      // same stored state, the later save would drop the other's entry; sixteen different purposes
      // at the end show that none was lost.
      results[i] = env.store.UpdateDeployment(d.DeploymentID, [i](Deployment& rec) {
        rec.ProvisionedDirectories.push_back(
            {"loc", "purpose-" + std::to_string(i), "/srv/" + std::to_string(i), core::Time::now()});
        return core::ok();
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.ok() && *r);
  auto loaded = env.store.LoadDeployment(d.DeploymentID);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  std::set<std::string> purposes;
  for (const auto& p : (*loaded)->ProvisionedDirectories) purposes.insert(p.Purpose);
  EXPECT_EQ(purposes.size(), static_cast<std::size_t>(kThreads));
}

TEST(StoreConcurrency, OneOfSeveralInstallsOfOneVersionWins) {
  StoreEnv env;
  constexpr int kThreads = 6;
  std::vector<StoreEnv::Upload> uploads;
  for (int i = 0; i < kThreads; ++i) {
    auto entries = packageEntries(testing::manifestJSON());
    // The uploads have the same version but different bytes, which lets the test tell from the
    // installed file whose package won.
    entries[2].body = "#!/bin/sh\necho " + std::to_string(i) + "\n";
    // Staging is done before the threads start, so the race is confined to verifying and
    // installing.
    uploads.push_back(env.stage(StoreEnv::package(entries)));
  }
  std::latch start(kThreads);
  std::vector<core::Result<InstalledPackage>> results(kThreads, core::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto& u = uploads[i];
      results[i] = env.store.VerifyAndInstallPackage(u.path, u.digest, kID, u.signature, {});
    });
  }
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i].ok()) {
      EXPECT_EQ(winner, -1) << "two installs of one version both succeeded";
      winner = i;
    } else {
      EXPECT_TRUE(core::is(results[i].error(), ErrVersionInstalled)) << results[i].error().message();
    }
  }
  ASSERT_NE(winner, -1);
  // The installed file must come from the call that reported success. A mix-up, such as a loser
  // overwriting the winner's tree, would leave another number in the script.
  EXPECT_EQ(testutil::readFileText(env.store.PackageDir(kID, "1.0.0") + "/bin/app"),
            "#!/bin/sh\necho " + std::to_string(winner) + "\n");
  // The losers' archives and extraction directories have to be gone as well as the winner's.
  EXPECT_TRUE(namesIn(env.store.stagingDir()).empty());
}

// ---- upgrading in place ----

namespace upgrading {

// An upgrade of d to the archive, staged and signed by the store's key.
core::Result<UpgradedDeployment> upgrade(StoreEnv& env, const Deployment& d, const std::string& archive,
                                         std::optional<core::json::Object> config = std::nullopt) {
  // Without a configuration the record keeps the one it has; std::nullopt stands for "not given",
  // which differs from an empty object.
  const StoreEnv::Upload u = env.stage(archive);
  return env.store.UpgradeDeployment(u.path, u.digest, u.signature, d, std::move(config));
}

std::string versionArchive(const std::string& version, const std::string& id = kID) {
  return StoreEnv::package(testing::manifestJSON(id, version));
}

}  // namespace upgrading

// The record switches to the new version and digest, and nothing else of
// it changes; the old version stays until the caller lets it go.
TEST(UpgradeDeployment, SwitchesTheRecordAndKeepsTheRest) {
  StoreEnv env;
  Store& s = env.store;
  const Deployment d = env.deploy("1.0.0");
  ASSERT_TRUE(s.UpdateDeployment(d.DeploymentID, [](Deployment& rec) {
                 rec.ProvisionedDirectories.push_back({"loc", "cache", "/srv/cache", core::Time::fromUnix(1797947107)});
                 rec.Configuration = core::json::Object{{"a", 1.0}};
                 return core::ok();
               }).ok());
  // Read again because d was returned before the update above and lacks the directory and the
  // configuration. The result's before field is compared with this newer copy.
  const Deployment from = s.LoadDeployment(d.DeploymentID).value().value();
  writeFile(s.DeploymentDataDir(d.DeploymentID) + "/db", "kept");

  const std::string archive = upgrading::versionArchive("1.1.0");
  auto u = upgrading::upgrade(env, from, archive);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_FALSE(u->reused);
  EXPECT_EQ(u->before, from);
  EXPECT_EQ(u->manifest.Version, "1.1.0");
  // The expected record is a copy of the old one with two fields changed, so an upgrade that
  // touched the uid, the install time or the directories would fail the comparison.
  Deployment want = from;
  want.Version = "1.1.0";
  want.Digest = testing::sha256Hex(archive);
  EXPECT_EQ(u->after, want);
  EXPECT_EQ(s.LoadDeployment(d.DeploymentID).value().value(), want) << "the record on disk is the new one";
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.1.0") + "/bin/app"));
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.0.0"))) << "the old version stays until it is let go";
  EXPECT_EQ(testutil::readFileText(s.DeploymentDataDir(d.DeploymentID) + "/db"), "kept");
  EXPECT_TRUE(namesIn(s.stagingDir()).empty());

  // Letting the old version go removes it: no record names it now.
  ASSERT_TRUE(s.RemoveUnusedVersion(kID, "1.0.0").ok());
  EXPECT_FALSE(fs::exists(s.PackageDir(kID, "1.0.0")));
  // A version a record names is kept.
  ASSERT_TRUE(s.RemoveUnusedVersion(kID, "1.1.0").ok());
  // RemoveUnusedVersion succeeds in both cases and does not say whether it removed anything, so
  // the test has to look at the disk.
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.1.0")));

  // A configuration given with the upgrade replaces the old one.
  auto again = upgrading::upgrade(env, u->after, upgrading::versionArchive("1.2.0"), core::json::Object{{"b", 2}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The configuration was passed with the integer 2 and comes back as 2.0, the same conversion
  // CreateDeployment makes. The old key "a" is gone: the object is replaced, not merged.
  EXPECT_EQ(again->after.Configuration, (core::json::Object{{"b", 2.0}}));
  EXPECT_EQ(again->after.ProvisionedDirectories, from.ProvisionedDirectories);
}

// Reverting puts the old version back in the record and takes the new
// one's files away; a version another deployment shares stays.
TEST(UpgradeDeployment, RevertRestoresTheOldVersion) {
  StoreEnv env;
  Store& s = env.store;
  const Deployment d = env.deploy("1.0.0");
  auto u = upgrading::upgrade(env, d, upgrading::versionArchive("1.1.0"), core::json::Object{{"c", true}});
  ASSERT_TRUE(u.ok()) << u.error().message();
  // What the new version's short run added to the record survives.
  ASSERT_TRUE(s.UpdateDeployment(d.DeploymentID, [](Deployment& rec) {
                 rec.ProvisionedDirectories.push_back({"loc", "p", "/srv/p", core::Time::fromUnix(1797947107)});
                 return core::ok();
               }).ok());
  ASSERT_TRUE(s.RevertUpgrade(*u).ok());
  const Deployment back = s.LoadDeployment(d.DeploymentID).value().value();
  EXPECT_EQ(back.Version, "1.0.0");
  EXPECT_EQ(back.Digest, d.Digest);
  EXPECT_EQ(back.Configuration, d.Configuration);
  // Reverting puts back version, digest and configuration, and no more. It works on the current
  // record, not on a saved copy, so the directory added after the upgrade is kept.
  EXPECT_EQ(back.ProvisionedDirectories.size(), 1u);
  EXPECT_FALSE(fs::exists(s.PackageDir(kID, "1.1.0")));
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "1.0.0")));

  // A second revert finds the record at the old version and refuses.
  auto twice = s.RevertUpgrade(*u);
  // A revert applies only while the record still shows the upgraded version. Otherwise a late or
  // repeated call could undo something that happened since.
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(core::is(twice.error(), ErrDeploymentChanged)) << twice.error().message();
  EXPECT_EQ(s.LoadDeployment(d.DeploymentID).value().value().Version, "1.0.0");

  // Upgrading to a version another deployment runs from the same archive
  // shares its installation; reverting keeps it for that deployment.
  const std::string shared = upgrading::versionArchive("2.0.0");
  // This archive is installed for a second deployment first. The upgrade then brings the very same
  // bytes, so the digests agree and the existing files can be used.
  auto other = env.install(shared);
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_TRUE(s.CreateDeployment(other->manifest, other->digest, false, {}, AllocateUID).ok());
  auto reuse = upgrading::upgrade(env, back, shared);
  ASSERT_TRUE(reuse.ok()) << reuse.error().message();
  // The same version with the same digest is shared instead of being refused. With another digest
  // it is an error, as the refusal cases below show.
  EXPECT_TRUE(reuse->reused);
  EXPECT_TRUE(namesIn(s.stagingDir()).empty()) << "the unneeded extraction is gone";
  ASSERT_TRUE(s.RevertUpgrade(*reuse).ok());
  EXPECT_TRUE(fs::exists(s.PackageDir(kID, "2.0.0") + "/bin/app"));
}

// Every refusal leaves the record, the package versions and the staging
// directory as they were.
TEST(UpgradeDeployment, RefusalsChangeNothing) {
  // Here prepare sets up the store and may alter the caller's copy of the record, while tweak
  // alters the signed upload after staging.
  struct Case {
    std::string name;
    std::function<std::string(StoreEnv&, Deployment&)> prepare;  // returns the archive; may change `from`
    std::function<void(StoreEnv::Upload&)> tweak;
    const core::Sentinel* want;
  };
  const auto keep = [](StoreEnv::Upload&) {};
  const std::vector<Case> cases = {
      {"another package id", [](StoreEnv&, Deployment&) { return upgrading::versionArchive("1.1.0", "com.example.b"); },
       keep, &ErrIDMismatch},
      {"digest differs", [](StoreEnv&, Deployment&) { return upgrading::versionArchive("1.1.0"); },
       [](StoreEnv::Upload& u) { u.digest = testing::sha256Hex("other"); }, &ErrDigestMismatch},
      {"untrusted signature", [](StoreEnv&, Deployment&) { return upgrading::versionArchive("1.1.0"); },
       [](StoreEnv::Upload& u) { u.signature = SigningKey().signDigest(u.digest); }, &ErrSignatureMismatch},
      {"the version it runs", [](StoreEnv&, Deployment&) { return upgrading::versionArchive("1.0.0"); }, keep,
       &ErrVersionInstalled},
      {"a version installed from another archive",
       [](StoreEnv& env, Deployment&) {
         // Leaves 1.1.0 installed and recorded for another deployment. The appended line in the
         // new script changes the digest, so the installed files cannot stand in for the uploaded
         // ones.
         env.deploy("1.1.0");
         auto entries = packageEntries(testing::manifestJSON(kID, "1.1.0"));
         entries[2].body += "# another build\n";
         return StoreEnv::package(entries);
       },
       keep, &ErrVersionInstalled},
      {"the record changed meanwhile",
       [](StoreEnv&, Deployment& from) {
         // The stored record is left alone and the caller's copy is made to differ, which looks to
         // the store the same as a record that changed after the caller read it.
         from.Digest = testing::sha256Hex("older");
         return upgrading::versionArchive("1.1.0");
       },
       keep, &ErrDeploymentChanged},
      {"the deployment is gone",
       [](StoreEnv&, Deployment& from) {
         from.DeploymentID = "dep-00000000000000000000000000000000";
         return upgrading::versionArchive("1.1.0");
       },
       keep, &ErrNoDeployment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    Store& s = env.store;
    const Deployment d = env.deploy("1.0.0");
    Deployment from = d;
    const std::string archive = c.prepare(env, from);
    // Both snapshots are taken after prepare, since one case deploys a second version there, and
    // before the upgrade is tried.
    const auto recordsBefore = s.ListDeployments().value();
    const auto versionsBefore = namesIn(s.PackagesDir() + "/" + kID);
    StoreEnv::Upload u = env.stage(archive);
    c.tweak(u);
    // A configuration is passed in every case although none asks for it. Were a refused upgrade to
    // save any part of the record, the new key would show up in the comparison.
    auto r = s.UpgradeDeployment(u.path, u.digest, u.signature, from, core::json::Object{{"x", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), *c.want)) << r.error().message();
    EXPECT_EQ(s.ListDeployments().value(), recordsBefore);
    EXPECT_EQ(namesIn(s.PackagesDir() + "/" + kID), versionsBefore);
    EXPECT_TRUE(namesIn(s.stagingDir()).empty());
  }
}

}  // namespace
}  // namespace veskarine::minion
