// The panel token route and the panel's file server, through the route
// table, against a real package store holding installed packages.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/app.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/json.hpp"
#include "internal/minion/install.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/minion/testpackage.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

namespace fs = std::filesystem;
using core::http::MemoryRequest;
using core::http::MemoryResponse;
using minion::testing::TarEntry;
using ::testing::MatchesRegex;

// Compared verbatim with the served header, so a change to the policy has to be made here too.
// Scripts are limited to the panel's own origin and may not be inline, while inline styles are
// allowed.
constexpr const char* kCSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
const std::string kIndex = "<!DOCTYPE html><title>panel</title><script src=\"app.js\"></script>\n";
const std::string kStyle = "body { color: #123; }\n";
// One hundred bytes in which byte n is the digit n % 10, so a slice shows where it was cut: bytes
// 95-99 read "56789".
const std::string kHundred = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}();
// The modification time expected of the packaged files, Unix time 1700000000. HTTP dates carry
// whole seconds, so the conditional tests step just one second away from it.
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

using extract::testing::memoryReader;

// Sets up one paired controller ("ctl"), an App over a real store, and two deployments of the same
// package id: dep, whose package has a panel, and bare, whose package has none. Requests go
// through the App's routed handler. The token route needs a signed request, while the panel's file
// routes take an unsigned one and rely on the token in the URL. Members are destroyed in reverse
// order of declaration, so the handler and the App go before the objects they borrow.
struct PanelFixture : ::testing::Test {
  PanelFixture() {
    // These files lie in the scratch directory but outside the store's "minions" directory. Links
    // in the package aim at them, so their text in a response would show that a link had been
    // followed out of the package.
    std::ofstream(tmp / "secret.txt") << "root's secret\n";
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside/secret.txt") << "root's other secret\n";

    EXPECT_TRUE(store.EnsureLayout().ok());
    manager = std::move(*pairing::NewManager(tmp / "controllers"));
    // Pairing has to be finished before a token is issued, because tokens are issued to a
    // controller the manager knows. The secret it returns is what signedPost signs with.
    auto o = manager->InitPairing();
    secret = *manager->ConfirmPairing(o->Code, "ctl", "lab");

    // The App gets raw pointers to the config, pairing manager, audit log and hub and does not own
    // them, so they have to exist before it and outlive it.
    app = std::make_unique<testing::TestApp>(
        testing::Lent{.cfg = &cfg,
                      .pairing = manager.get(),
                      .audit = auditLog.get(),
                      .hub = hub.get(),
                      .minions = MinionServices{.store = store, .records = records, .control = control}});
    handler = app->Handler();

    std::vector<TarEntry> entries = minion::testing::packageEntries(minion::testing::manifestJSON(kPkg, "1.0.0"));
    // Type flag '5' marks a directory and '2' a symbolic link, with the link's target as the last
    // argument that names a path. README has no extension to derive a type from, a..b.css has ".."
    // inside an ordinary name, and sub/ is a directory without an index.html.
    std::vector<TarEntry> panel = {
        {"panel/", "", 0755, '5'},
        {"panel/index.html", kIndex},
        {"panel/style.css", kStyle},
        {"panel/app.js", "document.body.dataset.ready = 'yes';\n"},
        {"panel/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"panel/data.json", "{}"},
        {"panel/README", "plain bytes"},
        {"panel/notes.txt", "notes"},
        {"panel/a..b.css", kStyle},
        {"panel/hundred.bin", kHundred},
        {"panel/sub/", "", 0755, '5'},
        {"panel/sub/page.html", "<p>sub</p>"},
        // Links that stay inside the package keep working...
        {"panel/alias.css", "style.css", 0777, '2'},
        {"panel/manifest-link.json", "../manifest.json", 0777, '2'},
        // ...links that lead out of it do not.
        {"panel/absolute-link.txt", tmp / "secret.txt", 0777, '2'},
        // The store refuses a relative link whose target climbs out of
        // the package as written; one that climbs out only once another
        // link ("deep" is the panel directory itself) is followed gets in.
        {"panel/deep", ".", 0777, '2'},
        {"panel/escape-link.txt", "deep/deep/deep/deep/../../../../../secret.txt", 0777, '2'},
        {"panel/outside", tmp / "outside", 0777, '2'},
        {"panel/etc", "/etc", 0777, '2'},
    };
    entries.insert(entries.end(), panel.begin(), panel.end());
    dep = deploy(entries);
    // Another version gives this package its own directory in the store, so it can stand beside
    // 1.0.0 under the same id.
    bare = deploy(minion::testing::packageEntries(minion::testing::manifestJSON(kPkg, "2.0.0")));
  }

  // Installs a package of these entries and records a deployment of it.
  minion::Deployment deploy(const std::vector<TarEntry>& entries) {
    const std::string archive = minion::testing::gzip(minion::testing::tarArchive(entries));
    // The digest covers the compressed bytes. The same value is used to receive the archive, to
    // sign it and to install it, so the entries can't be changed after this point.
    const std::string digest = minion::testing::sha256Hex(archive);
    auto staged = store.ReceivePackage(memoryReader(archive), static_cast<std::int64_t>(archive.size()), digest);
    EXPECT_TRUE(staged.ok()) << staged.error().message();
    // The signature is made with the fixture's key, whose public half the store was constructed
    // with.
    auto installed = store.VerifyAndInstallPackage(staged->path, digest, kPkg, key.signDigest(digest), {});
    EXPECT_TRUE(installed.ok()) << installed.error().message();
    auto d = store.CreateDeployment(installed->manifest, installed->digest, false, {},
                                    [](const std::vector<minion::Deployment>& current) -> core::Result<int> {
                                      // The uid is derived from the number of deployments passed
                                      // in: none gives 61000, one gives 61001. That keeps uids
                                      // distinct as long as no test removes a deployment.
                                      return 61000 + static_cast<int>(current.size());
                                    });
    EXPECT_TRUE(d.ok()) << d.error().message();
    return *d;
  }

  // Asks the manager directly instead of the token route. The id need not belong to a deployment,
  // which lets a test hold a valid token for "dep-1" and get past the token check to the
  // deployment lookup.
  std::string token(const std::string& deploymentID) {
    auto t = manager->IssuePanelToken("ctl", deploymentID);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  std::string panelURL(const minion::Deployment& d, const std::string& path) {
    // The path is appended unescaped, and an empty one leaves the URL ending in "/", which asks
    // for the panel's index.
    return fmt::format("/api/v2/minions/deployments/{}/panel/{}/{}", d.DeploymentID, token(d.DeploymentID), path);
  }

  // Sends the request unsigned, with just the headers given, through the complete route table.
  MemoryResponse serve(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    MemoryRequest req(method, target);
    for (const auto& [k, v] : headers) req.mutableHeaders().set(k, v);
    MemoryResponse res;
    handler(res, req);
    return res;
  }
  MemoryResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return serve("GET", panelURL(dep, path), headers);
  }

  // Signs as the controller paired in the constructor, which the token route requires.
  MemoryResponse signedPost(const std::string& path) {
    MemoryRequest req("POST", path);
    testutil::signRequest(req, "ctl", secret);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  static constexpr const char* kPkg = "com.example.minion.panel";
  testutil::TempDir tmp{"panel-test"};
  minion::testing::SigningKey key;
  // Initialised from tmp and key, so both must stay declared above it.
  minion::Store store{tmp / "minions", minion::DefaultPolicy(), {key.publicKey()}};
  config::Config cfg;
  std::unique_ptr<pairing::Manager> manager;
  std::string secret;
  std::unique_ptr<audit::Log> auditLog = audit::NewLog(100);
  std::unique_ptr<Hub> hub = NewHub();
  StoreRecords records{store};
  testing::FakeControl control;
  std::unique_ptr<testing::TestApp> app;
  core::http::Handler handler;
  minion::Deployment dep, bare;
};

// A token is tied to one deployment: the one issued for dep verifies for dep and fails for bare,
// although both belong to the same package id and controller.
TEST_F(PanelFixture, TokenRouteIssuesATokenForAKnownDeployment) {
  auto res = signedPost("/api/v2/minions/deployments/" + dep.DeploymentID + "/panel-token");
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
  auto v = core::json::parse(res.body());
  ASSERT_TRUE(v.ok()) << res.body();
  ASSERT_EQ(v->as_object().size(), 1u) << res.body();
  const std::string t(v->at("token").as_string());
  EXPECT_TRUE(manager->VerifyPanelToken(dep.DeploymentID, t));
  EXPECT_FALSE(manager->VerifyPanelToken(bare.DeploymentID, t));

  // The id has the form of a deployment id but names none, so a correctly signed request still
  // gets 404.
  res = signedPost("/api/v2/minions/deployments/dep-00000000000000000000000000000000/panel-token");
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "{\"error\":\"unknown deployment\"}\n");

  EXPECT_EQ(serve("POST", "/api/v2/minions/deployments/" + dep.DeploymentID + "/panel-token").status(), 401);

  // The controller named by the request must be one the manager knows.
  MemoryRequest req("POST", "/x");
  req.mutableHeaders().set("X-Veskarine-Controller", "ghost");
  req.setPathValue("id", dep.DeploymentID);
  MemoryResponse ghost;
  // Calling the handler directly skips the signature check, so the handler itself has to deal with
  // a controller name that was never paired.
  app->handlePanelToken(ghost, req);
  EXPECT_EQ(ghost.status(), 500);
  EXPECT_EQ(ghost.body(), "{\"error\":\"unknown controller\"}\n");

  // Neither issuing a token nor refusing one leaves an audit record.
  EXPECT_TRUE(auditLog->Recent(100).empty());
}

// The type follows the requested name's extension, with application/octet-stream for a name that
// has none. A directory gets 404 with or without the trailing slash, not a listing. The file
// a..b.css is in the package and is still refused with 400, since ".." is rejected even within a
// longer name.
TEST_F(PanelFixture, ServesPanelFilesWithTheirTypes) {
  struct Case {
    std::string path;
    int status;
    std::string type;  // "" for the plain-text failures
    std::string body;
  } cases[] = {
      {"", 200, "text/html; charset=utf-8", kIndex},
      {"style.css", 200, "text/css; charset=utf-8", kStyle},
      {"app.js", 200, "text/javascript; charset=utf-8", "document.body.dataset.ready = 'yes';\n"},
      {"icon.svg", 200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"data.json", 200, "application/json", "{}"},
      {"README", 200, "application/octet-stream", "plain bytes"},
      {"sub/page.html", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"alias.css", 200, "text/css; charset=utf-8", kStyle},
      {"a..b.css", 400, "", "invalid path\n"},
      {"sub", 404, "", "not found\n"},
      {"sub/", 404, "", "not found\n"},
      {"missing.css", 404, "", "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
    const auto& h = res.sentHeaders();
    // Failures are plain text and are checked for their type alone; the policy, date and length
    // headers are compared for served files.
    if (c.status == 200) {
      EXPECT_EQ(h.get("Content-Type"), c.type);
      EXPECT_EQ(h.get("Content-Security-Policy"), kCSP);
      EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(h.get("Last-Modified"), kLastModified);
      EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(h.get("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(auditLog->Recent(100).empty());
}

TEST_F(PanelFixture, TypesFromTheSystemTableExtendTheBuiltInOnes) {
  // The .txt type is expected from the system table, so the result depends on the machine and the
  // test is skipped where the table is absent.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types on this machine";
  auto res = get("notes.txt");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PanelFixture, LinksOutOfThePackageAreNotFollowed) {
  // Inside the package, though outside the panel directory: served.
  auto res = get("manifest-link.json");
  EXPECT_EQ(res.status(), 200);
  EXPECT_THAT(res.body(), ::testing::HasSubstr("com.example.minion.panel"));

  // These cover an absolute link, a relative one that climbs out through another link, and two
  // links to directories with the file named below them. The answer equals that for a file that
  // doesn't exist, so it doesn't reveal that a target is there.
  for (const char* path : {"absolute-link.txt", "escape-link.txt", "outside/secret.txt", "etc/passwd"}) {
    SCOPED_TRACE(path);
    res = get(path);
    EXPECT_EQ(res.status(), 404);
    EXPECT_EQ(res.body(), "not found\n");
  }
  // The panel directory itself may be a link that stays in the package.
  std::vector<TarEntry> entries = minion::testing::packageEntries(minion::testing::manifestJSON(kPkg, "3.0.0"));
  entries.push_back({"web/", "", 0755, '5'});
  entries.push_back({"web/index.html", kIndex});
  entries.push_back({"panel", "web", 0777, '2'});
  const minion::Deployment linked = deploy(entries);
  // get() is bound to dep, so the URL for this third deployment is built by hand.
  res = serve("GET", panelURL(linked, ""));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), kIndex);

  // The links really lead to readable files: only the check stops them.
  const std::string panelDir = store.PackageDir(kPkg, "1.0.0") + "/panel";
  // Read as text, the four "deep" steps cancel four of the five "..", and the last one only leaves
  // the panel directory, so the target seems to be secret.txt in the package root. On disk "deep"
  // is the panel directory itself, so all five ".." climb from there and end in the scratch
  // directory.
  EXPECT_EQ(testutil::readFileText(panelDir + "/escape-link.txt"), "root's secret\n");
  EXPECT_EQ(testutil::readFileText(panelDir + "/absolute-link.txt"), "root's secret\n");
  EXPECT_EQ(testutil::readFileText(panelDir + "/outside/secret.txt"), "root's other secret\n");
}

TEST_F(PanelFixture, TokenDeploymentAndPackageChecks) {
  // A valid token, but for bare: used with dep's id it has to fail just like a string that is no
  // token at all.
  const std::string other = token(bare.DeploymentID);
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"token of another deployment", fmt::format("/api/v2/minions/deployments/{}/panel/{}/", dep.DeploymentID, other),
       401, "panel access token missing or invalid\n"},
      {"not a token", fmt::format("/api/v2/minions/deployments/{}/panel/x/", dep.DeploymentID), 401,
       "panel access token missing or invalid\n"},
      {"no such deployment", fmt::format("/api/v2/minions/deployments/dep-1/panel/{}/", token("dep-1")), 404,
       "unknown deployment\n"},
      {"package without a panel", panelURL(bare, ""), 404, "not found\n"},
      {"package without a panel, a file", panelURL(bare, "manifest.json"), 404, "not found\n"},
  };
  // A bad token gives 401, while a valid one for an unknown deployment gets as far as 404. The
  // manifest.json of the bare package exists, yet it lies outside the panel directory and is not
  // found.
  for (const Case& c : cases) {
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.status(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
  }

  // Damages the installed package behind the store's back. The deployment and its token are still
  // good, so the failure is a 500 and not a 404. It comes last because dep can't be served
  // afterwards.
  fs::remove(store.PackageDir(kPkg, "1.0.0") + "/manifest.json");
  auto res = get("style.css");
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "package unavailable\n");
}

// The redirect target is relative, so the browser keeps the deployment and token part of the URL.
// The query string is carried over, and without one no "?" is added.
TEST_F(PanelFixture, IndexHtmlRedirectsToItsDirectory) {
  auto res = serve("GET", panelURL(dep, "index.html") + "?x=1");
  EXPECT_EQ(res.status(), 301);
  EXPECT_EQ(res.sentHeaders().get("Location"), "./?x=1");
  EXPECT_EQ(res.body(), "");
  res = get("index.html");
  EXPECT_EQ(res.sentHeaders().get("Location"), "./");
  EXPECT_EQ(res.sentHeaders().get("Content-Security-Policy"), kCSP);
}

// A date equal to or later than the file's gives 304, and one a second earlier gives the file. An
// unreadable date is ignored. If-None-Match takes precedence over the date even when its tag
// doesn't match, and since no tag matches a panel file, If-Match with a tag fails with 412 while
// "*" succeeds.
TEST_F(PanelFixture, ConditionalRequests) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"If-Modified-Since the file's time", {{"If-Modified-Since", kLastModified}}, 304},
      {"If-Modified-Since later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"If-Modified-Since in RFC 850 form", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"If-Modified-Since in asctime form", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"If-Modified-Since a second earlier", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"If-Modified-Since not a date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-None-Match any", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match a tag, date ignored", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}}, 200},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412},
      {"If-Unmodified-Since the file's time", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"If-Match a tag", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match any", {{"If-Match", "*"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get("style.css", c.headers);
    EXPECT_EQ(res.status(), c.status);
    const auto& h = res.sentHeaders();
    // Checked before branching on the status, so the 304 and 412 answers must carry these headers
    // as well.
    EXPECT_EQ(h.get("Content-Security-Policy"), kCSP);
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    if (c.status == 304) {
      EXPECT_EQ(res.body(), "");
      EXPECT_FALSE(h.has("Content-Type"));
      EXPECT_EQ(h.get("Last-Modified"), kLastModified);
    } else if (c.status == 200) {
      EXPECT_EQ(res.body(), kStyle);
    }
  }
}

// n one-byte ranges, "0-0,2-2,4-4,...".
std::string oneByteRanges(int n, int step = 2) {
  // With step 2 there is a gap between neighbours, so the ranges neither touch nor overlap: 17 of
  // them end at 32-32, well inside the 100 bytes. Step 0 repeats 0-0.
  std::string s = "bytes=";
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}-{}", i == 0 ? "" : ",", i * step, i * step);
  return s;
}

// A suffix counts from the end (-5 is 95-99) and ends past the file are cut to 99. Ranges starting
// past the end are dropped, and if one is left the answer is a plain single range. An overlap by
// one byte, as in 50-59,0-50, voids the request, but touching ranges do not. The largest 64-bit
// signed number is still accepted as an end; one more is malformed.
TEST_F(PanelFixture, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;  // of a single range or the whole file
    int parts = 0;     // of a multipart answer instead
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", "0123456789"},
      {"bytes=95-", 206, "bytes 95-99/100", "56789"},
      {"bytes=-5", 206, "bytes 95-99/100", "56789"},
      {"bytes=-500", 206, "bytes 0-99/100", kHundred},
      {"bytes=98-200", 206, "bytes 98-99/100", "89"},
      {"bytes= 3-4 , ", 206, "bytes 3-4/100", "34"},
      {"bytes=100-,3-4", 206, "bytes 3-4/100", "34"},
      // Ranges that overlap, or more than 16 of them, are not honoured:
      // the whole file, never an answer larger than it asks for.
      {"bytes=0-99,0-99", 200, "", kHundred},
      {"bytes=0-0,0-0", 200, "", kHundred},
      {"bytes=0-5,3-9", 200, "", kHundred},
      {"bytes=50-59,0-50", 200, "", kHundred},
      {"bytes=-5,90-", 200, "", kHundred},
      {"bytes=200-,0-0,0-0", 200, "", kHundred},
      {oneByteRanges(17), 200, "", kHundred},
      {oneByteRanges(16000, 0), 200, "", kHundred},
      {"bytes=" + std::string(16, ',') + "0-0,2-2", 206, "", "", 2},  // empty elements count for nothing
      {oneByteRanges(16), 206, "", "", 16},
      {"bytes=10-19,0-9", 206, "", "", 2},  // touching, out of order
      {"bytes=0-0,200-,2-2", 206, "", "", 2},
      {"bytes=0-9223372036854775807", 206, "bytes 0-99/100", kHundred},
      {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=0-9223372036854775808", 416, "", "invalid range\n"},
      {"bytes=5-1", 416, "", "invalid range\n"},
      {"bytes=x-", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    // One of the cases is about 64,000 characters long, so the trace shows just its start.
    SCOPED_TRACE(c.range.substr(0, 100));
    auto res = get("hundred.bin", {{"Range", c.range}});
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.sentHeaders().get("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(res.sentHeaders().get("Content-Length"), std::to_string(res.body().size()));
    }
    if (c.parts > 0) {
      EXPECT_THAT(std::string(res.sentHeaders().get("Content-Type")), ::testing::StartsWith("multipart/byteranges"));
      int parts = 0;
      // Counts parts by their Content-Range line. The leading line break ties the match to the
      // start of a header line, and at + 1 moves past the match just counted.
      for (auto at = res.body().find("\r\nContent-Range: bytes "); at != std::string::npos;
           at = res.body().find("\r\nContent-Range: bytes ", at + 1)) {
        ++parts;
      }
      EXPECT_EQ(parts, c.parts);
      continue;
    }
    EXPECT_EQ(res.body(), c.body);
    if (c.status != 416) {
      EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/octet-stream");
    }
  }

  // A range applies only to the version named in If-Range.
  auto res = get("hundred.bin", {{"Range", "bytes=0-1"}, {"If-Range", kLastModified}});
  EXPECT_EQ(res.status(), 206);
  res = get("hundred.bin", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), kHundred);
}

TEST_F(PanelFixture, MultipleRangesAnswerMultipartByteranges) {
  auto res = get("style.css", {{"Range", "bytes=0-3,-2"}});
  ASSERT_EQ(res.status(), 206);
  const std::string type(res.sentHeaders().get("Content-Type"));
  ASSERT_THAT(type, MatchesRegex("multipart/byteranges; boundary=[0-9a-f]{60}"));
  // The boundary can't be known in advance, so it is taken from the response. The match above
  // guarantees that the first '=' is the one before it.
  const std::string b = type.substr(type.find('=') + 1);
  const std::string size = std::to_string(kStyle.size());
  // The file has 22 bytes, so "0-3" is "body" and "-2" becomes 20-21, the closing brace and the
  // newline. Each part repeats the file's own type, and the last boundary ends in two more dashes.
  const std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-3/" + size + "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
      kStyle.substr(0, 4) + "\r\n--" + b + "\r\nContent-Range: bytes " + std::to_string(kStyle.size() - 2) + "-" +
      std::to_string(kStyle.size() - 1) + "/" + size + "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
      kStyle.substr(kStyle.size() - 2) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(res.body(), want);
  EXPECT_EQ(res.sentHeaders().get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(res.sentHeaders().get("Content-Security-Policy"), kCSP);

  // HEAD announces the same length and sends nothing.
  res = serve("HEAD", panelURL(dep, "style.css"), {{"Range", "bytes=0-3,-2"}});
  EXPECT_EQ(res.status(), 206);
  EXPECT_EQ(res.body(), "");
  // The lengths agree even if this answer has a different boundary, because a boundary is always
  // 60 characters long.
  EXPECT_EQ(res.sentHeaders().get("Content-Length"), std::to_string(want.size()));
}

TEST_F(PanelFixture, HeadAnswersLikeGetWithoutBody) {
  auto head = serve("HEAD", panelURL(dep, "hundred.bin"));
  auto full = get("hundred.bin");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(full.body(), kHundred);
  for (const char* h : {"Content-Type", "Content-Length", "Last-Modified", "Content-Security-Policy",
                        "X-Content-Type-Options", "Accept-Ranges"}) {
    EXPECT_EQ(head.sentHeaders().get(h), full.sentHeaders().get(h)) << h;
  }
  // The loop would also pass if both answers lacked a header, so the length is pinned to its real
  // value here.
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), "100");

  auto ranged = serve("HEAD", panelURL(dep, "hundred.bin"), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(ranged.status(), 206);
  EXPECT_EQ(ranged.body(), "");
  EXPECT_EQ(ranged.sentHeaders().get("Content-Range"), "bytes 10-19/100");
  // Both ends of a range are included: 19 - 10 + 1 = 10 bytes.
  EXPECT_EQ(ranged.sentHeaders().get("Content-Length"), "10");
}

}  // namespace
}  // namespace veskarine::api
