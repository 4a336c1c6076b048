// The client's side of TLS: which node key it accepts, against a real TLS
// server holding a real node identity, and that nothing of a request
// reaches a node it refuses.
#include "tools/vesctl/lib/tls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "internal/identity/identity.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vesctl/lib/client.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::vesctl {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A node identity made the node's way, in a directory of its own.
struct NodeKey {
  // Reads dir while initialising id, which works because members are initialised in declaration
  // order: dir has to stay declared above id.
  NodeKey() : id(*identity::LoadOrCreate(dir.path())) {}
  // The same form that credentials keep in nodeKeySHA256.
  std::string pin() const { return keyPin(id.PublicKey); }
  testutil::TempDir dir{"vesctl-tls"};
  identity::Identity id;
};

// Serves one TLS connection with the node's certificate: reads one
// request, answers 200 with the request's body length. `received` holds
// what arrived (empty when the client left after the handshake).
class TlsServer {
 public:
  // Certificate and key are loaded during construction, so the node's directory is not read again
  // later. maxVersion caps the protocol, which lets a test offer a server that stops at TLS 1.2.
  explicit TlsServer(const NodeKey& node, int maxVersion = TLS1_3_VERSION) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(node.dir.path() + "/identity.crt");
    ctx_.use_private_key_file(node.dir.path() + "/identity.key", asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(ctx_.native_handle(), maxVersion);
    // Port 0 lets the system choose a free port; url() and peer() read the chosen one back from
    // the acceptor.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Started last, once the socket is listening. A client that connects before serve() reaches
    // accept waits in the backlog and is not refused.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() blocks in accept until someone connects, so a test that creates a server must also
  // make one connection, or this join does not return.
  ~TlsServer() { thread_.join(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string peer() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Only after the client's request has returned.
  const std::string& received() const { return received_; }

 private:
  // Handshake and read errors end the function early and leave received_ empty, which is what the
  // refusal tests look for.
  void serve() {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket> s(acceptor_.accept(), ctx_);
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(s, buf, req, ec);
    if (ec) return;
    std::ostringstream raw;
    // Writes the parsed request out again as text, so received_ holds start line, headers and body
    // in HTTP/1.1 form without the TLS layer.
    raw << req;
    // Set before the answer is written, so it is complete by the time a client has its response.
    received_ = raw.str();
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    // Echoing the length lets the client's side confirm that the whole body arrived.
    res.body() = std::to_string(req.body().size());
    res.prepare_payload();
    bhttp::write(s, res, ec);
    s.shutdown(ec);
  }

  asio::io_context ioc_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_, tcp::v4()};
  std::string received_;
  std::thread thread_;
};

// Calls checkNodeKey directly, without a connection; peer only serves to name the node in
// messages. The cases fix the precedence: a matching pin is accepted although the node id belongs
// to another node, and a wrong pin is refused although the node id matches. The node id decides
// only when no pin is set.
TEST(NodeKey, WhichKeysATrustAccepts) {
  NodeKey node, other;
  const std::string peer = "node:8443";
  // A pin that shares the node's fingerprint but not its key.
  std::string lookalike = node.pin();
  // Changes the last digit whatever it was: "7" becomes "0" and "0" becomes "1".
  lookalike.back() = lookalike.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    NodeTrust trust;
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {"anything", {}, ""},
      {"its pin", {.pinnedKey = node.pin(), .nodeID = other.id.NodeID}, ""},
      {"its pin in capitals", {.pinnedKey = core::toUpper(node.pin()), .nodeID = {}}, ""},
      {"its node id", {.pinnedKey = {}, .nodeID = node.id.NodeID}, ""},
      {"another pin",
       {.pinnedKey = other.pin(), .nodeID = node.id.NodeID},
       "node certificate changed: node:8443 presents fingerprint " + node.id.Fingerprint() + ", but fingerprint " +
           other.id.Fingerprint() + " was pinned at pairing; pair again if the node was reset on purpose"},
      {"the same fingerprint, another key",
       {.pinnedKey = lookalike, .nodeID = {}},
       "node certificate changed: node:8443 presents another key with the pinned fingerprint " + node.id.Fingerprint() +
           " (SHA-256 " + node.pin() + ", pinned " + lookalike + "); pair again if the node was reset on purpose"},
      {"another node id",
       {.pinnedKey = {}, .nodeID = other.id.NodeID},
       "node certificate changed: node:8443 presents fingerprint " + node.id.Fingerprint() + " (node " +
           node.id.NodeID + "), not that of node " + other.id.NodeID + "; pair again if the node was reset on purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkNodeKey(c.trust, node.id.PublicKey, peer);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Callers can recognise a refusal by this error value, without parsing the message.
      EXPECT_TRUE(core::is(r.error(), ErrNodeKeyChanged));
    }
  }
  // The fingerprint can be derived from the pin alone, so a message can name the pinned key
  // without having it.
  EXPECT_EQ(pinFingerprint(node.pin()), node.id.Fingerprint());
}

TEST(TlsClient, TalksToTheNodeItTrustsAndToNoOther) {
  NodeKey node, other;
  {
    // Any key, as pairing starts: the answer tells which one.
    TlsServer server(node);
    // 102400 bytes; a TLS record carries at most 16384, so this takes at least seven.
    std::string body(100 * 1024, 'b');  // several records
    auto r = request(server.url(), "POST", "/up", {}, body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(body.size()));
    // With no trust given, the key is reported and not judged, and the caller can pin it from
    // here.
    EXPECT_EQ(r->nodeKey, node.id.PublicKey);
    EXPECT_TRUE(server.received().starts_with("POST /up HTTP/1.1\r\n")) << server.received();
    EXPECT_NE(server.received().find("\r\nHost: " + server.peer() + "\r\n"), std::string::npos);
  }
  {
    // Signed with credentials pinned to this node.
    TlsServer server(node);
    // The secret only has to be valid hex, because this server does not verify signatures.
    Credentials creds{.nodeURL = server.url(),
                      .controllerID = "ctl",
                      .label = "",
                      .sharedSecretHex = std::string(64, '7'),
                      .nodeID = node.id.NodeID,
                      .nodeKeySHA256 = node.pin()};
    auto r = signedRequest(creds, server.url(), "GET", "/api/v2/activity", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(server.received().find("X-Veskarine-Signature: "), std::string::npos);
  }
  // Credentials of the other node: refused after the handshake, before a
  // byte of the signed request leaves.
  const Credentials pinnedElsewhere{.nodeURL = "",
                                    .controllerID = "ctl",
                                    .label = "",
                                    .sharedSecretHex = std::string(64, '7'),
                                    .nodeID = node.id.NodeID,
                                    .nodeKeySHA256 = other.pin()};
  // Without a pin the node id decides. The credentials above are the reverse case, with the right
  // node id but another node's pin.
  const Credentials pairedElsewhere{.nodeURL = "",
                                    .controllerID = "ctl",
                                    .label = "",
                                    .sharedSecretHex = std::string(64, '7'),
                                    .nodeID = other.id.NodeID};
  // Each server takes one connection, so every set of credentials gets a new one.
  for (const Credentials* creds : {&pinnedElsewhere, &pairedElsewhere}) {
    TlsServer server(node);
    auto r = signedRequest(*creds, server.url(), "GET", "/api/v2/activity", "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), ErrNodeKeyChanged)) << r.error().message();
    EXPECT_EQ(server.received(), "");
  }
  // Credentials that name no node cannot judge a key at all.
  const Credentials blind{
      .nodeURL = "", .controllerID = "ctl", .label = "", .sharedSecretHex = std::string(64, '7'), .nodeID = ""};
  // Nothing needs to listen on port 1: the expected error is about the credentials and not a
  // failed connection, so the check comes before connecting.
  auto r = signedRequest(blind, "https://127.0.0.1:1", "GET", "/api/v2/activity", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the credentials hold neither a pinned node key nor a node id to check the node's certificate against: "
            "pair again");
}

TEST(TlsClient, SpeaksOnlyTls13) {
  NodeKey node;
  TlsServer server(node, TLS1_2_VERSION);
  auto r = request(server.url(), "GET", "/api/v2/system/info", {}, "");
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the rest of the message is the reason for the failed
  // handshake.
  EXPECT_TRUE(r.error().message().starts_with("tls handshake with " + server.peer() + ": ")) << r.error().message();
  EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace veskarine::vesctl
