// The WebSocket command channel through a real server and real WebSocket
// clients on loopback, and the provisioning command's lock with the
// programs it runs scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/beast/websocket.hpp>

#include "internal/api/app.hpp"
#include "internal/api/server.hpp"
#include "internal/core/log.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Polls until pred holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep.
  return pred();
}

// A synchronous WebSocket client.
struct Client {
  // The stream is built on this context, so it must be declared first. All calls are synchronous,
  // and the context is never run.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // Holds the server's answer to the upgrade, also when it declines, so tests can check the status
  // and body of a refusal.
  websocket::response_type res;

  boost::system::error_code open(int port, const std::string& target, const std::string& origin = "") {
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return ec;
    // The decorator edits the upgrade request and so must be set before the handshake. With an
    // empty origin the header is left out altogether, as for a client that is not a web page.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws.handshake(res, "127.0.0.1", target, ec);
    return ec;
  }
  void send(const std::string& text) { ws.write(asio::buffer(text)); }
  // The next message, or "" once the connection has ended.
  std::string next() {
    // Each call reads one whole message into a fresh buffer. An empty message would look the same
    // as an ended connection.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    return ec ? "" : beast::buffers_to_string(buf.data());
  }
  // After the connection has ended, next() gives "", which does not parse, so the result is null.
  core::json::Value nextJSON() { return core::json::parse(next()).valueOr(nullptr); }
};

// A command runner whose answers the test scripts by program name, and
// whose "parted" calls wait until the test lets them go.
struct GatedRunner : cmdrunner::Runner {
  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    std::unique_lock lock(mu);
    // The line is recorded before any answer is chosen, so calls that fail or wait are listed too.
    ran.push_back(line);
    if (name == "lsblk") {
      // One fixed disk of 21,474,836,480 bytes, which is 20 GiB; its name matches the /dev/sdb
      // that the tests ask for.
      return std::string(R"({"blockdevices":[{"name":"sdb","model":"Disk","size":21474836480,"type":"disk",)"
                         R"("rm":false,"tran":"sata"}]})");
    }
    if (name == "findmnt") return std::string("overlay\n");
    if (name == "parted") {
      // The flag tells waitInside() that the command has arrived. The wait below gives up the
      // mutex, so release() and other commands can get in meanwhile. Even when let go the command
      // fails, so no installation gets past its first parted call.
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return core::Error(line + ": exit status 1: Error: stopped by the test");
    }
    return core::Error("unexpected command: " + line);
  }
  // Goes through Output(), so these commands are scripted, recorded and held back in the same way;
  // only the text is dropped.
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto r = Output(name, args);
    if (!r) return r.error();
    return core::ok();
  }
  void waitInside() {
    std::unique_lock lock(mu);
    // Checking the flag under the mutex means a parted call that arrived earlier is not missed;
    // the wait then returns at once.
    changed.wait(lock, [&] { return inside; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> ran;
  // Both flags only ever go from false to true. After one release(), later parted calls pass
  // without waiting.
  bool inside = false, released = false;
};

// A connection as safeConn sees it, keeping what it was sent.
struct RecordingConn : MessageConn {
  void asyncWriteText(std::string_view m, Done done) override {
    {
      std::lock_guard lock(mu);
      // A text that is not JSON is kept as null, so the count of messages still holds.
      sent.push_back(core::json::parse(m).valueOr(nullptr));
    }
    // The completion is called after the mutex is released, because it may lead straight to
    // another write, which would lock the same mutex again. It is also called before returning, so
    // a write counts as finished at once.
    done(core::ok());
  }
  void close() override {}
  std::vector<core::json::Value> events() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<core::json::Value> sent;
};

// Tests either talk to the App through a real server, after serve(), or call its dispatch directly
// on recording connections. Destruction runs in reverse: the server, the pools, the App, and only
// then the runner, hub, audit log and configuration that were lent to the App.
struct WSChannel : ::testing::Test {
  WSChannel() {
    manager = std::move(*pairing::NewManager(tmp / "controllers"));
    // Pairs a controller through the real manager: the offer's code is exchanged for the secret
    // that signs every upgrade target.
    auto offer = manager->InitPairing();
    secret = *manager->ConfirmPairing(offer->Code, "ctl-w", "Lab");
    cfg.Mode = config::Mode::Active;
    cfg.StateDir = tmp / "state";
    cfg.AllowedOrigins = {"https://controller.example"};
    makeApp();
  }
  // (Re)makes the App, with these WebSocket limits and runner.
  void makeApp(ConnLimits limits = {}, cmdrunner::Runner* with = nullptr) {
    // Must come before serve(), which takes its handler from the App of that moment. A null runner
    // stands for the fixture's gated one.
    app = std::make_unique<testing::TestApp>(testing::Lent{.cfg = &cfg,
                                                           .pairing = manager.get(),
                                                           .audit = auditLog.get(),
                                                           .hub = hub.get(),
                                                           .runner = with != nullptr ? with : &runner,
                                                           .tasks = &tasks,
                                                           .wsLimits = limits});
  }
  ~WSChannel() override {
    // WebSocket connections are closed first, so that the server's shutdown, limited to 5 s, does
    // not start with them still open. Tests that only dispatch directly have no server.
    hub->closeAll();
    if (server) server->shutdown(std::chrono::steady_clock::now() + 5s);
    io.join();
  }
  void serve() {
    server = std::make_unique<Server>(io, workers, app->Handler());
    ASSERT_TRUE(server->listen(0).ok());
    server->start();
    io.run();
  }
  std::string signedTarget(const std::string& controller = "ctl-w") {
    return testutil::signedUpgradeTarget("/api/v2/ws", controller, secret);
  }
  void openSigned(Client& c) { ASSERT_FALSE(c.open(server->port(), signedTarget())) << c.res.body(); }
  void dropsAClientThatStopsReading(ConnLimits limits);
  std::vector<std::string> auditActions() const {
    std::vector<std::string> out;
    // The three parts are joined by spaces even when the detail is empty, so an entry without one
    // ends in a space, as in "provision.started ctl-w ".
    for (const auto& r : auditLog->Recent(0)) out.push_back(r.Action + " " + r.Actor + " " + r.Detail);
    return out;
  }

  testutil::TempDir tmp{"ws-channel"};
  config::Config cfg;
  std::unique_ptr<pairing::Manager> manager;
  std::string secret;
  std::unique_ptr<audit::Log> auditLog = audit::NewLog(100);
  std::unique_ptr<Hub> hub = NewHub();
  GatedRunner runner;
  std::unique_ptr<testing::TestApp> app;
  WorkerPool tasks;
  IoPool io{2};
  WorkerPool workers;
  std::unique_ptr<Server> server;
};

TEST_F(WSChannel, UpgradeNeedsASignatureAndAnAllowedOrigin) {
  serve();
  std::vector<std::string> logged;
  std::mutex logMu;
  // The server's threads may log while the test runs, hence the mutex. The sink refers to locals
  // and has to be taken out before they go.
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });

  Client unsignedClient;
  EXPECT_EQ(unsignedClient.open(server->port(), "/api/v2/ws"), websocket::error::upgrade_declined);
  EXPECT_EQ(unsignedClient.res.result_int(), 401);
  EXPECT_EQ(unsignedClient.res.body(), "authentication failed: unknown controller\n");

  Client forged;
  std::string target = signedTarget();
  // The last character always changes: 0 becomes 1 and anything else becomes 0. A fixed
  // replacement would leave the target valid whenever it already ended in that character.
  target.back() = target.back() == '0' ? '1' : '0';
  EXPECT_EQ(forged.open(server->port(), target), websocket::error::upgrade_declined);
  EXPECT_EQ(forged.res.result_int(), 401);

  // A valid signature from a page that is not allowed is still refused.
  Client page;
  EXPECT_EQ(page.open(server->port(), signedTarget(), "https://evil.example"), websocket::error::upgrade_declined);
  EXPECT_EQ(page.res.result_int(), 403);

  Client allowedPage, program;
  EXPECT_FALSE(allowedPage.open(server->port(), signedTarget(), "https://controller.example"));
  // This client sends no Origin and is let in on its signature alone. A hub of exactly 2 then also
  // shows that none of the refused clients was registered.
  EXPECT_FALSE(program.open(server->port(), signedTarget()));
  EXPECT_TRUE(eventually([&] { return hub->size() == 2; }));
  core::setLogSink(nullptr);
  std::lock_guard lock(logMu);
  // Three upgrades were refused but one line was logged: the origin refusal is written to the log,
  // the two failed authentications are not.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" ws upgrade error: websocket: request origin not allowed\n")) << logged[0];
}

TEST_F(WSChannel, AnswersCarryTheRequestIdAndBroadcastsReachEveryClient) {
  serve();
  Client a, b;
  openSigned(a);
  openSigned(b);
  ASSERT_TRUE(eventually([&] { return hub->size() == 2; }));

  // Active mode: no package store, so every deployment is unknown.
  a.send(R"({"type":"x","request_id":"r1","deployment_id":"dep-1","operation":"echo","payload":{"a":1},"extra":2})");
  auto ev = a.nextJSON();
  EXPECT_EQ(ev.at("event"), "operation.error");
  EXPECT_EQ(ev.at("request_id"), "r1");
  EXPECT_EQ(ev.at("deployment_id"), "dep-1");
  EXPECT_EQ(ev.at("error"), "unknown deployment");

  a.send(R"({"type":"x","request_id":"r2","operation":"echo"})");
  ev = a.nextJSON();
  EXPECT_EQ(ev.at("request_id"), "r2");
  EXPECT_FALSE(ev.as_object().contains("deployment_id"));
  EXPECT_EQ(ev.at("error"), "deployment_id is required");

  hub->Broadcast(protocol::NewEvent("dep-2", "", "state_changed", core::json::Value("running")));
  // The broadcast is the first message b reads, which shows that the two answers above went only
  // to a, the client that asked.
  for (Client* c : {&a, &b}) {
    ev = c->nextJSON();
    EXPECT_EQ(ev.at("event"), "state_changed");
    EXPECT_EQ(ev.at("payload"), "running");
  }
}

TEST_F(WSChannel, AMessageThatIsNotACommandEndsTheConnection) {
  serve();
  Client a, b;
  openSigned(a);
  openSigned(b);
  ASSERT_TRUE(eventually([&] { return hub->size() == 2; }));
  a.send("not json");
  EXPECT_EQ(a.next(), "");  // closed by the node
  EXPECT_TRUE(eventually([&] { return hub->size() == 1; }));
  // The other client must be untouched by its neighbour's end and still receive what is broadcast.
  hub->Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(1)));
  EXPECT_EQ(b.nextJSON().at("event"), "log_line");
}

// A client that stops reading fills its socket buffers and then its
// queue, or leaves a write of it hanging: it is closed and unregistered,
// and a reading client gets every broadcast meanwhile.
void WSChannel::dropsAClientThatStopsReading(ConnLimits limits) {
  makeApp(limits);
  serve();
  Client stalled, reader;
  openSigned(stalled);
  openSigned(reader);
  ASSERT_TRUE(eventually([&] { return hub->size() == 2; }));

  // Counted on the reading thread and compared on this one, hence atomic.
  std::atomic<int> received{0};
  std::thread readAll([&] {
    while (!reader.next().empty()) ++received;
  });
  // Each line is 16 KiB, so 4000 of them come to 62.5 MiB before any envelope.
  const std::string line(16 << 10, 'x');
  int sent = 0;
  // Loopback socket buffers hold a few MiB; far more is broadcast, paced
  // so that the reading client is never more than a few messages behind.
  for (; sent < 4000 && hub->size() == 2; ++sent) {
    // Before message number 10 goes out, at least 6 must have arrived. The reader thus has at most
    // 5 messages outstanding, about 80 KiB, well below the smallest queue limit used here, 256
    // KiB, and is not dropped by mistake.
    ASSERT_TRUE(eventually([&] { return received.load() >= sent - 4; }));
    hub->Broadcast(protocol::NewEvent("", "", "log_line", core::json::Value(line)));
  }
  EXPECT_TRUE(eventually([&] { return hub->size() == 1; })) << "sent " << sent;
  // The reader must end up with every broadcast, including the one during which the stalled client
  // was dropped.
  EXPECT_TRUE(eventually([&] { return received.load() == sent; })) << received.load() << " of " << sent;
  // Closing the connections makes the reader's next() return "", which ends the thread's loop;
  // joining first would wait forever.
  hub->closeAll();
  readAll.join();
}

TEST_F(WSChannel, AClientWhoseQueueOverflowsIsDropped) {
  // The queue holds 262,144 bytes, roughly 16 of the lines. The stall limit of 30 s is longer than
  // the 20 s that eventually() waits, so the queue has to be what drops the client.
  dropsAClientThatStopsReading({.maxQueuedBytes = 256 << 10, .writeStall = 30s});
}

TEST_F(WSChannel, AClientWhoseWriteStallsIsDropped) {
  // A queue of 1 GiB is far more than the 62.5 MiB the loop can send, so it cannot overflow and
  // only the stalled write, after 1 s, can drop the client.
  dropsAClientThatStopsReading({.maxQueuedBytes = std::size_t{1} << 30, .writeStall = 1s});
}

TEST_F(WSChannel, BadProvisioningPayloadsAndActiveModeRefusal) {
  auto conn = std::make_shared<RecordingConn>();
  auto sc = std::make_shared<safeConn>(conn);
  auto provision = [&](std::string payload) {
    protocol::Command cmd{.Type = "command",
                          .RequestID = "p",
                          .Operation = "system.provision_target_disk",
                          .Payload = std::move(payload)};
    app->dispatchWSCommand(sc, "ctl-w", cmd);
    // Reading the last event right away works because dispatch does the provisioning before it
    // returns and the recording connection completes each write at once.
    return conn->events().back();
  };
  for (const char* bad : {"", "[1]", "\"x\"", R"({"target_disk":5})"}) {
    auto ev = provision(bad);
    EXPECT_EQ(ev.at("event"), "provision_error") << bad;
    EXPECT_EQ(ev.at("error"), "invalid provisioning payload") << bad;
  }
  // These payloads are turned away before anything is started, so not even a started entry is
  // written.
  EXPECT_TRUE(auditActions().empty());

  // null is an empty request, refused by the installation itself.
  auto ev = provision("null");
  EXPECT_EQ(ev.at("error"), "disk provisioning is only available in bootstrap mode");
  ev = provision(R"({"target_disk":"/dev/sdb"})");
  EXPECT_EQ(ev.at("event"), "provision_error");
  EXPECT_EQ(ev.at("request_id"), "p");
  EXPECT_FALSE(ev.as_object().contains("deployment_id"));
  EXPECT_EQ(ev.at("error"), "disk provisioning is only available in bootstrap mode");
  // Both requests parsed, so each leaves a started entry followed by a failed one. The first has
  // no disk to name, and its detail is empty.
  EXPECT_EQ(auditActions(),
            (std::vector<std::string>{"provision.started ctl-w ",
                                      "provision.failed ctl-w disk provisioning is only available in bootstrap mode",
                                      "provision.started ctl-w /dev/sdb",
                                      "provision.failed ctl-w disk provisioning is only available in bootstrap mode"}));
}

TEST_F(WSChannel, OneInstallationAtATime) {
  // The App was made in active mode but holds a pointer to this configuration, so the change
  // reaches it without making it again.
  cfg.Mode = config::Mode::Bootstrap;
  auto first = std::make_shared<RecordingConn>(), second = std::make_shared<RecordingConn>();
  auto s1 = std::make_shared<safeConn>(first), s2 = std::make_shared<safeConn>(second);
  // The image is never fetched, because the scripted parted call fails first; the address and the
  // digest of 64 letters only have to get past the checks before that.
  const std::string payload =
      R"({"target_disk":"/dev/sdb","image_url":"http://127.0.0.1:1/os.tar.gz","image_sha256":")" +
      std::string(64, 'a') + R"("})";
  auto cmd = [&](std::string id) {
    return protocol::Command{
        .RequestID = std::move(id), .Operation = "system.provision_target_disk", .Payload = payload};
  };
  std::vector<std::string> logged;
  std::mutex logMu;
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  // Dispatch does not return until the installation has ended, so the one held at the gate needs a
  // thread of its own.
  std::thread installing([&] { app->dispatchWSCommand(s1, "ctl-w", cmd("one")); });
  runner.waitInside();  // the first installation is partitioning

  // Called on the test's thread while the first is still held: it must return with a refusal and
  // not wait for the lock, or the test would hang here.
  app->dispatchWSCommand(s2, "ctl-w", cmd("two"));
  ASSERT_EQ(second->events().size(), 1u);
  EXPECT_EQ(second->events()[0].at("request_id"), "two");
  EXPECT_EQ(second->events()[0].at("error"), "another provisioning operation is already running");

  runner.release();
  // Joining before the sink is removed and the events are read makes sure the first installation
  // has nothing left to log or send.
  installing.join();
  core::setLogSink(nullptr);
  {
    // Each stage it reached is a line of the agent's log.
    std::lock_guard lock(logMu);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) {
                              return l.ends_with(
                                  " info: provisioning stage partitioning (10%): Wiping and "
                                  "partitioning target disk...\n");
                            }),
              1)
        << fmt::format("{}", fmt::join(logged, ""));
  }
  auto events = first->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("event"), "provision_progress");
  EXPECT_EQ(core::json::encode(events[0].at("payload")),
            R"({"msg":"Wiping and partitioning target disk...","pct":10,"stage":"partitioning"})");
  EXPECT_EQ(events[1].at("event"), "provision_error");
  std::string failure = std::string(events[1].at("error").as_string());
  EXPECT_TRUE(failure.starts_with("provisioning failed at \"partitioning\": parted -s /dev/sdb mklabel gpt"))
      << failure;
  auto actions = auditActions();
  // Only the first installation appears: the refused second one left no audit entry at all.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], "provision.started ctl-w /dev/sdb");
  EXPECT_EQ(actions[1], "provision.failed ctl-w " + failure);

  // The lock was released: the next installation gets as far as the disk.
  runner.ran.clear();
  app->dispatchWSCommand(s2, "ctl-w", cmd("three"));
  EXPECT_EQ(second->events().back().at("request_id"), "three");
  EXPECT_EQ(runner.ran.back(), "parted -s /dev/sdb mklabel gpt");
}

TEST_F(WSChannel, DiskListingFailureEndsProvisioningWithoutAFailedEntry) {
  // Every command fails here, the disk listing first of all.
  struct Broken : cmdrunner::Runner {
    core::Result<std::string> Output(const std::string& name, const std::vector<std::string>&) override {
      return core::Error(name + ": exit status 1: no sysfs");
    }
    core::Result<void> Run(const std::string& name, const std::vector<std::string>& a) override {
      return Output(name, a).error();
    }
  } broken;
  makeApp({}, &broken);
  auto conn = std::make_shared<RecordingConn>();
  app->dispatchWSCommand(std::make_shared<safeConn>(conn), "ctl-w",
                         {.RequestID = "d", .Operation = "system.provision_target_disk", .Payload = "{}"});
  // One "lsblk:" comes from the runner's own error, the other is put in front by the code that
  // reports it. The App is in active mode, yet the answer is about disks: they are listed before
  // the mode is checked.
  EXPECT_EQ(conn->events().back().at("error"), "could not enumerate disks: lsblk: lsblk: exit status 1: no sysfs");
  // Unlike a refusal by mode, a failed listing leaves the started entry without a failed one after
  // it.
  EXPECT_EQ(auditActions(), std::vector<std::string>{"provision.started ctl-w "});
}

}  // namespace
}  // namespace veskarine::api
