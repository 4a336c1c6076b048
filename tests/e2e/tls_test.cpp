// The control API over TLS on the built agent: pairing, signed calls and
// the WebSocket through the controller CLI, the key it pins against the
// node's console and an independent TLS client, a node whose certificate
// changed, and the plain port beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/fd.hpp"
#include "internal/identity/identity.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The fingerprint the agent's dashboard shows, "" until it shows one.
std::string consoleFingerprint(const AgentProcess& agent) {
  std::string screen;
  waitFor([&] {
    screen = agent.screen();
    return screen.find("Fingerprint   ") != std::string::npos;
  });
  auto p = screen.find("Fingerprint   ");
  return p == std::string::npos ? "" : screen.substr(p + 14, 8);
}

// The word after `label` in text ("" when absent).
std::string after(const std::string& text, const std::string& label) {
  auto p = text.find(label);
  if (p == std::string::npos) return "";
  p += label.size();
  return text.substr(p, text.find_first_of(" ).\n", p) - p);
}

// The SHA-256 of the Ed25519 key in the certificate the port presents, as
// OpenSSL's own tools read it.
std::string servedKeySHA256(int port) {
  auto r = runCommand({"sh", "-c",
                       fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                                   "openssl x509 -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 32 | "
                                   "sha256sum | cut -d' ' -f1",
                                   port)});
  return std::string(core::trimSpace(r.output));
}

CommandResult vesctlAt(const std::string& node, const std::string& configDir, std::vector<std::string> args,
                       const std::string& input = "") {
  std::vector<std::string> argv = {VESCTL_BINARY, "--node", node, "--config-dir", configDir};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(std::move(argv), input);
}

TEST(TlsPort, ServesTheApiAndTheWebSocketBesideThePlainPort) {
  MinionNode node;
  node.agent.vesctlOverTLS = true;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  AgentProcess& agent = node.agent;
  EXPECT_THAT(agent.stderrText(), HasSubstr(fmt::format(" TLS listening on :{}\n", agent.tlsPort)));

  // What the person compares at pairing is what the console shows, and it
  // begins the pin of the key the port really serves.
  const std::string shown = after(node.lastOutput, "Node fingerprint: ");
  EXPECT_EQ(shown.size(), 8u) << node.lastOutput;
  EXPECT_EQ(consoleFingerprint(agent), shown) << agent.screen();
  EXPECT_THAT(node.lastOutput, HasSubstr("Pinned its TLS key (fingerprint " + shown + ")."));
  auto creds = vesctl::loadCredentials(agent.vesctlConfigDir());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->nodeURL, agent.tlsURL());
  EXPECT_EQ(creds->nodeKeySHA256, servedKeySHA256(agent.tlsPort));
  EXPECT_TRUE(creds->nodeKeySHA256.starts_with(shown)) << creds->nodeKeySHA256;
  EXPECT_EQ(creds->nodeID.substr(4, 8), shown);

  // Signed calls over TLS: a package upload and the deployments.
  auto id = node.installEcho(false);
  ASSERT_TRUE(id) << node.lastOutput << agent.stderrText();
  ASSERT_EQ(agent.vesctl({"-o", "json", "start", *id}).status, 0);

  // The WebSocket over TLS: events to a watcher, an operation's answer.
  Background watch(
      {VESCTL_BINARY, "--node", agent.tlsURL(), "--config-dir", agent.vesctlConfigDir(), "watch", "-o", "jsonl"});
  auto op = agent.vesctl({"-o", "json", "op", *id, "echo", "--data", R"({"over":"tls"})"});
  EXPECT_EQ(op.status, 0) << op.output;
  EXPECT_THAT(op.output, HasSubstr(R"({"over":"tls"})"));
  ASSERT_EQ(agent.vesctl({"-o", "json", "stop", *id}).status, 0);
  EXPECT_TRUE(watch.waitFor("\"state_changed\"")) << watch.output();

  // The plain port answers as before, and the same credentials sign there.
  Conn plain(agent.port);
  std::string info = plain.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(info.starts_with("HTTP/1.1 200 OK\r\n")) << info;
  EXPECT_THAT(info, HasSubstr("\"fingerprint\":\"" + shown + "\""));
  auto overPlain = vesctlAt(agent.url(), agent.vesctlConfigDir(), {"-o", "json", "deployments"});
  EXPECT_EQ(overPlain.status, 0) << overPlain.output;
  EXPECT_THAT(overPlain.output, HasSubstr(*id));
  EXPECT_THAT(overPlain.output, Not(HasSubstr("unencrypted")));

  // Another TLS client gets the same API; TLS 1.2 and plain HTTP get no
  // answer from the TLS port, which keeps serving.
  auto curl = runCommand({"curl", "-sk", agent.tlsURL() + "/api/v2/system/info"});
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_THAT(curl.output, HasSubstr("\"node_id\":\"" + creds->nodeID + "\""));
  EXPECT_NE(runCommand({"curl", "-sk", "--tls-max", "1.2", agent.tlsURL() + "/api/v2/system/info"}).status, 0);
  Conn wrongProtocol(agent.tlsPort);
  EXPECT_EQ(wrongProtocol.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n"), "");
  EXPECT_EQ(agent.vesctl({"call", "GET", "/api/v2/system/hardware"}).status, 0);

  // Shutdown ends the TLS server too (the open WebSocket does not hold it).
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.stderrText();
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

TEST(TlsPort, ACertificateThatChangedIsRefused) {
  // Node A, with one controller paired over TLS and one over plain HTTP.
  AgentProcess a;
  ASSERT_TRUE(a.startServing({}, {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode})) << a.stderrText();
  const std::string pinnedDir = a.vesctlConfigDir();
  const std::string plainDir = (a.workDir() / "vesctl-plain").string();
  auto paired = vesctlAt(a.tlsURL(), pinnedDir, {"pair", "--id", "over-tls"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;
  auto pairedPlain = vesctlAt(a.url(), plainDir, {"pair", "--id", "over-http"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(pairedPlain.status, 0) << pairedPlain.output;
  EXPECT_THAT(pairedPlain.output, HasSubstr("paired over plain HTTP"));
  const std::string fingerprintA = consoleFingerprint(a);
  ASSERT_EQ(fingerprintA.size(), 8u);
  const std::string nodeA = vesctl::loadCredentials(pinnedDir)->nodeID;
  const int tlsPort = a.tlsPort;
  a.signal(SIGTERM);
  ASSERT_EQ(a.wait(), 0);

  // Node B, another identity, answers on A's address.
  {
    AgentProcess b;
    ASSERT_TRUE(b.startServing({"-tls-port", std::to_string(tlsPort)})) << b.stderrText();
    const std::string fingerprintB = consoleFingerprint(b);
    ASSERT_EQ(fingerprintB.size(), 8u);
    ASSERT_NE(fingerprintB, fingerprintA);
    const std::string peer = fmt::format("127.0.0.1:{}", tlsPort);
    const std::string pinnedRefusal = fmt::format(
        "vesctl: node certificate changed: {} presents fingerprint {}, but fingerprint {} was pinned at pairing; "
        "pair again if the node was reset on purpose\n",
        peer, fingerprintB, fingerprintA);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"call", "GET", "/api/v2/system/hardware"}, {"watch"}, {"info"}}) {
      SCOPED_TRACE(args[0]);
      auto r = vesctlAt(a.tlsURL(), pinnedDir, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.output, pinnedRefusal);
    }
    // Unpinned credentials check the key against the node id of their
    // pairing, and pin nothing that fails.
    auto r = vesctlAt(a.tlsURL(), plainDir, {"-o", "json", "deployments"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output,
                HasSubstr(fmt::format("vesctl: node certificate changed: {} presents fingerprint {} (node ves-{}", peer,
                                      fingerprintB, fingerprintB)));
    EXPECT_THAT(r.output, HasSubstr(fmt::format("), not that of node {};", nodeA)));
    EXPECT_EQ(vesctl::loadCredentials(plainDir)->nodeKeySHA256, "");
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0);
  }

  // Node A again, on its own disk: the same key, so the pin holds, and the
  // plain pairing's first TLS use pins it.
  AgentProcess again(a);
  ASSERT_TRUE(again.startServing({"-tls-port", std::to_string(tlsPort)})) << again.stderrText();
  auto pinned = vesctlAt(a.tlsURL(), pinnedDir, {"call", "GET", "/api/v2/system/hardware"});
  EXPECT_EQ(pinned.status, 0) << pinned.output;
  auto first = vesctlAt(a.tlsURL(), plainDir, {"-o", "json", "deployments"});
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output,
              HasSubstr(fmt::format("vesctl: pinned the TLS key of node {} (fingerprint {})\n", nodeA, fingerprintA)));
  EXPECT_EQ(vesctl::loadCredentials(plainDir)->nodeKeySHA256, vesctl::loadCredentials(pinnedDir)->nodeKeySHA256);
  auto later = vesctlAt(a.tlsURL(), plainDir, {"-o", "json", "deployments"});
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_THAT(later.output, Not(HasSubstr("pinned")));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// A stand-in that holds a key of its own and answers the pairing routes
// with what it is given, one connection at a time, until stopped.
class FakeNode {
 public:
  FakeNode(const std::string& keyDir, std::string initAnswer, std::string confirmAnswer)
      : ctx_(boost::asio::ssl::context::tls_server), init_(std::move(initAnswer)), confirm_(std::move(confirmAnswer)) {
    ctx_.use_certificate_chain_file(keyDir + "/identity.crt");
    ctx_.use_private_key_file(keyDir + "/identity.key", boost::asio::ssl::context::pem);
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    stop_ = true;
    core::Fd(connectLoopback(port())).reset();  // a connection, closed at once, wakes the accept
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::atomic<int> confirms{0};

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(acceptor_.accept(), ctx_);
      if (stop_) return;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      if (!ec) http::read(s, buf, req, ec);
      if (ec) continue;
      const bool init = req.target() == "/api/v2/pairing/init";
      confirms += req.target() == "/api/v2/pairing/confirm" ? 1 : 0;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = init ? init_ : confirm_;
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_, boost::asio::ip::tcp::v4()};
  std::string init_, confirm_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TlsPort, PairingRefusesANodeWhoseCertificateDisagreesWithWhatItSays) {
  // The real node's names, and a stranger's key in front of it.
  testutil::TempDir node{"tls-node"}, stranger{"tls-stranger"};
  auto real = identity::LoadOrCreate(node.path());
  auto fake = identity::LoadOrCreate(stranger.path());
  ASSERT_TRUE(real.ok() && fake.ok());
  auto answers = [](const identity::Identity& claimed) {
    return std::pair{fmt::format(R"({{"expires_in_seconds":299,"fingerprint":"{}"}})", claimed.Fingerprint()),
                     fmt::format(R"({{"shared_secret":"{}","node_id":"{}"}})", std::string(64, 'a'), claimed.NodeID)};
  };
  struct Case {
    const char* name;
    std::string init, confirm;
    std::string refusal;
    int confirms;  // how many confirmations (with the code) reached the stand-in
  };
  const auto [realInit, realConfirm] = answers(*real);
  const auto [fakeInit, fakeConfirm] = answers(*fake);
  const Case cases[] = {
      {"relays the node's fingerprint", realInit, realConfirm,
       fmt::format("reports fingerprint \"{}\", but its certificate's key has fingerprint {}", real->Fingerprint(),
                   fake->Fingerprint()),
       0},
      {"shows its own fingerprint, relays the node's id", fakeInit, realConfirm,
       fmt::format("says it is node \"{}\", but its certificate's key is that of node {}", real->NodeID, fake->NodeID),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode stand(stranger.path(), c.init, c.confirm);
    testutil::TempDir config{"tls-vesctl"};
    auto r = vesctlAt(stand.url(), config.path(), {"pair"}, std::string("123456") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr(c.refusal)) << r.output;
    EXPECT_EQ(stand.confirms, c.confirms);
    EXPECT_FALSE(std::filesystem::exists(config / "credentials.json"));
  }
}

TEST(TlsPort, ZeroTurnsItOff) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({"-tls-port", "0"})) << agent.stderrText();
  EXPECT_EQ(agent.vesctl({"-o", "json", "info"}).status, 0);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_THAT(agent.stderrText(), Not(HasSubstr("TLS listening")));
}

}  // namespace
}  // namespace veskarine::e2e
