/*
 * Runs the WebSocket client against a small node on a loopback port and checks signed upgrades,
 * matching of answers to commands, and the wording of failures. PairedNode supplies a real pairing
 * manager and the secret it issued; FakeNode accepts one connection on its own thread, verifies
 * the upgrade with that manager, then either refuses it or hands the socket to the test's script.
 * Script and client take turns over the connection, and what the serving thread recorded is read
 * after join(). The last test needs no connection and checks how progress is drawn as text.
 */
#include "tools/vesctl/lib/wsclient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/http.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

// A pairing manager with one paired controller, "ctl-1": the node's own
// verifier of the signed upgrade.
struct PairedNode {
  // Declared before mgr, so the manager is destroyed before the directory it was given.
  testutil::TempDir dir{"vesctl-ws"};
  std::unique_ptr<pairing::Manager> mgr;
  std::string secret;

  // Goes through pairing as a controller would: open an offer, confirm it with its code, and keep
  // the secret that comes back. Signatures made with creds() therefore verify against mgr.
  PairedNode() {
    auto m = pairing::NewManager(dir.path());
    EXPECT_TRUE(m.ok());
    mgr = std::move(*m);
    auto offer = mgr->InitPairing();
    EXPECT_TRUE(offer.ok());
    auto s = mgr->ConfirmPairing(offer->Code, "ctl-1", "test");
    EXPECT_TRUE(s.ok());
    secret = *s;
  }
  // Takes the address as an argument because a FakeNode has its port only after this object
  // exists.
  Credentials creds(const std::string& url) const {
    return Credentials{
        .nodeURL = url, .controllerID = "ctl-1", .label = "test", .sharedSecretHex = secret, .nodeID = "node-1"};
  }
};

// What a node refuses an upgrade with, whatever its signature.
struct Refusal {
  // 0 means no forced refusal: the signature check alone decides between an upgrade and a 401.
  unsigned status = 0;
  std::string body;
};

// A node on a loopback port serving one WebSocket connection: it checks
// the upgrade's signed query string with the pairing manager (401 "
// authentication failed: ..." when it does not verify, as the agent
// answers), then runs `script` on the accepted connection.
class FakeNode {
 public:
  // The acceptor is bound and listening before the thread starts, so url() is valid and a client
  // can connect at once. Script and refusal are moved into the thread's function, while the
  // manager is held by reference and must outlive this object.
  FakeNode(pairing::Manager& mgr, std::function<void(Socket&)> script, Refusal refusal = {})
      : mgr_(mgr), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), refusal = std::move(refusal)] {
      try {
        serve(script, refusal);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  ~FakeNode() { join(); }
  // May be called more than once. Tests call it to read the results; the destructor calls it again
  // for tests that an ASSERT ended early.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string peer() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // After join(): the upgrade's request target, the verifier's verdict
  // ("" when it passed) and any exception of the serving thread.
  std::string target, verifyError, failure_;

 private:
  // Uses the throwing forms of the socket calls, so a network error ends the function and lands in
  // failure_.
  void serve(const std::function<void(Socket&)>& script, const Refusal& refusal) {
    tcp::socket sock(ioc_);
    acceptor_.accept(sock);
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(sock, buf, req);
    target = std::string(req.target());
    const std::string_view t = target;
    const auto q = t.find('?');
    // Without a "?" the query is empty, and substr(0, npos) below yields the whole target as the
    // path.
    const std::string query(q == std::string_view::npos ? "" : t.substr(q + 1));
    // The signature covers the decoded path, so escapes are undone before verifying. A path that
    // cannot be decoded is verified as an empty one.
    auto path = core::http::unescapePath(t.substr(0, q));
    auto verdict = mgr_.Verify(pairing::queryValue(query, "controller"), "GET", path ? *path : "",
                               pairing::queryValue(query, "timestamp"), pairing::queryValue(query, "nonce"),
                               pairing::queryValue(query, "signature"), "");
    // Recorded before any refusal is sent, so a test with a forced status can still see how the
    // signature fared.
    if (!verdict) verifyError = verdict.error().message();
    // A forced refusal takes priority over the verdict: with status 403 even a correctly signed
    // upgrade gets 403 and the given body.
    if (refusal.status != 0 || !verdict) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refusal.status != 0 ? refusal.status : 401),
                                              11};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = refusal.status != 0 ? refusal.body : "authentication failed: " + verifyError + "\n";
      res.prepare_payload();
      bhttp::write(sock, res);
      return;
    }
    Socket ws(std::move(sock));
    // The upgrade request was already read from the socket above, so it is passed in; a plain
    // accept() would wait for another one.
    ws.accept(req);
    script(ws);
  }

  pairing::Manager& mgr_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string readText(Socket& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

// As the agent writes them: one JSON object and a line feed per message.
void sendEvent(Socket& ws, const std::string& json) {
  ws.text(true);
  ws.write(asio::buffer(json + "\n"));
}

// Keeps the connection open until the client ends it, so the client's error comes from what the
// script sent and not from a dropped connection. The read is expected to fail, and its error is
// ignored.
void waitForHangUp(Socket& ws) {
  beast::flat_buffer b;
  beast::error_code ignored;
  ws.read(b, ignored);
}

// Has no request_id, so it answers no command. Its keys stand in the order the encoder writes
// them, because a test compares the encoded event with this text.
constexpr const char* kBroadcast =
    R"({"type":"event","deployment_id":"d9","event":"log_line","timestamp":"2026-12-22T10:00:00Z","payload":{"detail":"hi"}})";

std::string errorText(const core::Error& e) {
  return e.message();
}

// The script's reads and writes mirror the client's calls below, so changing the order on one side
// can leave both waiting. The vector of commands is filled on the serving thread and is read here
// only after join().
TEST(WSClient, SignedUpgradeCommandsAndAnswers) {
  PairedNode node;
  std::vector<std::string> commands;
  FakeNode fake(*node.mgr, [&commands](Socket& ws) {
    // Sent before any command, so the first readEvent() has something to return.
    sendEvent(ws, kBroadcast);
    commands.push_back(readText(ws));
    // Someone else's answer and a broadcast come before ours.
    sendEvent(ws, R"({"type":"event","request_id":"r-other","deployment_id":"d1","event":"operation.result",)"
                  R"("timestamp":"2026-12-22T10:00:01Z","payload":{"wrong":true}})");
    sendEvent(ws, kBroadcast);
    sendEvent(ws, R"({"type":"event","request_id":"r-1","deployment_id":"d1","event":"operation.result",)"
                  R"("timestamp":"2026-12-22T10:00:02Z","payload":{"ok":[1,"two"]}})");
    commands.push_back(readText(ws));
    sendEvent(ws, R"({"type":"event","request_id":"r-2","event":"operation.error",)"
                  R"("timestamp":"2026-12-22T10:00:03Z","error":"deployment_id is required"})");
    // An orderly close, which the client's last readEvent() must report as ErrConnectionClosed.
    ws.close(websocket::close_code::normal);
  });

  auto ws = WSClient::connect(node.creds(fake.url()), fake.url(), std::chrono::seconds(10));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto first = (*ws)->readEvent();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(core::json::encode(*first), kBroadcast);
  EXPECT_EQ(requestIDOf(*first), "");

  ASSERT_TRUE((*ws)
                  ->sendCommand({.Type = "operation",
                                 .RequestID = "r-1",
                                 .DeploymentID = "d1",
                                 .Operation = "ping",
                                 .Payload = R"({"a": [1, 2]})"})
                  .ok());
  // Passes over the answer to r-other and the broadcast, and returns the event whose request id is
  // r-1.
  auto answer = awaitAnswer(**ws, "r-1", std::chrono::seconds(10));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->event, "operation.result");
  EXPECT_FALSE(answer->error);
  ASSERT_TRUE(answer->payload);
  EXPECT_EQ(core::json::encode(*answer->payload), R"({"ok":[1,"two"]})");

  // No deployment id and no payload: both keys left out.
  ASSERT_TRUE((*ws)
                  ->sendCommand({.Type = "operation",
                                 .RequestID = "r-2",
                                 .DeploymentID = "",
                                 .Operation = "system.provision_target_disk",
                                 .Payload = ""})
                  .ok());
  answer = awaitAnswer(**ws, "r-2");
  // An operation.error event is still an answer: the call succeeds, and the node's complaint is in
  // the event's error field.
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->event, "operation.error");
  EXPECT_EQ(answer->error, "deployment_id is required");
  EXPECT_FALSE(answer->payload);

  auto end = (*ws)->readEvent();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(core::is(end.error(), ErrConnectionClosed)) << end.error().message();

  // Waits for the serving thread before its fields and the commands are read.
  fake.join();
  EXPECT_EQ(fake.failure_, "");
  EXPECT_EQ(fake.verifyError, "");
  EXPECT_TRUE(fake.target.starts_with("/api/v2/ws?controller=ctl-1&timestamp=")) << fake.target;
  EXPECT_NE(fake.target.find("&nonce="), std::string::npos);
  EXPECT_NE(fake.target.find("&signature="), std::string::npos);
  // Fatal on purpose, since the lines below index the vector.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], R"({"type":"operation","request_id":"r-1","deployment_id":"d1","operation":"ping",)"
                         R"("payload":{"a":[1,2]}})");
  EXPECT_EQ(commands[1], R"({"type":"operation","request_id":"r-2","operation":"system.provision_target_disk"})");
}

// Covers refusals by the manager's verdict and refusals forced by the node. The client's message
// is the status, followed by the body if there is one: an empty body gives "HTTP 403" with no
// colon after it.
TEST(WSClient, RefusedUpgradeNamesStatusAndReason) {
  PairedNode node;
  struct Case {
    const char* name;
    std::string controller;
    std::string secret;  // "" = the paired one
    Refusal refusal;
    std::string want;  // after "websocket upgrade refused by <peer>: "
  };
  // Valid hex of the usual length, so the client signs without trouble and the refusal comes from
  // the node's check.
  const std::string wrongSecret(64, 'a');
  // In the last case CR, LF and ESC each turn into a space and the final line feed is dropped, so
  // a node's reply cannot move the cursor or clear the user's terminal.
  const Case cases[] = {
      {"wrong secret", "ctl-1", wrongSecret, {}, "HTTP 401: authentication failed: signature mismatch"},
      {"unknown controller", "ctl-9", "", {}, "HTTP 401: authentication failed: unknown controller"},
      {"refused origin, no body", "ctl-1", "", {403, ""}, "HTTP 403"},
      {"control characters in the body", "ctl-1", "", {400, "bad\r\nrequest\x1b[2J\n"}, "HTTP 400: bad  request [2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script runs only after an accepted upgrade, so reaching it is itself a failure.
    FakeNode fake(
        *node.mgr, [](Socket&) { ADD_FAILURE() << "upgraded"; }, c.refusal);
    Credentials creds = node.creds(fake.url());
    creds.controllerID = c.controller;
    // An empty secret in the table keeps the one from pairing.
    if (!c.secret.empty()) creds.sharedSecretHex = c.secret;
    auto ws = WSClient::connect(creds, fake.url(), std::chrono::seconds(10));
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(errorText(ws.error()), "websocket upgrade refused by " + fake.peer() + ": " + c.want);
    fake.join();
    EXPECT_EQ(fake.failure_, "");
  }
}

// Each script first reads the command, so sendCommand succeeds and the failure falls into the wait
// for the answer. The cases separate a close frame, a bare loss of the connection, a message that
// cannot be parsed and a timeout.
TEST(WSClient, WaitForAnswerEndsWithTheConnection) {
  PairedNode node;
  struct Case {
    const char* name;
    std::function<void(Socket&)> script;
    std::optional<std::chrono::milliseconds> timeout;
    std::string want;  // "<peer>" stands for the node's address
  };
  const Case cases[] = {
      {"closed before the answer",
       [](Socket& ws) {
         (void)readText(ws);
         sendEvent(ws, kBroadcast);
         ws.close(websocket::close_code::going_away);
       },
       std::nullopt, "connection closed before the answer came"},
      {"network connection dropped",
       [](Socket& ws) {
         (void)readText(ws);
         // Closes the TCP socket without a close frame, which the client reports as a lost
         // connection and not as a closed one.
         beast::get_lowest_layer(ws).close();
       },
       std::nullopt, "read from <peer>: connection lost"},
      {"not JSON",
       [](Socket& ws) {
         (void)readText(ws);
         sendEvent(ws, "hello");
         waitForHangUp(ws);
       },
       std::nullopt, "<peer> sent a message that is not JSON: "},
      {"no answer in time",
       [](Socket& ws) {
         (void)readText(ws);
         // An unrelated event does not count as the answer, so the wait still runs into its 50 ms
         // limit.
         sendEvent(ws, kBroadcast);
         waitForHangUp(ws);  // the client gives up first
       },
       std::chrono::milliseconds(50), "no answer from <peer>: timed out after 50 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode fake(*node.mgr, c.script);
    auto ws = WSClient::connect(node.creds(fake.url()), fake.url(), std::chrono::seconds(10));
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    ASSERT_TRUE(
        (*ws)
            ->sendCommand(
                {.Type = "operation", .RequestID = "r-1", .DeploymentID = "d1", .Operation = "ping", .Payload = ""})
            .ok());
    auto answer = awaitAnswer(**ws, "r-1", c.timeout);
    ASSERT_FALSE(answer.ok());
    std::string want = c.want;
    // The port is known only once the node is listening, so the address is filled in here; 6 is
    // the length of the placeholder. The first case has none and stays as it is.
    if (auto p = want.find("<peer>"); p != std::string::npos) want.replace(p, 6, fake.peer());
    // Compares only the start, because the message for bad JSON goes on with details of the parse.
    EXPECT_TRUE(errorText(answer.error()).starts_with(want)) << answer.error().message();
    // Has to come before join(): a script blocked in waitForHangUp would otherwise keep the
    // thread, and so the test, waiting.
    ws->reset();  // hangs up, which ends the scripts that wait for it
    fake.join();
    EXPECT_EQ(fake.failure_, "");
  }
}

// The bar has 20 cells of 5 percent each, rounded down: 4 fills none, 45 fills 9, and 99 fills 19,
// so a full bar appears only at 100. Values outside 0 to 100 are clamped, as -7 and 250 show. An
// empty stage or message leaves out its separator too, and control characters become one space
// each.
TEST(WSClient, ProgressLines) {
  struct Case {
    std::string stage;
    std::int64_t pct;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"partitioning", 10, "Wiping and partitioning target disk...",
       "[##------------------]  10% partitioning  Wiping and partitioning target disk..."},
      {"mounting", 45, "Mounting target volumes...",
       "[#########-----------]  45% mounting  Mounting target volumes..."},
      {"downloading", 4, "x", "[--------------------]   4% downloading  x"},
      {"downloading", 99, "x", "[###################-]  99% downloading  x"},
      {"complete", 100, "Done", "[####################] 100% complete  Done"},
      {"validating", 0, "", "[--------------------]   0% validating"},
      {"", 50, "no stage", "[##########----------]  50%  no stage"},
      {"odd", -7, "below", "[--------------------]   0% odd  below"},
      {"odd", 250, "above", "[####################] 100% odd  above"},
      {"st\x1b[2Jage", 20, "line\r\nbreak", "[####----------------]  20% st [2Jage  line  break"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderProgress(c.stage, c.pct, c.msg), c.want);
}

}  // namespace
}  // namespace veskarine::vesctl
