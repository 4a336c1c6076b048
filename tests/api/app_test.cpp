/*
 * Drives the node's HTTP handler, its JSON routines and its WebSocket hub in memory, with no
 * socket opened. AppFixture builds a real identity, pairing manager and console in a temporary
 * directory and lends them to a TestApp; requests then pass through its handler, and pairing reads
 * the code back from the file that stands in for the terminal. The status test builds the same
 * parts on a clock moved by hand. The hub tests wrap scripted connections in safeConn and register
 * them with a Hub, so that each one decides when and how its writes end.
 */
#include "internal/api/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/api/httputil.hpp"
#include "internal/console/console.hpp"
#include "internal/core/log.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/pairing/testutil.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

namespace fs = std::filesystem;
using core::http::MemoryRequest;
using core::http::MemoryResponse;

// Compared with the response header as one string, so the order and the spacing count: a header
// added to the server's list must be added here at the same place.
const char* kAllowHeaders =
    "Content-Type, X-Veskarine-Controller, X-Veskarine-Timestamp, X-Veskarine-Nonce, "
    "X-Veskarine-Signature, X-Kelvarion-Package-ID, X-Kelvarion-Package-Digest, "
    "X-Kelvarion-Package-Signature, X-Kelvarion-Package-Autostart, X-Kelvarion-Upload-ID";

// Owns everything the app works with. The app gets only plain pointers, so whatever is lent must
// outlive it, and a test may change a lent object after the app was built.
struct AppFixture : ::testing::Test {
  AppFixture() {
    // One web origin and one with a custom scheme; the CORS tests rely on these exact spellings.
    cfg.AllowedOrigins = {"http://127.0.0.1:8123", "app://kelvarion-dm"};
    // Point the kernel files at an empty tree: every reader falls back.
    fs::create_directories(root / "proc" / "sys" / "kernel");
    fs::create_directories(root / "sys");
    paths.proc = (root / "proc").string();
    paths.sys = (root / "sys").string();
    paths.tty1 = (root / "tty1").string();
    paths.ttyS0 = (root / "ttyS0").string();
    // The console draws only to a terminal that already exists, so tty1 is created empty; ttyS0
    // never is. Without this file nothing would be drawn and no pairing code could be read.
    std::ofstream(paths.tty1).flush();

    id = std::make_unique<identity::Identity>(*identity::LoadOrCreate((root / "agent").string()));
    manager = std::move(*pairing::NewManager((root / "controllers").string()));
    console = console::New(paths);
    // No store is lent, which is why the minion routes answer 503 in this fixture.
    app = std::make_unique<testing::TestApp>(testing::Lent{.cfg = &cfg,
                                                           .identity = id.get(),
                                                           .pairing = manager.get(),
                                                           .audit = auditLog.get(),
                                                           .console = console.get(),
                                                           .hub = hub.get(),
                                                           .version = "1.337",
                                                           .paths = paths});
    handler = app->Handler();
  }
  ~AppFixture() override {
    // The app holds a pointer to the console, so it has to go first.
    app.reset();
    console.reset();
  }

  // Runs one request through the whole handler on the calling thread, so the response is complete
  // when this returns.
  MemoryResponse serve(const std::string& method, const std::string& target, const std::string& origin = "",
                       const std::string& body = "") {
    MemoryRequest req(method, target, body);
    // An empty origin means that no Origin header is sent at all, not an empty one.
    if (!origin.empty()) req.mutableHeaders().set("Origin", origin);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  // Pairs a controller through the endpoints; returns its secret.
  std::string pair(const std::string& controller) {
    EXPECT_EQ(serve("POST", "/api/v2/pairing/init").status(), 200);
    // Drawing is not finished when init answers, so the screen is read only after the wait. If
    // nothing is drawn in five seconds the code stays empty and the status check on the confirm
    // below reports it.
    std::string code = console->WaitDrawn(std::chrono::seconds(5)) ? screenCode() : "";
    auto res = serve("POST", "/api/v2/pairing/confirm", "",
                     fmt::format(R"({{"code":"{}","controller_id":"{}","label":"Lab <1>"}})", code, controller));
    EXPECT_EQ(res.status(), 200) << res.body();
    auto v = core::json::parse(res.body());
    return v ? std::string(v->at("shared_secret").as_string()) : "";
  }
  // The pairing code as the console shows it: the only place it appears.
  std::string screenCode() {
    // The file holds the latest screen only, so a code found here belongs to the offer now shown.
    std::string all = testutil::readFileText(paths.tty1);
    auto p = all.find("Pairing code  ");
    // The label with its two spaces is 14 characters long, so p + 14 is the code's first digit:
    // "Pairing code  135790  (expires" gives "135790".
    return p == std::string::npos ? "" : all.substr(p + 14, 6);
  }
  // Signs the finished request with the controller's secret and sends it through the full handler,
  // so the signature check is part of what each caller tests.
  MemoryResponse signedGet(const std::string& controller, const std::string& secret, const std::string& path) {
    MemoryRequest req("GET", path);
    testutil::signRequest(req, controller, secret);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  // The app keeps the address of this object: SignedRoutesRefuseUnsignedRequests sets SmbConfPath
  // long after construction and the handler sees it.
  config::Config cfg;
  // Must stay above root, since members are initialised in the order they are declared and root is
  // taken from this directory.
  testutil::TempDir tmp{"app-test"};
  const fs::path root = tmp.fsPath();
  std::unique_ptr<identity::Identity> id;
  std::unique_ptr<pairing::Manager> manager;
  std::unique_ptr<audit::Log> auditLog = audit::NewLog(100);
  std::unique_ptr<console::Console> console;
  std::unique_ptr<Hub> hub = NewHub();
  core::HostPaths paths;
  // Declared after everything lent to it, because members are destroyed in reverse order and the
  // app must not outlive what it points to.
  std::unique_ptr<testing::TestApp> app;
  core::http::Handler handler;
};

TEST_F(AppFixture, OptionsAnsweredWithCorsForAcceptedOrigins) {
  // No such route exists: a preflight is answered for whatever path it names, before any route is
  // looked up.
  auto res = serve("OPTIONS", "/anything/at/all", "app://kelvarion-dm");
  EXPECT_EQ(res.status(), 204);
  EXPECT_EQ(res.body(), "");
  const auto& h = res.sentHeaders();
  EXPECT_EQ(h.get("Access-Control-Allow-Origin"), "app://kelvarion-dm");
  EXPECT_EQ(h.get("Vary"), "Origin");
  EXPECT_EQ(h.get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(h.get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(h.get("Access-Control-Allow-Headers"), kAllowHeaders);

  // Origins are compared exactly: a missing one, a trailing slash or other letter case gets no
  // CORS header. The answer is still 204, and it is the browser that stops the page when the
  // header is missing.
  for (const char* origin : {"", "app://kelvarion-dm/", "APP://KELVARION-DM", "http://evil"}) {
    auto r = serve("OPTIONS", "/api/v2/system/info", origin);
    EXPECT_EQ(r.status(), 204) << origin;
    EXPECT_FALSE(r.sentHeaders().has("Access-Control-Allow-Origin")) << origin;
  }
}

// The origin decides only about the header, not about the answer: a foreign origin gets the same
// 404 as an accepted one.
TEST_F(AppFixture, UnacceptedOriginIsServedWithoutCors) {
  auto res = serve("GET", "/api/v2/nothing", "http://evil.example");
  EXPECT_EQ(res.status(), 404);
  EXPECT_FALSE(res.sentHeaders().has("Access-Control-Allow-Origin"));
  // Error answers carry the header too; without it a page of an accepted origin could not read the
  // error.
  auto ok = serve("GET", "/api/v2/nothing", "http://127.0.0.1:8123");
  EXPECT_EQ(ok.sentHeaders().get("Access-Control-Allow-Origin"), "http://127.0.0.1:8123");
}

TEST_F(AppFixture, DegradedGuardAnswersBeforeRouting) {
  // The second target has no handler and the third is not even below /api/v2/minions/. Both get
  // 503 instead of 404, so the guard goes by the bare prefix and runs ahead of the route lookup.
  for (const char* target : {"/api/v2/minions/deployments", "/api/v2/minions/nope", "/api/v2/minionsX"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status(), 503) << target;
    EXPECT_EQ(res.body(), "{\"error\":\"node is in degraded/recovery mode; persistent storage is unavailable\"}\n");
  }
}

TEST_F(AppFixture, SignedRoutesRefuseUnsignedRequests) {
  for (const char* target : {"/api/v2/system/hardware", "/api/v2/shares", "/api/v2/activity"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status(), 401) << target;
    // This refusal is plain text, unlike the JSON errors of the handlers, so a client must not
    // parse every error body as JSON.
    EXPECT_EQ(res.body(), "authentication required\n");
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The method is checked before the signature: an unsigned POST to a route that takes GET is told
  // 405, not 401.
  EXPECT_EQ(serve("POST", "/api/v2/system/hardware").status(), 405);
  std::string secret = pair("ctl-1");
  // Names a file this test never creates, which keeps the host's own configuration out of the
  // result. With nothing to read the list is null, not an empty array.
  cfg.SmbConfPath = (root / "smb.conf").string();
  auto res = signedGet("ctl-1", secret, "/api/v2/shares");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "{\"shares\":null}\n");
}

// Follows one pairing from init to a signed request, with the refusals placed between, so it also
// shows that none of them uses up the offer.
TEST_F(AppFixture, PairingThroughTheEndpoints) {
  auto info = core::json::parse(serve("GET", "/api/v2/system/info").body());
  ASSERT_TRUE(info.ok());
  // Encoding the parsed object again compares the keys, their order and the values at once; a
  // field added to the answer makes this fail.
  EXPECT_EQ(
      core::json::encode(*info),
      fmt::format(
          R"({{"node_id":"{}","hostname":"{}","mode":"{}","version":"1.337","pairing_state":"unpaired","fingerprint":"{}"}})",
          id->NodeID, id->Hostname, cfg.Mode, id->Fingerprint()));

  auto init = serve("POST", "/api/v2/pairing/init");
  ASSERT_EQ(init.status(), 200);
  auto iv = core::json::parse(init.body());
  EXPECT_EQ(iv->at("fingerprint").as_string(), id->Fingerprint());
  // This manager runs on the real clock and whole seconds are rounded down, so the first tick may
  // already have turned 300 into 299.
  auto left = iv->at("expires_in_seconds").as_int64();
  EXPECT_TRUE(left == 299 || left == 300) << left;
  ASSERT_TRUE(console->WaitDrawn(std::chrono::seconds(5)));
  std::string code = screenCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(init.body().find(code), std::string::npos) << "the code travels only to the console";

  auto wrong = serve("POST", "/api/v2/pairing/confirm", "", R"({"code":"x","controller_id":"ctl-9","label":"L"})");
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.body(), "{\"error\":\"incorrect pairing code\"}\n");
  EXPECT_EQ(serve("POST", "/api/v2/pairing/confirm", "", "{not json").status(), 400);
  // Anyone may send this body, so no more than 64 KiB of it is taken, even
  // with the right code in it.
  auto huge = serve(
      "POST", "/api/v2/pairing/confirm", "",
      fmt::format(R"({{"code":"{}","controller_id":"ctl-9","label":"{}"}})", code, std::string(kOpenBodyLimit, 'L')));
  // The label alone fills the limit, so the body as a whole is past it. It gets the same answer as
  // malformed JSON, and the right code inside does not count: the offer is still there for the
  // confirm below.
  EXPECT_EQ(huge.status(), 400);
  EXPECT_EQ(huge.body(), "{\"error\":\"invalid JSON body\"}\n");

  auto ok = serve("POST", "/api/v2/pairing/confirm", "",
                  fmt::format(R"({{"code":"{}","controller_id":"ctl-9","label":"Lab"}})", code));
  ASSERT_EQ(ok.status(), 200) << ok.body();
  auto ov = core::json::parse(ok.body());
  std::string secret(ov->at("shared_secret").as_string());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(ov->at("node_id").as_string(), id->NodeID);
  EXPECT_EQ(core::json::parse(serve("GET", "/api/v2/system/info").body())->at("pairing_state").as_string(), "paired");

  // Zero asks for all records, oldest first. There are just two: init, the malformed body and the
  // oversized one leave no record, while a wrong code does.
  auto records = auditLog->Recent(0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Action, "pairing.confirm_failed");
  EXPECT_EQ(records[0].Actor, "ctl-9");
  EXPECT_EQ(records[0].Detail, "incorrect pairing code");
  EXPECT_FALSE(records[0].Successful);
  EXPECT_EQ(records[1].Action, "pairing.confirmed");
  // On success the detail is the controller's label; on failure it is the error message.
  EXPECT_EQ(records[1].Detail, "Lab");
  EXPECT_TRUE(records[1].Successful);

  // The console now names the controller; neither the secret nor the
  // code shows anywhere but in the answer and the code's own row.
  ASSERT_TRUE(console->WaitDrawn(std::chrono::seconds(5)));
  std::string screen = testutil::readFileText(paths.tty1);
  EXPECT_NE(screen.find("Controller    Lab"), std::string::npos);
  EXPECT_EQ(screen.find(secret), std::string::npos);
  for (const auto& r : records) EXPECT_EQ(r.Detail.find(secret), std::string::npos);

  // Shows that the secret handed out is the one signed requests are checked against.
  EXPECT_EQ(signedGet("ctl-9", secret, "/api/v2/system/hardware").status(), 200);
}

TEST_F(AppFixture, HardwareFallsBackAndReportsEmptyStorage) {
  std::string secret = pair("ctl-h");
  auto res = signedGet("ctl-h", secret, "/api/v2/system/hardware");
  ASSERT_EQ(res.status(), 200);
  auto v = core::json::parse(res.body());
  ASSERT_TRUE(v.ok()) << res.body();
  const auto& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The keys are collected in the order they were written, so this fixes the order as well as the
  // set.
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "uptime_seconds", "storage"}));
  // Before any snapshot is set the numbers are written as zero, but degraded_reason and
  // device_model are left out. Both appear further down, once they have a value.
  EXPECT_EQ(core::json::encode(o.at("storage")),
            "{\"mounted\":false,\"degraded\":false,\"capacity_bytes\":0,\"free_bytes\":0,"
            "\"device_capacity_bytes\":0,\"unallocated_bytes\":0}");
  // The empty proc tree has no uptime to read, so the fallback is zero and the request does not
  // fail.
  EXPECT_EQ(o.at("uptime_seconds").as_int64(), 0);
  EXPECT_EQ(o.at("hardware").at("cpu_model").as_string(), "unknown");
  EXPECT_EQ(o.at("hardware").at("architecture").as_string(), "amd64");

  StorageSnapshot s;
  s.Mounted = true;
  // Setting a reason does not turn on the degraded flag, which is a field of its own and stays
  // false below. The "<" is there to show the escaping.
  s.DegradedReason = "x<y";
  // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowed capacity would show in the text
  // compared below.
  s.CapacityBytes = 1ull << 40;
  s.DeviceModel = "Stick";
  // The snapshot replaces what the next request reports; the handler needs no rebuild.
  app->SetStorageSnapshot(s);
  auto again = core::json::parse(signedGet("ctl-h", secret, "/api/v2/system/hardware").body());
  EXPECT_EQ(core::json::encode(again->at("storage")),
            "{\"mounted\":true,\"degraded\":false,\"degraded_reason\":\"x\\u003cy\","
            "\"capacity_bytes\":1099511627776,\"free_bytes\":0,\"device_capacity_bytes\":0,"
            "\"unallocated_bytes\":0,\"device_model\":\"Stick\"}");
}

TEST(JSONRoutines, WriteAndErrors) {
  MemoryResponse res;
  core::json::Object o;
  o["a"] = "<&>";
  writeJSON(res, 201, o);
  EXPECT_EQ(res.status(), 201);
  EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(res.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.body(), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");

  MemoryResponse e;
  writeJSONErrorCode(e, 400, "bad", "MINION_X");
  // The code comes before the error, and the body ends in a newline like every body compared in
  // these tests.
  EXPECT_EQ(e.body(), "{\"code\":\"MINION_X\",\"error\":\"bad\"}\n");
}

// On failure decodeJSON writes the 400 itself, so a handler only has to return. It accepts a value
// of whatever type, such as the bare 123, so a handler that needs an object must check for one.
TEST(JSONRoutines, DecodeTakesTheFirstValueOnly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Text after the first complete value is ignored, but an empty body or a value cut short is an
  // error.
  for (const Case& c : {Case{"{\"a\":1} trailing garbage", true}, Case{"  [1,2]", true}, Case{"", false},
                        Case{"{\"a\":", false}, Case{"nope", false}, Case{"123", true}}) {
    MemoryRequest req("POST", "/x", c.body);
    MemoryResponse res;
    core::json::Value v;
    EXPECT_EQ(decodeJSON(res, req, v), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(res.status(), 400);
      EXPECT_EQ(res.body(), "{\"error\":\"invalid JSON body\"}\n");
    }
  }
}

// A connection that records what it was sent, or fails every write; its
// writes complete at once.
struct FakeConn : MessageConn {
  explicit FakeConn(bool fail) : fail(fail) {}
  // Calls done before returning, so safeConn is re-entered from inside its own call to
  // asyncWriteText; a lock held across that call would deadlock here. A failed write is not added
  // to sent.
  void asyncWriteText(std::string_view m, Done done) override {
    if (fail) return done(core::Error("broken pipe"));
    sent.emplace_back(m);
    done(core::ok());
  }
  // Counted rather than flagged, so that a test can tell one close from two.
  void close() override { ++closes; }
  bool fail;
  std::vector<std::string> sent;
  int closes = 0;
};

// A connection whose writes complete only when the test says so: a client
// that has stopped reading.
struct StalledConn : MessageConn {
  // Records that the write was started and keeps its callback without running it. Until the test
  // calls that callback, safeConn has to treat the write as still in flight.
  void asyncWriteText(std::string_view m, Done done) override {
    std::lock_guard lock(mu);
    started.emplace_back(m);
    pending.push_back(std::move(done));
  }
  // Closing does not end the pending writes; a test does that by hand with the error it wants.
  void close() override { closed = true; }
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<Done> pending;
  std::atomic<bool> closed{false};
};

// The open pairing status on a clock moved by hand: whether an offer is in
// progress and its whole seconds left, and whether the last draw found a
// terminal; never the code. The console shows every offer, also the one for
// a second controller, and drops it once used.
TEST(PairingStatus, OfferFromIssueToUseOrExpiryAndTheConsole) {
  using namespace std::chrono_literals;
  ::setenv(pairing::kTestPairingCodeEnv, "135790", 1);
  testutil::TempDir tmp{"pairing-status"};
  const fs::path root = tmp.fsPath();
  core::HostPaths paths;
  paths.tty1 = (root / "tty1").string();
  paths.ttyS0 = (root / "ttyS0").string();  // never there
  std::ofstream(paths.tty1).flush();
  config::Config cfg;
  pairing::testing::FakeClock clock(core::Time::now());
  // The manager takes its time from the fake clock, so offers age only when the test moves it and
  // the seconds below can be compared exactly.
  auto manager = std::move(*pairing::NewManager((root / "controllers").string(), clock.clock()));
  auto id = *identity::LoadOrCreate((root / "agent").string());
  auto auditLog = audit::NewLog(100);
  auto console = console::New(paths);
  testing::TestApp app(testing::Lent{.cfg = &cfg,
                                     .identity = &id,
                                     .pairing = manager.get(),
                                     .audit = auditLog.get(),
                                     .console = console.get(),
                                     .version = "1.337",
                                     .paths = paths});
  const auto handler = app.Handler();
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    MemoryRequest req(method, target, body);
    MemoryResponse res;
    handler(res, req);
    return res;
  };
  // Fetches the status and checks on every call that the code is not in it, so each comparison
  // below covers that too.
  auto status = [&] {
    MemoryRequest req("GET", "/api/v2/pairing/status");
    EXPECT_TRUE(app.ComputeOnly(req));
    MemoryResponse res;
    handler(res, req);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(res.body().find("135790"), std::string::npos) << res.body();
    return res.body();
  };
  // Builds the exact body, since fmt prints a bool as true or false: json(true, 298, true) expects
  // an offer with 298 seconds left and a console that was drawn.
  auto json = [](bool offer, int left, bool shown) {
    return fmt::format("{{\"offer_in_progress\":{},\"expires_in_seconds\":{},\"console\":{}}}\n", offer, left, shown);
  };
  auto screen = [&] {
    EXPECT_TRUE(console->WaitDrawn(std::chrono::seconds(5)));
    return testutil::readFileText(paths.tty1);
  };
  const std::string codeRow = "| Pairing code  135790  (expires in ";

  // Nothing drawn yet, no offer.
  EXPECT_EQ(status(), json(false, 0, false));
  // The clock stands still between this reading and init, so the offer ends at exactly start +
  // 300s.
  const core::Time start = clock.now();
  ASSERT_EQ(serve("POST", "/api/v2/pairing/init").status(), 200);
  EXPECT_NE(screen().find(codeRow), std::string::npos);
  EXPECT_EQ(status(), json(true, 300, true));
  // After 1.999 s there are 298.001 s left, and the fraction is dropped: 298.
  clock.set(start + 1s + 999ms);
  EXPECT_EQ(status(), json(true, 298, true));
  // The last instant still belongs to the offer: at exactly 300 s it is in progress with 0 seconds
  // left, and one nanosecond later it is gone. A client must therefore go by offer_in_progress,
  // not by the seconds.
  clock.set(start + 300s);
  EXPECT_EQ(status(), json(true, 0, true));
  clock.set(start + 300s + 1ns);
  EXPECT_EQ(status(), json(false, 0, true));
  // A wrong code leaves the offer; the right one uses it.
  ASSERT_EQ(serve("POST", "/api/v2/pairing/init").status(), 200);
  EXPECT_EQ(serve("POST", "/api/v2/pairing/confirm", R"({"code":"000000","controller_id":"a","label":"A"})").status(),
            401);
  // Still the full 300, because the clock has not moved since init.
  EXPECT_EQ(status(), json(true, 300, true));
  EXPECT_EQ(
      serve("POST", "/api/v2/pairing/confirm", R"({"code":"135790","controller_id":"a","label":"Lab A"})").status(),
      200);
  EXPECT_EQ(status(), json(false, 0, true));
  std::string drawn = screen();
  EXPECT_NE(drawn.find("| Controller    Lab A "), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("Pairing code"), std::string::npos) << drawn;

  // Paired: the next controller's code shows below the controller row.
  clock.advance(5s);
  ASSERT_EQ(serve("POST", "/api/v2/pairing/init").status(), 200);
  EXPECT_EQ(status(), json(true, 300, true));
  drawn = screen();
  const auto at = drawn.find("| Controller    Lab A ");
  ASSERT_NE(at, std::string::npos) << drawn;
  // The first newline after the controller row plus one is the start of the next line, so the code
  // row must follow directly, with nothing between.
  EXPECT_EQ(drawn.find(codeRow), drawn.find('\n', at) + 1) << drawn;
  // A right code refused for its controller id uses the offer: it leaves
  // the screen too.
  EXPECT_EQ(serve("POST", "/api/v2/pairing/confirm", R"({"code":"135790","controller_id":"","label":"B"})").status(),
            401);
  EXPECT_EQ(status(), json(false, 0, true));
  EXPECT_EQ(screen().find("Pairing code"), std::string::npos);

  // Once no terminal opens, the next draw says so.
  fs::remove(paths.tty1);
  // A change that alters nothing still causes a draw, and that is needed here: the status reports
  // the last draw, so removing the file alone would leave it at true.
  console->Update([](console::State&) {});
  ASSERT_TRUE(console->WaitDrawn(std::chrono::seconds(5)));
  EXPECT_EQ(status(), json(false, 0, false));
  ::unsetenv(pairing::kTestPairingCodeEnv);
}

TEST(HubTest, BroadcastReachesLiveClientsAndLogsFailures) {
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it must be taken out again before the test ends.
  core::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Hub hub;
  auto a = std::make_shared<FakeConn>(false), b = std::make_shared<FakeConn>(true),
       c = std::make_shared<FakeConn>(false);
  // The hub is given the safeConn wrappers; the test keeps the inner connections to see what
  // reached them and the wrappers to ask whether they are closed.
  auto sa = std::make_shared<safeConn>(a), sb = std::make_shared<safeConn>(b), sc = std::make_shared<safeConn>(c);
  hub.registerConn(sa);
  hub.registerConn(sb);
  hub.registerConn(sc);
  hub.Broadcast(protocol::NewEvent("d1", "", "state_changed", core::json::Value(nullptr)));

  ASSERT_EQ(a->sent.size(), 1u);
  // This client was registered after the failing one, so it shows that a broken connection does
  // not end the round.
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(a->sent[0], c->sent[0]);
  EXPECT_TRUE(a->sent[0].starts_with("{\"type\":\"event\",\"deployment_id\":\"d1\""));
  EXPECT_TRUE(a->sent[0].ends_with("\"payload\":null}\n"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" ws write error: broken pipe\n"));
  EXPECT_TRUE(sb->closed());
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(hub.size(), 3u);  // the failing client is removed by its own reader, not here

  // A closed connection refuses further messages with the reason it died of.
  hub.Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(1)));
  // The second broadcast logs another text than the first: "ws write error" is a write that
  // failed, "ws broadcast error" a message refused because the connection was already closed.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[1].ends_with(" ws broadcast error: broken pipe\n"));
  core::setLogSink(nullptr);

  hub.unregister(sb);
  hub.Broadcast(protocol::NewErrorEvent("", "r1", "operation.error", "x"));
  // One message for each of the three broadcasts.
  EXPECT_EQ(a->sent.size(), 3u);
  EXPECT_EQ(b->sent.size(), 0u);
  // Still one: neither the refused broadcast nor unregister closes the connection again.
  EXPECT_EQ(b->closes, 1);
}

// A revoked controller's connections are closed, every one of them, and
// only those; the others keep receiving broadcasts.
TEST(HubTest, ClosesTheConnectionsOfOneController) {
  Hub hub;
  auto a1 = std::make_shared<FakeConn>(false), a2 = std::make_shared<FakeConn>(false),
       b = std::make_shared<FakeConn>(false);
  auto sa1 = std::make_shared<safeConn>(a1), sa2 = std::make_shared<safeConn>(a2), sb = std::make_shared<safeConn>(b);
  hub.registerConn(sa1, "ctl-a");
  hub.registerConn(sa2, "ctl-a");
  hub.registerConn(sb, "ctl-b");
  // The result is the number of connections closed, and a controller that has none is not an
  // error.
  EXPECT_EQ(hub.closeController("ctl-c"), 0u);
  EXPECT_EQ(hub.closeController("ctl-a"), 2u);
  EXPECT_TRUE(sa1->closed());
  EXPECT_TRUE(sa2->closed());
  EXPECT_EQ(a1->closes + a2->closes, 2);
  EXPECT_FALSE(sb->closed());
  hub.Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(1)));
  EXPECT_EQ(b->sent.size(), 1u);
  // The broadcast after the close reached only the other controller's client.
  EXPECT_TRUE(a1->sent.empty());
}

TEST(HubTest, ClientThatStopsReadingIsClosedWithoutHoldingUpTheOthers) {
  std::vector<std::string> logged;
  core::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Hub hub;
  auto stalled = std::make_shared<StalledConn>();
  auto live = std::make_shared<FakeConn>(false);
  // Each message carries 100 characters and its envelope, so at most nine fit in 1000 bytes of
  // queue. Thirty broadcasts go well past that while the first write never ends.
  auto ss = std::make_shared<safeConn>(stalled, ConnLimits{.maxQueuedBytes = 1000});
  auto sl = std::make_shared<safeConn>(live, ConnLimits{.maxQueuedBytes = 1000});
  hub.registerConn(ss);
  hub.registerConn(sl);
  std::string line(100, 'x');
  for (int i = 0; i < 30; ++i) hub.Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(line)));
  core::setLogSink(nullptr);

  // Every broadcast returned, the reading client got all of them, the
  // stalled one had one write in flight and was closed when its queue
  // overflowed.
  EXPECT_EQ(live->sent.size(), 30u);
  EXPECT_EQ(stalled->started.size(), 1u);
  EXPECT_TRUE(stalled->closed);
  EXPECT_TRUE(ss->closed());
  EXPECT_FALSE(sl->closed());
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("ws broadcast error: outgoing queue full ("), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(" bytes waiting): client is not reading"), std::string::npos) << logged[0];

  // The write in flight ends (the socket was closed under it): nothing more
  // is started on the dead connection.
  for (auto& d : std::exchange(stalled->pending, {})) d(core::Error("operation canceled"));
  EXPECT_EQ(stalled->started.size(), 1u);
  EXPECT_FALSE(ss->writeJSON(core::json::Value(1)));
}

TEST(HubTest, MessageLargerThanTheQueueIsSentWhenNothingWaits) {
  auto stalled = std::make_shared<StalledConn>();
  auto conn = std::make_shared<safeConn>(stalled, ConnLimits{.maxQueuedBytes = 10});
  // The text alone is five times the limit. It is taken because nothing is waiting; otherwise a
  // message larger than the limit could never be sent.
  EXPECT_TRUE(conn->writeJSON(core::json::Value(std::string(50, 'y'))));
  ASSERT_EQ(stalled->started.size(), 1u);
  EXPECT_FALSE(conn->closed());
  // Ends the first write. Nothing waits any more, so the next oversized message is started at once
  // as well.
  std::exchange(stalled->pending, {})[0](core::ok());
  EXPECT_TRUE(conn->writeJSON(core::json::Value(std::string(50, 'z'))));
  EXPECT_EQ(stalled->started.size(), 2u);
  std::exchange(stalled->pending, {})[0](core::ok());
}

TEST(HubTest, WritesToOneConnectionNeverInterleave) {
  // A connection whose writes finish on another thread a little later, and
  // that notices overlapping writes.
  struct Overlap : MessageConn {
    void asyncWriteText(std::string_view m, Done done) override {
      // exchange returns the previous value, so true means that another write had not ended when
      // this one began.
      if (busy.exchange(true)) overlapped = true;
      received.fetch_add(1);
      std::thread([this, done = std::move(done), n = m.size()] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Cleared before done is called, because done may start the next queued write straight
        // away; clearing it afterwards would report an overlap that never was.
        busy = false;
        bytes.fetch_add(n);
        done(core::ok());
      }).detach();
    }
    void close() override {}
    std::atomic<bool> busy{false}, overlapped{false};
    std::atomic<int> received{0};
    std::atomic<std::size_t> bytes{0};
  };
  auto conn = std::make_shared<Overlap>();
  auto sc = std::make_shared<safeConn>(conn);
  Hub hub;
  hub.registerConn(sc);
  std::vector<std::thread> threads;
  // Eight threads with 20 messages each make 160 writes. Odd ones go through the hub and even ones
  // directly to the connection, so both ways in compete for the same queue.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (j % 2) hub.Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(j)));
        else (void)sc->writeJSON(core::json::Value(j));
      }
    });
  }
  // The callers are finished now but their messages may still be queued, so the loop below waits
  // for the connection itself.
  for (auto& t : threads) t.join();
  while (conn->received.load() < 160 || conn->busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(conn->overlapped);
  // Exactly 160: no message was lost, refused or sent twice.
  EXPECT_EQ(conn->received.load(), 160);
}

TEST(HubTest, QueueOverflowsWhileWritesEndOnAnotherThread) {
  // Each write ends on a thread of its own, as a socket's writes end on an
  // I/O thread, while the caller fills the queue past its limit: the
  // overflow's message and the ending writes both touch the queue's size
  // (a ThreadSanitizer build sees it if either does so without the lock).
  struct Elsewhere : MessageConn {
    void asyncWriteText(std::string_view, Done done) override {
      std::lock_guard lock(mu);
      // Ending one write may start the next, which comes back into this method from the new thread
      // and waits for the lock until the thread has been stored.
      ends.emplace_back([done = std::move(done)] { done(core::ok()); });
    }
    void close() override {}
    // Until no write is left, including those that ending ones started.
    void join() {
      for (;;) {
        std::vector<std::thread> all;
        {
          // The threads are taken out under the lock but joined without it: one that is ending may
          // need the lock to start the next write, and joining it while holding the lock would
          // never finish.
          std::lock_guard lock(mu);
          all.swap(ends);
        }
        // Nothing left means done, since the caller has stopped writing and only an ending write
        // could start another.
        if (all.empty()) return;
        for (auto& t : all) t.join();
      }
    }
    std::mutex mu;
    std::vector<std::thread> ends;
  };
  int overflows = 0;
  // Whether a round overflows depends on how fast the threads end the writes, so the test asks for
  // one overflow over all rounds, not one in each.
  for (int round = 0; round < 20; ++round) {
    auto conn = std::make_shared<Elsewhere>();
    // Each message is at least 32 bytes with its quotes, so no more than six can wait.
    auto sc = std::make_shared<safeConn>(conn, ConnLimits{.maxQueuedBytes = 200});
    for (int i = 0; i < 1000; ++i) {
      auto r = sc->writeJSON(core::json::Value(std::string(30, 'q')));
      if (r) continue;
      EXPECT_TRUE(r.error().message().starts_with("outgoing queue full (")) << r.error().message();
      ++overflows;
      break;
    }
    // The threads use the connection and its wrapper, so they must be finished before both go out
    // of scope at the end of the round.
    conn->join();
  }
  EXPECT_GT(overflows, 0);
}

}  // namespace
}  // namespace veskarine::api
