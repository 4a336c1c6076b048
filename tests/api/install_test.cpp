// The package installation endpoints over a real store and the fake
// dispatcher.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/install.hpp"
#include "internal/extract/transfer.hpp"
#include "tests/api/minion_fixture.hpp"

namespace veskarine::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The handler compares the type exactly: the same type followed by "; charset=utf-8" is expected
// to get 415.
constexpr const char* kMediaType = "application/vnd.kelvariondm.minion+gzip";

// A request whose declared length the test chooses (none: chunked).
class UploadRequest : public MemoryRequest {
 public:
  // Body and declared length are separate, so a test can announce 200 MiB while sending one byte.
  UploadRequest(std::string body, std::optional<std::uint64_t> length)
      : MemoryRequest("POST", "/api/v2/minions/install-package", std::move(body)) {
    // Replaces whatever length the base class holds; an empty optional stands for a request
    // without Content-Length.
    contentLength_ = length;
    hasBody_ = true;
  }
};

// Builds a consistent header set for a package, so a test can change one header and know that this
// change caused the refusal.
core::http::Headers uploadHeaders(const Package& p) {
  core::http::Headers h;
  h.set("Content-Type", kMediaType);
  h.set("X-Kelvarion-Package-ID", p.id);
  h.set("X-Kelvarion-Package-Digest", p.digest);
  h.set("X-Kelvarion-Package-Signature", p.signature);
  return h;
}

class Install : public MinionApp {
 protected:
  MemoryResponse upload(const std::string& body, const core::http::Headers& headers,
                        std::optional<std::uint64_t> length = std::nullopt, bool declare = true) {
    UploadRequest req(body, declare ? length.value_or(body.size()) : std::optional<std::uint64_t>{});
    req.mutableHeaders().set("X-Veskarine-Controller", "ctl-1");
    for (const auto& [k, v] : headers.fields()) req.mutableHeaders().set(k, v);
    MemoryResponse res;
    app->handleInstallPackage(res, req);
    return res;
  }
  MemoryResponse upload(const Package& p) { return upload(p.archive, uploadHeaders(p)); }

  MemoryResponse metadata(const std::string& body) {
    return call(&App::handleInstallMetadata, "POST", "/api/v2/minions/install-metadata", "", {}, body);
  }
  std::string registerUpload(const Package& p, bool autostart, const std::string& config = "null") {
    auto res = metadata(
        fmt::format(R"({{"package_id":"{}","digest":"{}","signature":"{}","autostart":{},"configuration":{}}})", p.id,
                    p.digest, p.signature, autostart ? "true" : "false", config));
    EXPECT_EQ(res.status(), 201) << res.body();
    return std::string(json(res).at("upload_id").as_string());
  }

  // Nothing staged, no package version, no record.
  void expectNothingLeft(const std::string& packageID) {
    // The deployments directory is checked as a whole, not per package, so this helper only suits
    // tests in which no deployment record exists at all.
    EXPECT_THAT(listTree(store.stagingDir()), IsEmpty());
    EXPECT_THAT(listTree(store.PackagesDir() + "/" + packageID), IsEmpty());
    EXPECT_THAT(listTree(store.DeploymentsDir()), IsEmpty());
  }
};

// Gives "" when the body is not a JSON object or has no code, so a wrong reply shows up as a
// failed comparison with the case name instead of an exception.
std::string codeOf(const MemoryResponse& res) {
  auto v = core::json::parse(res.body());
  return v && v->is_object() && v->as_object().contains("code") ? std::string(v->at("code").as_string()) : "";
}
std::string errorOf(const MemoryResponse& res) {
  auto v = core::json::parse(res.body());
  return v && v->is_object() && v->as_object().contains("error") ? std::string(v->at("error").as_string()) : "";
}

TEST_F(Install, MetadataRegistersAOneTimeUpload) {
  auto missing = metadata(R"({"package_id":"com.example.minion.app","digest":"ab"})");
  EXPECT_EQ(missing.status(), 400);
  // The whole body is compared, which pins the key order and the trailing newline as well.
  EXPECT_EQ(missing.body(),
            "{\"code\":\"MINION_ARCHIVE_INVALID\",\"error\":\"package_id, digest and signature are required\"}\n");
  auto garbled = metadata("{nope");
  EXPECT_EQ(garbled.status(), 400);
  // Unlike the missing-field reply, a body that does not parse is answered without a code.
  EXPECT_EQ(garbled.body(), "{\"error\":\"invalid JSON body\"}\n");

  const Package p = package("app");
  const std::string id = registerUpload(p, false);
  EXPECT_TRUE(id.starts_with("upl-"));
  // Four characters of "upl-" plus 32 more.
  EXPECT_EQ(id.size(), 36u);

  // An id is good once, and only with the headers it was registered with.
  auto h = uploadHeaders(p);
  h.set("X-Kelvarion-Upload-ID", id);
  // The upper-case digest names the same hash but differs as text from the registered one, and the
  // comparison is expected to notice.
  h.set("X-Kelvarion-Package-Digest", core::toUpper(p.digest));
  auto mismatch = upload(p.archive, h);
  EXPECT_EQ(mismatch.status(), 400);
  EXPECT_EQ(codeOf(mismatch), "MINION_UPLOAD_ID_INVALID");
  EXPECT_EQ(errorOf(mismatch), "upload headers do not match the referenced upload metadata");
  h.set("X-Kelvarion-Package-Digest", p.digest);
  // The headers are now right, yet the id is refused: the mismatched attempt above already used it
  // up. A client must register again after such a failure.
  auto again = upload(p.archive, h);
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(errorOf(again), "unknown or expired upload id");
  expectNothingLeft(p.id);
  // Neither the registration nor the refused uploads write an audit record.
  EXPECT_THAT(auditActions(), IsEmpty());
}

TEST(UploadRegistry, EntriesExpireAfterFiveMinutesAndAreUsedOnce) {
  auto now = std::chrono::steady_clock::now();
  UploadRegistry reg([&now] { return now; });
  auto a = reg.create({.packageID = "a",
                       .digest = "d",
                       .signature = "s",
                       .autostart = true,
                       .configuration = std::nullopt,
                       .expires = {}});
  auto b = reg.create({.packageID = "b",
                       .digest = "d",
                       .signature = "s",
                       .autostart = false,
                       .configuration = std::nullopt,
                       .expires = {}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  now += 5min;
  auto got = reg.consume(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packageID, "a");
  EXPECT_TRUE(got->autostart);
  EXPECT_FALSE(reg.consume(*a));
  now += 1s;
  EXPECT_FALSE(reg.consume(*b));
  EXPECT_FALSE(reg.consume("upl-unknown"));
}

TEST_F(Install, RefusalsBeforeTheBodyLeaveNothingAndAuditNothing) {
  const Package p = package("app");
  struct Case {
    std::string name;
    std::function<void(core::http::Headers&)> edit;
    std::optional<std::uint64_t> length;  // nullopt: the archive's size
    bool declare;
    int status;
    std::string code, error;
  };
  const std::vector<Case> cases = {
      {"content type with a parameter",
       [](auto& h) { h.set("Content-Type", std::string(kMediaType) + "; charset=utf-8"); },
       {},
       true,
       415,
       "MINION_ARCHIVE_INVALID",
       "Content-Type must be application/vnd.kelvariondm.minion+gzip"},
      {"chunked",
       [](auto&) {},
       {},
       false,
       411,
       "MINION_PACKAGE_TOO_LARGE",
       "Content-Length is required and must be a positive integer"},
      {"zero length", [](auto&) {}, 0, true, 411, "MINION_PACKAGE_TOO_LARGE",
       "Content-Length is required and must be a positive integer"},
      {"one byte too many", [](auto&) {}, 268435457, true, 413, "MINION_PACKAGE_TOO_LARGE",
       "package exceeds the 268435456 byte limit"},
      {"unknown upload id",
       [](auto& h) { h.set("X-Kelvarion-Upload-ID", "upl-0000"); },
       {},
       true,
       400,
       "MINION_UPLOAD_ID_INVALID",
       "unknown or expired upload id"},
      {"no signature",
       [](auto& h) { h.del("X-Kelvarion-Package-Signature"); },
       {},
       true,
       400,
       "MINION_ARCHIVE_INVALID",
       "X-Kelvarion-Package-ID, X-Kelvarion-Package-Digest and X-Kelvarion-Package-Signature headers are required"},
  };
  for (const Case& c : cases) {
    auto h = uploadHeaders(p);
    c.edit(h);
    auto res = upload(p.archive, h, c.length, c.declare);
    EXPECT_EQ(res.status(), c.status) << c.name;
    EXPECT_EQ(codeOf(res), c.code) << c.name;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
  expectNothingLeft(p.id);
  EXPECT_THAT(auditActions(), IsEmpty());
}

TEST_F(Install, StorageChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the stand-in partition needs root";
  const Package p = package("app");
  // A partition with 1 GiB free takes a 200 MiB package (the next check
  // refuses it for its missing headers) but not a 210 MiB one.
  testutil::TempDir mnt("api-vesstate");
  ASSERT_EQ(::mount("vesstate-test", mnt.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1024m"), 0);
  std::optional<MemoryResponse> fits, tooBig;
  {
    minion::Store onPartition(mnt / "minions", minion::DefaultPolicy(), {});
    makeApp(onPartition, mnt.path());
    core::http::Headers noID;
    noID.set("Content-Type", kMediaType);
    fits = upload("x", noID, 200u << 20);
    tooBig = upload("x", noID, 210u << 20);
    makeApp(store, tmp.path());
  }
  ::umount2(mnt.path().c_str(), MNT_DETACH);
  EXPECT_EQ(codeOf(*fits), "MINION_ARCHIVE_INVALID");
  EXPECT_EQ(tooBig->status(), 507);
  EXPECT_EQ(codeOf(*tooBig), "MINION_INSUFFICIENT_SPACE");
  EXPECT_EQ(errorOf(*tooBig), "insufficient VESSTATE free space for this package");

  // A store whose packages are not on the persistent partition.
  testutil::TempDir otherMount("api-other-mount");
  makeApp(store, otherMount.path());
  auto offPartition = upload(p);
  EXPECT_EQ(offPartition.status(), 503);
  EXPECT_EQ(errorOf(offPartition), "minion package store resolves outside VESSTATE: " + store.PackagesDir());
  makeApp(store, tmp.path());

  // A packages directory that leads off the store's root.
  testutil::TempDir elsewhere("api-elsewhere");
  minion::Store moved(tmp / "moved", minion::DefaultPolicy(), {});
  fs::create_directories(tmp / "moved");
  fs::create_directory_symlink(elsewhere.path(), tmp / "moved/packages");
  makeApp(moved, tmp.path());
  auto outside = upload(p);
  EXPECT_EQ(outside.status(), 503);
  EXPECT_EQ(codeOf(outside), "MINION_STORAGE_UNAVAILABLE");
  EXPECT_EQ(errorOf(outside), "minion package store resolves outside VESSTATE: " + elsewhere.path());

  // A store that cannot be laid out.
  minion::Store blocked(tmp / "blocked", minion::DefaultPolicy(), {});
  std::ofstream(tmp / "blocked") << "a file";
  makeApp(blocked, tmp.path());
  auto unwritable = upload(p);
  EXPECT_EQ(unwritable.status(), 503);
  EXPECT_THAT(errorOf(unwritable), ::testing::StartsWith("minion package store is not writable: create "));
}

TEST(InstallErrors, ClassifiedByTheFirstSentinelInTheChain) {
  struct Case {
    core::Error err;
    int status;
    std::string code;
  };
  const core::Error plain("disk on fire");
  const std::vector<Case> cases = {
      {core::wrap("receive", core::Error::sentinelf(extract::ErrArchiveTooLarge, "x")), 413,
       "MINION_PACKAGE_TOO_LARGE"},
      {core::Error::sentinelf(extract::ErrArchiveDigestMismatch, "x"), 400, "MINION_DIGEST_MISMATCH"},
      {core::Error::sentinelf(minion::ErrDigestMismatch, "x"), 400, "MINION_DIGEST_MISMATCH"},
      {core::Error::sentinelf(minion::ErrSignatureMismatch, "x"), 400, "MINION_SIGNATURE_INVALID"},
      {core::Error::sentinelf(minion::ErrArchiveInvalid, "x"), 400, "MINION_ARCHIVE_INVALID"},
      {core::Error::sentinelf(minion::ErrManifestInvalid, "x"), 400, "MINION_MANIFEST_INVALID"},
      {core::Error::sentinelf(minion::ErrIDMismatch, "x"), 400, "MINION_PACKAGE_ID_MISMATCH"},
      {core::Error::sentinelf(minion::ErrVersionInstalled, "x"), 409, "MINION_DUPLICATE_PACKAGE"},
      {core::wrap("create", core::Error::sentinelf(minion::ErrSingleInstance, "x")), 409,
       "MINION_SINGLE_INSTANCE_CONFLICT"},
      {plain, 500, "MINION_INTERNAL_ERROR"},
  };
  for (const Case& c : cases) {
    const installFailure f = classifyInstallError(c.err);
    EXPECT_EQ(f.status, c.status) << c.err.message();
    EXPECT_EQ(f.code, c.code) << c.err.message();
  }
}

TEST(VerifyWithinMount, ResolvesLinksOnBothSides) {
  testutil::TempDir t("within");
  fs::create_directories(t / "root/in");
  fs::create_directories(t / "out");
  fs::create_directory_symlink(t / "root", t / "rootlink");
  // Lies under root by name but resolves to out, so a check on the unresolved path would accept
  // it.
  fs::create_directory_symlink(t / "out", t / "root/escape");
  // Shares the leading text "root" with the mount, so a plain string prefix test would wrongly
  // accept it; the comparison must respect path components.
  fs::create_directories(t / "root-sibling");
  EXPECT_TRUE(verifyWithinMount(t / "root/in", t / "root").ok());
  // The mount itself counts as being within the mount.
  EXPECT_TRUE(verifyWithinMount(t / "root", t / "root").ok());
  EXPECT_TRUE(verifyWithinMount(t / "rootlink/in", t / "root").ok());
  EXPECT_TRUE(verifyWithinMount(t / "root/in", t / "rootlink").ok());
  auto escaped = verifyWithinMount(t / "root/escape", t / "root");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message(), "minion package store resolves outside VESSTATE: " + t.path() + "/out");
  EXPECT_FALSE(verifyWithinMount(t / "root-sibling", t / "root").ok());
  // A path that does not exist cannot be resolved and is reported as an error of its own, not as
  // lying outside.
  auto missing = verifyWithinMount(t / "root/none", t / "root");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "resolve " + t.path() + "/root/none: no such file or directory");
}

// The deployments an install is judged against cannot be read: 500
// before the body is taken, nothing audited, nothing left.
TEST_F(Install, AFailedListingRefusesTheUploadBeforeItsBody) {
  const Package p = package("app");
  records->failListing(core::Error("read deployments: input/output error"));
  auto res = upload(p);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(codeOf(res), "MINION_INTERNAL_ERROR");
  EXPECT_EQ(errorOf(res), "read deployments: input/output error");
  expectNothingLeft(p.id);
  EXPECT_THAT(auditActions(), IsEmpty());
}

TEST_F(Install, StoreRefusalsAreClassifiedAuditedAndLeaveNothing) {
  const Package good = package("app");
  minion::testing::SigningKey stranger;
  auto entries = minion::testing::packageEntries("{ not json");
  const std::string badManifest = minion::testing::gzip(minion::testing::tarArchive(entries));
  std::string alwaysManifest = minion::testing::manifestJSON(good.id);
  const std::string autostart = R"("autostartDefault": false)";
  alwaysManifest.replace(alwaysManifest.find(autostart), autostart.size(), autostart + R"(, "restart": "always")");
  const std::string badRestart =
      minion::testing::gzip(minion::testing::tarArchive(minion::testing::packageEntries(alwaysManifest)));
  struct Case {
    std::string name;
    std::string body;
    std::function<void(core::http::Headers&)> edit;
    int status;
    std::string code, action, errorPrefix;
  };
  auto digestOf = [](const std::string& s) { return minion::testing::sha256Hex(s); };
  const std::vector<Case> cases = {
      {"digest of other bytes", good.archive, [&](auto& h) { h.set("X-Kelvarion-Package-Digest", digestOf("other")); },
       400, "MINION_DIGEST_MISMATCH", "minion.upload_failed", ""},
      {"digest not hex", good.archive, [](auto& h) { h.set("X-Kelvarion-Package-Digest", "xyz"); }, 500,
       "MINION_INTERNAL_ERROR", "minion.upload_failed", ""},
      {"untrusted signature", good.archive,
       [&](auto& h) { h.set("X-Kelvarion-Package-Signature", stranger.signDigest(good.digest)); }, 400,
       "MINION_SIGNATURE_INVALID", "minion.install_failed", "package signature does not match any trusted key: "},
      {"not gzip", "plain bytes",
       [&](auto& h) {
         h.set("X-Kelvarion-Package-Digest", digestOf("plain bytes"));
         h.set("X-Kelvarion-Package-Signature", key.signDigest(digestOf("plain bytes")));
       },
       400, "MINION_ARCHIVE_INVALID", "minion.install_failed", "package archive is invalid: "},
      {"manifest not JSON", badManifest,
       [&](auto& h) {
         h.set("X-Kelvarion-Package-Digest", digestOf(badManifest));
         h.set("X-Kelvarion-Package-Signature", key.signDigest(digestOf(badManifest)));
       },
       400, "MINION_MANIFEST_INVALID", "minion.install_failed", "package manifest is invalid: "},
      {"unknown restart policy", badRestart,
       [&](auto& h) {
         h.set("X-Kelvarion-Package-Digest", digestOf(badRestart));
         h.set("X-Kelvarion-Package-Signature", key.signDigest(digestOf(badRestart)));
       },
       400, "MINION_MANIFEST_INVALID", "minion.install_failed",
       R"(package manifest is invalid: unsupported runtime.restart "always" (want "no" or "on-failure"))"},
      {"other package id", good.archive, [](auto& h) { h.set("X-Kelvarion-Package-ID", "com.example.minion.other"); },
       400, "MINION_PACKAGE_ID_MISMATCH", "minion.install_failed", "package id does not match expected id: "},
  };
  for (const Case& c : cases) {
    auto h = uploadHeaders(good);
    c.edit(h);
    const std::string requested(h.get("X-Kelvarion-Package-ID"));
    auto res = upload(c.body, h);
    EXPECT_EQ(res.status(), c.status) << c.name << ": " << res.body();
    EXPECT_EQ(codeOf(res), c.code) << c.name;
    EXPECT_THAT(errorOf(res), ::testing::StartsWith(c.errorPrefix)) << c.name;
    auto recs = auditLog->Recent(1);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].Action, c.action) << c.name;
    EXPECT_EQ(recs[0].PackageID, requested) << c.name;
    EXPECT_EQ(recs[0].Detail, errorOf(res)) << c.name;
    EXPECT_EQ(recs[0].Actor, "ctl-1") << c.name;
    EXPECT_FALSE(recs[0].Successful) << c.name;
    expectNothingLeft(good.id);
    expectNothingLeft("com.example.minion.other");
  }
  EXPECT_EQ(auditLog->Recent(0).size(), cases.size());
  EXPECT_THAT(client->events(), IsEmpty());
}

TEST_F(Install, DuplicatesAndSingleInstanceConflicts) {
  const Package first = package("app");
  ASSERT_EQ(upload(first).status(), 201);
  ASSERT_EQ(upload(package("solo", kReadyMinion, "1.0.0", true)).status(), 201);
  const auto before = listTree(store.Root);
  auto dup = upload(first);
  EXPECT_EQ(dup.status(), 409);
  EXPECT_EQ(codeOf(dup), "MINION_DUPLICATE_PACKAGE");
  EXPECT_EQ(errorOf(dup),
            "package version is already installed: package com.example.minion.app@1.0.0 is already installed");
  auto second = upload(package("solo", kReadyMinion, "1.0.1", true));
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(codeOf(second), "MINION_SINGLE_INSTANCE_CONFLICT");
  EXPECT_EQ(listTree(store.Root), before);
}

TEST_F(Install, ExhaustedUIDPoolTakesTheInstalledVersionBack) {
  // Takes each UID of the pool, 20000 to 20999, with one saved record apiece: 1000 deployments
  // without any package files behind them.
  for (int uid = minion::kIsolationUIDFirst; uid <= minion::kIsolationUIDLast; ++uid) {
    minion::Deployment d;
    // The UID becomes 32 zero-padded hex digits, so each id is distinct; 20000 ends in 4e20.
    d.DeploymentID = fmt::format("dep-{:032x}", uid);
    d.PackageID = "com.example.minion.filler";
    d.Version = "1.0.0";
    d.UID = uid;
    ASSERT_TRUE(store.SaveDeployment(d).ok());
  }
  const Package p = package("app");
  auto res = upload(p);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(codeOf(res), "MINION_INTERNAL_ERROR");
  EXPECT_EQ(errorOf(res), "allocate isolation UID: no free UID in isolation pool [20000,20999]");
  // The UID is allocated after the version was put in place, so the failure has to remove it
  // again. expectNothingLeft does not fit here, because the filler records remain in the
  // deployments directory.
  EXPECT_THAT(listTree(store.PackagesDir() + "/" + p.id), IsEmpty());
  EXPECT_THAT(listTree(store.stagingDir()), IsEmpty());
  EXPECT_THAT(auditActions(), ElementsAre("minion.install_failed"));
}

TEST_F(Install, InstallsWithMetadataStartsAndTellsEveryone) {
  const Package p = package("app");
  const std::string id = registerUpload(p, true, R"({"b":1,"a":"x<y"})");
  auto h = uploadHeaders(p);
  h.set("X-Kelvarion-Upload-ID", id);
  h.set("X-Kelvarion-Package-Autostart", "false");  // the registration decides
  h.set("X-Kelvarion-Package-Digest", p.digest);
  auto res = upload(p.archive, h);
  ASSERT_EQ(res.status(), 201) << res.body();
  const auto v = json(res);
  const std::string depID(v.at("deployment_id").as_string());
  EXPECT_EQ(v.at("state"), "running");
  EXPECT_EQ(v.at("autostart"), true);
  EXPECT_EQ(v.at("uid"), 20000);
  EXPECT_EQ(core::json::encode(v.at("configuration")), R"({"a":"x\u003cy","b":1})");
  EXPECT_EQ(v.at("name"), "App");

  auto recs = auditLog->Recent(0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Action, "minion.installed");
  EXPECT_EQ(recs[0].Actor, "ctl-1");
  EXPECT_EQ(recs[0].DeployID, depID);
  EXPECT_EQ(recs[0].PackageID, p.id);
  EXPECT_TRUE(recs[0].Successful);

  auto events = client->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "install_complete");
  EXPECT_EQ(events[0].at("deployment_id"), core::json::Value(depID));
  EXPECT_EQ(events[0].at("payload").at("package_id"), core::json::Value(p.id));
  EXPECT_THAT(screen(), HasSubstr("APP           RUNNING"));
  EXPECT_THAT(listTree(store.stagingDir()), IsEmpty());
  EXPECT_THAT(control.actions(), ElementsAre("start " + depID));
}

TEST_F(Install, AutostartOnlyForTheExactHeaderAndAFailedStartStillInstalls) {
  const Package quiet = package("quiet");
  auto h = uploadHeaders(quiet);
  h.set("X-Kelvarion-Package-Autostart", "True");
  auto res = upload(quiet.archive, h);
  ASSERT_EQ(res.status(), 201) << res.body();
  EXPECT_EQ(json(res).at("autostart"), false);
  EXPECT_EQ(json(res).at("state"), "");
  EXPECT_EQ(json(res).at("configuration"), nullptr);
  EXPECT_TRUE(control.actions().empty());

  const Package broken = package("broken");
  control.failing("start", core::Error("minion exited before it was ready: exit status 3"));
  h = uploadHeaders(broken);
  h.set("X-Kelvarion-Package-Autostart", "true");
  auto failed = upload(broken.archive, h);
  ASSERT_EQ(failed.status(), 201) << failed.body();
  EXPECT_EQ(json(failed).at("state"), "error");
  EXPECT_THAT(auditActions(), ElementsAre("minion.installed", "minion.installed", "minion.start_failed"));
  EXPECT_FALSE(auditLog->Recent(1)[0].Successful);
  EXPECT_EQ(auditLog->Recent(1)[0].Detail, "minion exited before it was ready: exit status 3");
  EXPECT_EQ(call(&App::handleListDeployments, "GET", "/").status(), 200);
  EXPECT_EQ(json(call(&App::handleListDeployments, "GET", "/")).at("deployments").as_array().size(), 2u);
}

}  // namespace
}  // namespace veskarine::api::testing
