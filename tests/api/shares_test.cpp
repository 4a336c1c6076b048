// The signed Samba share endpoints through the App, on a real smb.conf in
// a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/app.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/fileio.hpp"
#include "internal/legacynas/shares.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

using core::http::MemoryRequest;
using core::http::MemoryResponse;

// Each test gets its own scratch directory, one paired controller named ctl-s and a fresh app.
// Requests go straight into the app's handler as in-memory objects, so no socket or server thread
// takes part.
struct SharesRoute : ::testing::Test {
  SharesRoute() {
    manager = std::move(*pairing::NewManager(tmp / "controllers"));
    auto offer = manager->InitPairing();
    // Pairing has to be complete before the first call(): the secret returned here is what
    // requests are signed with, and the id must be the same "ctl-s" that call() signs as and
    // audited() expects as actor.
    secret = *manager->ConfirmPairing(offer->Code, "ctl-s", "Lab");
    // Only the path is set, the file is not created, so every test starts without an smb.conf and
    // can tell whether a request wrote one.
    cfg.SmbConfPath = tmp / "smb.conf";
    // The trailing slash is deliberate input: the paths expected below contain "/storage/shares"
    // with a single slash, so joining must not double it.
    cfg.StorageRoot = tmp / "storage/";
    // The app is handed plain pointers to cfg, manager and audit, which stay owned by the fixture
    // and have to outlive it.
    app =
        std::make_unique<testing::TestApp>(testing::Lent{.cfg = &cfg, .pairing = manager.get(), .audit = audit.get()});
    handler = app->Handler();
  }

  MemoryResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      bool sign = true) {
    MemoryRequest req(method, target, body);
    // Signing comes last, once method, target and body are fixed, and is given the same body the
    // request carries. With sign false the request goes out without credentials.
    if (sign) testutil::signRequest(req, "ctl-s", secret, body);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  // Any read failure yields "<absent>", not just a missing file, so a directory at that path would
  // look the same.
  std::string conf() const {
    auto r = core::readFile(cfg.SmbConfPath);
    return r ? *r : "<absent>";
  }

  // action, detail and success of each record, in order.
  std::vector<std::string> audited() const {
    std::vector<std::string> out;
    // Passing 0 returns all the records these tests make, oldest first, which is why the expected
    // lists follow the order of the calls.
    for (const auto& r : audit->Recent(0)) {
      EXPECT_EQ(r.Actor, "ctl-s");
      out.push_back(fmt::format("{} {} {}", r.Action, r.Detail, r.Successful));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the handler and app go before the manager, config
  // and audit log they use, and the scratch directory goes last. Keep new members in line with
  // that.
  testutil::TempDir tmp{"shares-route"};
  std::unique_ptr<audit::Log> audit = audit::NewLog(500);
  config::Config cfg;
  std::unique_ptr<pairing::Manager> manager;
  std::string secret;
  std::unique_ptr<testing::TestApp> app;
  core::http::Handler handler;
};

TEST_F(SharesRoute, ListCreateDelete) {
  auto none = call("GET", "/api/v2/shares");
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(none.sentHeaders().get("Content-Type"), "application/json");
  // An empty list is encoded as null, not as [], and listing must not create the file.
  EXPECT_EQ(none.body(), "{\"shares\":null}\n");
  EXPECT_EQ(conf(), "<absent>");

  // The path asked for is not used; unknown keys are ignored.
  auto made = call("POST", "/api/v2/shares", R"({"name":"media","path":"/etc","read_only":true,"colour":"red"})");
  EXPECT_EQ(made.status(), 201);
  const std::string root = tmp.path() + "/storage/shares";
  EXPECT_EQ(made.body(), R"({"name":"media","path":")" + root +
                             R"(/media","read_only":true,"guest_ok":false})"
                             "\n");
  // The first share starts the file from the default configuration, followed by a blank line and
  // the share's block.
  EXPECT_EQ(conf(), std::string(legacynas::kDefaultSmbConf) + "\n" +
                        legacynas::buildShareBlock(root, {.Name = "media", .ReadOnly = true}));
  EXPECT_EQ(call("POST", "/api/v2/shares", R"({"name":"docs","guest_ok":true})").status(), 201);

  auto listed = call("GET", "/api/v2/shares");
  EXPECT_EQ(listed.status(), 200);
  EXPECT_EQ(listed.body(), R"({"shares":[{"name":"media","path":")" + root +
                               R"(/media","read_only":true,"guest_ok":false},{"name":"docs","path":")" + root +
                               R"(/docs","read_only":false,"guest_ok":true}]})"
                               "\n");

  for (int i = 0; i < 2; ++i) {  // deleting a share that is not defined succeeds
    auto del = call("DELETE", "/api/v2/shares/media");
    EXPECT_EQ(del.status(), 200);
    EXPECT_EQ(del.body(), "{\"ok\":true}\n");
  }
  // Deleting removes the share's section from smb.conf but keeps its directory, and so whatever
  // users stored there.
  EXPECT_TRUE(std::filesystem::is_directory(root + "/media"));
  EXPECT_EQ(call("DELETE", "/api/v2/shares/docs").status(), 200);
  EXPECT_EQ(call("GET", "/api/v2/shares").body(), "{\"shares\":null}\n");
  // With both shares deleted the file is byte for byte the default again, so the blank lines put
  // before the blocks went with them.
  EXPECT_EQ(conf(), std::string(legacynas::kDefaultSmbConf));

  // Every change is audited with the controller as actor; listings are not.
  EXPECT_EQ(audited(),
            (std::vector<std::string>{"share.created media true", "share.created docs true", "share.deleted media true",
                                      "share.deleted media true", "share.deleted docs true"}));
}

TEST_F(SharesRoute, RefusalsAnswer400AndLeaveTheFile) {
  const std::string nameRule =
      R"({"error":"share name must be 1-32 chars of letters, digits, - or _, and start with a letter/digit"})"
      "\n";
  // In a raw string the backslashes are literal: they are the JSON escapes of the quotes in the
  // response. The audit records further down hold the same message with plain quotes.
  const std::string reserved =
      R"({"error":"share name \"global\" (in any letter case) is reserved for Samba's server-wide section"})"
      "\n";
  const std::string invalidBody = "{\"error\":\"invalid JSON body\"}\n";
  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"POST", "/api/v2/shares", "not json", invalidBody},
      {"POST", "/api/v2/shares", "", invalidBody},
      {"POST", "/api/v2/shares", R"({"name":7})", invalidBody},
      {"POST", "/api/v2/shares", R"({"name":"m","read_only":"yes"})", invalidBody},
      {"POST", "/api/v2/shares", R"(["m"])", invalidBody},
      {"POST", "/api/v2/shares", R"({})", nameRule},
      {"POST", "/api/v2/shares", R"({"name":"../etc"})", nameRule},
      {"POST", "/api/v2/shares", R"({"name":"GLOBAL"})", reserved},
      {"DELETE", "/api/v2/shares/a%2Fb", "", nameRule},
      {"DELETE", "/api/v2/shares/.hidden", "", nameRule},
      {"DELETE", "/api/v2/shares/Global", "", reserved},
  };
  // The cases share one fixture, so their audit records pile up in table order and are compared
  // together after the loop.
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status(), 400) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(res.body(), c.want) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(conf(), "<absent>");
  // Not even the storage root was made, which shows that the name is checked before any directory
  // is created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "storage"));
  // Refused changes are audited with the name and the reason; a body that
  // names no share is not.
  const std::string rule =
      "share name must be 1-32 chars of letters, digits, - or _, and start with a letter/digit false";
  // Of the eleven cases the first five fail to parse and leave no record, which leaves six. The
  // detail is the name, a colon and the reason, so the missing name of {} gives a detail starting
  // with ":". The %2F arrives decoded as a/b, yet still as one path segment, or the delete route
  // would not have matched.
  EXPECT_EQ(audited(), (std::vector<std::string>{
                           "share.create_failed : " + rule,
                           "share.create_failed ../etc: " + rule,
                           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one text on two lines
                           "share.create_failed GLOBAL: share name \"global\" (in any letter case) is reserved "
                           "for Samba's server-wide section false",
                           "share.delete_failed a/b: " + rule,
                           "share.delete_failed .hidden: " + rule,
                           "share.delete_failed Global: share name \"global\" (in any letter case) is reserved "
                           "for Samba's server-wide section false",
                       }));

  // A file system error is the caller's 400 too.
  std::filesystem::create_directories(tmp / "storage");
  { std::ofstream(tmp / "storage/shares") << "a file"; }
  // A regular file now sits where the shares directory belongs, so a valid name gets past the
  // checks and fails at mkdir.
  auto res = call("POST", "/api/v2/shares", R"({"name":"m"})");
  EXPECT_EQ(res.status(), 400);
  EXPECT_TRUE(res.body().starts_with(R"({"error":"create share directory: mkdir )")) << res.body();
}

TEST_F(SharesRoute, AnUnreadableFileFailsTheListingWith500) {
  // A directory at the path of smb.conf makes reading fail with an error other than "not found",
  // and unlike removed permissions it does so for root as well.
  std::filesystem::create_directories(cfg.SmbConfPath);
  auto res = call("GET", "/api/v2/shares");
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), R"({"error":"read smb.conf: read )" + cfg.SmbConfPath +
                            R"(: is a directory"})"
                            "\n");
  // The same read error is a 400 here, since changes report all their failures that way, while the
  // listing answers 500.
  auto del = call("DELETE", "/api/v2/shares/m");
  EXPECT_EQ(del.status(), 400);
  EXPECT_EQ(del.body(), R"({"error":"read smb.conf: read )" + cfg.SmbConfPath +
                            R"(: is a directory"})"
                            "\n");
}

TEST_F(SharesRoute, SignedAndRunOffTheIOThread) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v2/shares"}, {"POST", "/api/v2/shares"}, {"DELETE", "/api/v2/shares/media"}}) {
    // The body would be a valid share for the POST, so only the missing signature can be the
    // reason for the refusal. The answer is plain text, not the JSON error object of the other
    // refusals.
    auto res = call(method, target, R"({"name":"media"})", false);
    EXPECT_EQ(res.status(), 401) << method;
    EXPECT_EQ(res.body(), "authentication required\n");
    MemoryRequest req(method, target);
    // These endpoints work on files, which may block, so they must not be reported as
    // compute-only, even for a request without a body.
    EXPECT_FALSE(app->ComputeOnly(req)) << method;
  }
  // The unsigned POST was turned away before the share code could write anything.
  EXPECT_EQ(conf(), "<absent>");
}

}  // namespace
}  // namespace veskarine::api
