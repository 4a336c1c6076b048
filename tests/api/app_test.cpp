#include "internal/api/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/httputil.hpp"
#include "internal/core/log.hpp"

namespace veskarine::api {
namespace {

namespace fs = std::filesystem;
using core::http::MemoryRequest;
using core::http::MemoryResponse;

const char* kAllowHeaders =
    "Content-Type, X-Veskarine-Controller, X-Veskarine-Timestamp, X-Veskarine-Nonce, "
    "X-Veskarine-Signature, X-Kelvarion-Package-ID, X-Kelvarion-Package-Digest, "
    "X-Kelvarion-Package-Signature, X-Kelvarion-Package-Autostart, X-Kelvarion-Upload-ID";

struct AppFixture : ::testing::Test {
  AppFixture() {
    cfg.AllowedOrigins = {"http://127.0.0.1:8123", "app://kelvarion-dm"};
    app.Cfg = &cfg;
    app.Hub = hub.get();
    app.Version = "1.337";
    // Point the kernel files at an empty tree: every reader falls back.
    root = fs::temp_directory_path() / fmt::format("app-test-{}", ::getpid());
    fs::create_directories(root / "proc" / "sys" / "kernel");
    fs::create_directories(root / "sys");
    app.Paths.proc = (root / "proc").string();
    app.Paths.sys = (root / "sys").string();
    handler = app.Handler();
  }
  ~AppFixture() override { fs::remove_all(root); }

  MemoryResponse serve(const std::string& method, const std::string& target,
                       const std::string& origin = "") {
    MemoryRequest req(method, target);
    if (!origin.empty()) req.mutableHeaders().set("Origin", origin);
    MemoryResponse res;
    handler(res, req);
    return res;
  }

  config::Config cfg;
  std::unique_ptr<Hub> hub = NewHub();
  App app;
  fs::path root;
  core::http::Handler handler;
};

TEST_F(AppFixture, OptionsAnsweredWithCorsForAcceptedOrigins) {
  auto res = serve("OPTIONS", "/anything/at/all", "app://kelvarion-dm");
  EXPECT_EQ(res.status(), 204);
  EXPECT_EQ(res.body(), "");
  const auto& h = res.sentHeaders();
  EXPECT_EQ(h.get("Access-Control-Allow-Origin"), "app://kelvarion-dm");
  EXPECT_EQ(h.get("Vary"), "Origin");
  EXPECT_EQ(h.get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(h.get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(h.get("Access-Control-Allow-Headers"), kAllowHeaders);

  for (const char* origin : {"", "app://kelvarion-dm/", "APP://KELVARION-DM", "http://evil"}) {
    auto r = serve("OPTIONS", "/api/v2/system/info", origin);
    EXPECT_EQ(r.status(), 204) << origin;
    EXPECT_FALSE(r.sentHeaders().has("Access-Control-Allow-Origin")) << origin;
  }
}

TEST_F(AppFixture, UnacceptedOriginIsServedWithoutCors) {
  auto res = serve("GET", "/api/v2/nothing", "http://evil.example");
  EXPECT_EQ(res.status(), 404);
  EXPECT_FALSE(res.sentHeaders().has("Access-Control-Allow-Origin"));
  auto ok = serve("GET", "/api/v2/nothing", "http://127.0.0.1:8123");
  EXPECT_EQ(ok.sentHeaders().get("Access-Control-Allow-Origin"), "http://127.0.0.1:8123");
}

TEST_F(AppFixture, DegradedGuardAnswersBeforeRouting) {
  for (const char* target : {"/api/v2/minions/deployments", "/api/v2/minions/nope",
                             "/api/v2/minionsX"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status(), 503) << target;
    EXPECT_EQ(res.body(),
              "{\"error\":\"node is in degraded/recovery mode; persistent storage is unavailable\"}\n");
  }
}

TEST_F(AppFixture, PlaceholdersAnswerNotImplemented) {
  auto res = serve("POST", "/api/v2/pairing/init");
  EXPECT_EQ(res.status(), 501);
  EXPECT_EQ(res.body(), "{\"error\":\"not implemented\"}\n");
  EXPECT_EQ(serve("GET", "/api/v2/shares").status(), 501);
  EXPECT_EQ(serve("POST", "/api/v2/system/hardware").status(), 405);
}

TEST_F(AppFixture, HardwareFallsBackAndReportsEmptyStorage) {
  auto res = serve("GET", "/api/v2/system/hardware");
  ASSERT_EQ(res.status(), 200);
  auto v = core::json::parse(res.body());
  ASSERT_TRUE(v.ok()) << res.body();
  const auto& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "uptime_seconds", "storage"}));
  EXPECT_EQ(core::json::encode(o.at("storage")),
            "{\"mounted\":false,\"degraded\":false,\"capacity_bytes\":0,\"free_bytes\":0,"
            "\"device_capacity_bytes\":0,\"unallocated_bytes\":0}");
  EXPECT_EQ(o.at("uptime_seconds").as_int64(), 0);
  EXPECT_EQ(o.at("hardware").at("cpu_model").as_string(), "unknown");
  EXPECT_EQ(o.at("hardware").at("architecture").as_string(), "amd64");

  StorageSnapshot s;
  s.Mounted = true;
  s.DegradedReason = "x<y";
  s.CapacityBytes = 1ull << 40;
  s.DeviceModel = "Stick";
  app.SetStorageSnapshot(s);
  auto again = core::json::parse(serve("GET", "/api/v2/system/hardware").body());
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
  EXPECT_EQ(e.body(), "{\"code\":\"MINION_X\",\"error\":\"bad\"}\n");
}

TEST(JSONRoutines, DecodeTakesTheFirstValueOnly) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& c : {Case{"{\"a\":1} trailing garbage", true}, Case{"  [1,2]", true},
                        Case{"", false}, Case{"{\"a\":", false}, Case{"nope", false},
                        Case{"123", true}}) {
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

// A connection that records what it was sent, or fails every write.
struct FakeConn : MessageConn {
  explicit FakeConn(bool fail) : fail(fail) {}
  core::Result<void> writeText(std::string_view m) override {
    if (fail) return core::Error("use of closed network connection");
    sent.emplace_back(m);
    return core::ok();
  }
  bool fail;
  std::vector<std::string> sent;
};

TEST(HubTest, BroadcastReachesLiveClientsAndLogsFailures) {
  std::vector<std::string> logged;
  core::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Hub hub;
  auto a = std::make_shared<FakeConn>(false), b = std::make_shared<FakeConn>(true),
       c = std::make_shared<FakeConn>(false);
  auto sa = std::make_shared<safeConn>(a), sb = std::make_shared<safeConn>(b),
       sc = std::make_shared<safeConn>(c);
  hub.registerConn(sa);
  hub.registerConn(sb);
  hub.registerConn(sc);
  hub.Broadcast(protocol::NewEvent("d1", "", "state_changed", core::json::Value(nullptr)));
  core::setLogSink(nullptr);

  ASSERT_EQ(a->sent.size(), 1u);
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(a->sent[0], c->sent[0]);
  EXPECT_TRUE(a->sent[0].starts_with("{\"type\":\"event\",\"deployment_id\":\"d1\""));
  EXPECT_TRUE(a->sent[0].ends_with("\"payload\":null}\n"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" ws broadcast error: use of closed network connection\n"));
  EXPECT_EQ(hub.size(), 3u);  // the failing client is removed by its own reader, not here

  hub.unregister(sb);
  hub.Broadcast(protocol::NewErrorEvent("", "r1", "operation.error", "x"));
  EXPECT_EQ(a->sent.size(), 2u);
  EXPECT_EQ(b->sent.size(), 0u);
}

TEST(HubTest, WritesToOneConnectionNeverInterleave) {
  // A connection that notices overlapping writes.
  struct Overlap : MessageConn {
    core::Result<void> writeText(std::string_view) override {
      if (busy.exchange(true)) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      busy = false;
      return core::ok();
    }
    std::atomic<bool> busy{false}, overlapped{false};
  };
  auto conn = std::make_shared<Overlap>();
  auto sc = std::make_shared<safeConn>(conn);
  Hub hub;
  hub.registerConn(sc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (j % 2) hub.Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(j)));
        else (void)sc->writeJSON(core::json::Value(j));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(conn->overlapped);
}

}  // namespace
}  // namespace veskarine::api
