// An App with a real package store in a scratch directory, the fake
// dispatcher (FakeControl: nothing runs, so no root is needed), a memory
// audit log, a console drawing into a file and a hub with one recording
// client. Handlers are called directly, as the router would after
// authentication. The dispatcher itself, with real minions, is tested in
// tests/minion and through the agent in tests/e2e.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/app.hpp"
#include "internal/api/hub.hpp"
#include "internal/console/console.hpp"
#include "internal/minion/uid_pool.hpp"
#include "tests/api/fakes.hpp"
#include "tests/minion/testpackage.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api::testing {

namespace fs = std::filesystem;
using core::http::MemoryRequest;
using core::http::MemoryResponse;

// A WebSocket client as the hub sees it: keeps every message.
class RecordingConn : public MessageConn {
 public:
  void asyncWriteText(std::string_view message, Done done) override {
    {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
    }
    done(core::ok());
  }
  void close() override {}
  std::vector<core::json::Value> events() const {
    std::lock_guard lock(mu_);
    std::vector<core::json::Value> out;
    for (const auto& m : messages_) out.push_back(core::json::parse(m).valueOr(nullptr));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// The program of the test packages (never run: the dispatcher is a fake).
inline const std::string kReadyMinion = "#!/bin/sh\necho ready >&3\nexec cat <&3 >/dev/null\n";

struct Package {
  std::string id, archive, digest, signature;
};

class MinionApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.EnsureLayout().ok());

    paths.persistentMount = tmp.path();
    paths.tty1 = tmp / "tty1";
    paths.ttyS0 = tmp / "ttyS0";
    std::ofstream(paths.tty1).flush();
    console = console::New(paths);
    hub->registerConn(std::make_shared<safeConn>(client));
    makeApp(store, tmp.path());
  }
  void TearDown() override {
    app.reset();
    console.reset();
  }

  // (Re)makes the App over s and the fake dispatcher, with
  // persistentMount as the persistent partition's mount point.
  void makeApp(minion::Store& s, const std::string& persistentMount) {
    Lent lent{.audit = auditLog.get(), .console = console.get(), .hub = hub.get(), .paths = paths};
    lent.paths.persistentMount = persistentMount;
    app.reset();
    records = std::make_unique<FakeRecords>(s);
    lent.minions.emplace(MinionServices{.store = s, .records = *records, .control = control});
    app = std::make_unique<TestApp>(std::move(lent));
  }

  // A signed package whose bin/app is `program`; `edit` may change the
  // manifest text first.
  Package package(const std::string& name, const std::string& program = kReadyMinion,
                  const std::string& version = "1.0.0", bool singleInstance = false, bool autostartDefault = false) {
    Package p;
    p.id = "com.example.minion." + name;
    auto entries =
        minion::testing::packageEntries(minion::testing::manifestJSON(p.id, version, singleInstance, autostartDefault));
    entries.back().body = program;
    p.archive = minion::testing::gzip(minion::testing::tarArchive(entries));
    p.digest = minion::testing::sha256Hex(p.archive);
    p.signature = key.signDigest(p.digest);
    return p;
  }

  // Installs straight through the store, as a finished upload leaves it.
  minion::Deployment installDirect(const Package& p, bool autostart = false) {
    auto staged = store.ReceivePackage(extract::testing::memoryReader(p.archive),
                                       static_cast<std::int64_t>(p.archive.size()), p.digest);
    if (!staged) {
      ADD_FAILURE() << staged.error().message();
      return {};
    }
    auto installed = store.VerifyAndInstallPackage(staged->path, p.digest, p.id, p.signature, {});
    if (!installed) {
      ADD_FAILURE() << installed.error().message();
      return {};
    }
    auto d = store.CreateDeployment(installed->manifest, installed->digest, autostart, {}, minion::AllocateUID);
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return {};
    }
    return *d;
  }

  using HandlerFn = void (App::*)(core::http::ResponseWriter&, core::http::Request&);
  MemoryResponse call(HandlerFn h, const std::string& method, const std::string& target, const std::string& id = "",
                      const core::http::Headers& headers = {}, std::string body = "") {
    MemoryRequest req(method, target, std::move(body));
    req.mutableHeaders().set("X-Veskarine-Controller", "ctl-1");
    for (const auto& [k, v] : headers.fields()) req.mutableHeaders().set(k, v);
    if (!id.empty()) req.setPathValue("id", id);
    MemoryResponse res;
    ((*app).*h)(res, req);
    return res;
  }

  static core::json::Value json(const MemoryResponse& res) { return core::json::parse(res.body()).valueOr(nullptr); }
  // The newest audit records' actions, oldest first.
  std::vector<std::string> auditActions() const {
    std::vector<std::string> out;
    for (const auto& r : auditLog->Recent(0)) out.push_back(r.Action);
    return out;
  }
  // Files and directories under a store path, recursively.
  std::vector<std::string> listTree(const std::string& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.push_back(fs::relative(it->path(), dir).string());
    }
    return out;
  }
  std::string screen() {
    EXPECT_TRUE(console->WaitDrawn(std::chrono::seconds(5)));
    // Each draw rewrites the file from its start: the newest screen runs
    // up to the next clear-screen.
    std::string all = testutil::readFileText(paths.tty1);
    auto next = all.find("\033[2J", 1);
    return next == std::string::npos ? all : all.substr(0, next);
  }

  testutil::TempDir tmp{"api-minions"};
  minion::testing::SigningKey key;
  minion::Store store{tmp / "minions", minion::DefaultPolicy(), {key.publicKey()}};
  std::unique_ptr<FakeRecords> records;  // over the store the App was made with
  FakeControl control;
  std::unique_ptr<audit::Log> auditLog = audit::NewLog(500);
  std::unique_ptr<console::Console> console;
  std::unique_ptr<Hub> hub = NewHub();
  std::shared_ptr<RecordingConn> client = std::make_shared<RecordingConn>();
  core::HostPaths paths;
  std::unique_ptr<TestApp> app;
};

}  // namespace veskarine::api::testing
