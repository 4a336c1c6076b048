// The server over TLS with a real node identity and real TLS clients on
// loopback: requests and bodies that span many records, the WebSocket,
// and strangers who stall or garble the handshake.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/api/app.hpp"
#include "internal/api/server.hpp"
#include "internal/api/tls.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/api/fakes.hpp"
#include "tests/testutil/signing.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::api {
namespace {

namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

ssl::context clientContext(int maxVersion = TLS1_3_VERSION) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
  return ctx;
}

// Whether the server ends a connection that has sent `bytes` and then
// nothing, within a wait far longer than the handshake's deadline.
bool endsStalledConnection(int port, std::string_view bytes) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // For the empty case nothing is written, so the server sees a bare TCP connection and no TLS
  // byte.
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes));
  pollfd p{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
  // Polling in slices of 100 ms lets the loop look at the clock again while the server stays
  // silent. The 20 s limit leaves ample room for the 1 s deadline the caller configures.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (::poll(&p, 1, 100) == 1) {
      char buf[512];
      boost::system::error_code ec;
      // Readable does not yet mean ended: the server may send an alert first. Reading goes on past
      // such bytes until an error, the end of stream included, shows that the connection is over.
      for (;;) {
        s.read_some(asio::buffer(buf), ec);
        if (ec) return true;  // the server's end of stream (after any alert it sent)
      }
    }
  }
  return false;
}

// A test calls serve() first and connect() after it, since connect() needs the port. The fields
// are destroyed in reverse order, so the server goes before the pools and the TLS context it was
// given, and the directory goes last.
struct TlsServing : ::testing::Test {
  TlsServing() {
    id = *identity::LoadOrCreate(tmp / "identity");
    auto cert = identity::LoadServingCertificate(id, tmp / "identity");
    EXPECT_TRUE(cert->stored);
    pem = cert->pem;
    tls = *NewTlsContext(id.PrivateKey, pem);
  }
  ~TlsServing() override {
    // The server is null when a test never got as far as serve(). The WebSocket test has already
    // shut down and joined by now, so both calls run a second time there.
    if (server) server->shutdown(std::chrono::steady_clock::now() + 5s);
    io.join();
  }
  void serve(core::http::Handler h, ServerOptions options = {}) {
    // The TLS context is taken from the field at this moment, so a test that wants other limits
    // must replace the field before it calls serve().
    options.tls = tls;
    server = std::make_unique<Server>(io, workers, std::move(h), options);
    // Port 0 lets the system pick a free port; connect() asks the server for the number.
    ASSERT_TRUE(server->listen(0).ok());
    server->start();
    io.run();
  }
  // A TLS connection to the server from `source`, handshake done (or ec
  // set).
  std::unique_ptr<ssl::stream<tcp::socket>> connect(boost::system::error_code& ec, int maxVersion = TLS1_3_VERSION,
                                                    const char* source = "127.0.0.1") {
    // Each call replaces this context while streams from earlier calls may still be open. That
    // works because every OpenSSL connection holds its own reference to the context it was created
    // from.
    clientTls = std::make_unique<ssl::context>(clientContext(maxVersion));
    auto s = std::make_unique<ssl::stream<tcp::socket>>(client, *clientTls);
    // Opening and binding by hand, before connecting, fixes the source address the server sees;
    // port 0 leaves the source port to the system. Failures up to the TCP connection throw, so ec
    // speaks of the TLS handshake alone.
    s->next_layer().open(tcp::v4());
    s->next_layer().bind({asio::ip::make_address(source), 0});
    s->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
    s->handshake(ssl::stream_base::client, ec);
    return s;
  }

  testutil::TempDir tmp{"tls-serving"};
  identity::Identity id;
  std::string pem;
  std::shared_ptr<TlsContext> tls;
  IoPool io{2};
  WorkerPool workers;
  std::unique_ptr<Server> server;
  asio::io_context client;
  std::unique_ptr<ssl::context> clientTls;
};

TEST_F(TlsServing, RequestsAndBodiesOfManyRecordsOnOneConnection) {
  // Echoes the request's body back, twice, with its length in a header.
  serve([](core::http::ResponseWriter& w, core::http::Request& r) {
    // The limit of 1,048,576 bytes lies above the largest body sent below, 300,000 bytes, so no
    // request is cut short.
    auto body = r.readUpTo(1 << 20);
    ASSERT_TRUE(body.ok());
    w.header().set("X-Length", std::to_string(body->size()));
    (void)w.write(*body + *body);
  });
  boost::system::error_code ec;
  auto s = connect(ec);
  ASSERT_FALSE(ec) << ec.message();
  // The node's own certificate, with the node id as its name.
  X509* cert = SSL_get1_peer_certificate(s->native_handle());
  ASSERT_NE(cert, nullptr);
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  EXPECT_EQ(std::string(name), id.NodeID);
  // SSL_get1_peer_certificate hands over a reference of its own, which has to be freed here.
  X509_free(cert);
  EXPECT_EQ(std::string(SSL_get_version(s->native_handle())), "TLSv1.3");

  // The buffer outlives the rounds because a read may take in more than one response; leftover
  // bytes belong to the next one on this connection.
  beast::flat_buffer buf;
  // A TLS record carries at most 16,384 bytes of plaintext. So 40,000 bytes need at least 3
  // records and 300,000 at least 19, while the doubled answer of 600,000 needs at least 37. Size 0
  // covers a POST without a body.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{40'000}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    // The pattern repeats every 26 bytes, and 16,384 leaves a remainder of 4 when divided by 26. A
    // full record lost or repeated would therefore shift the letters after it and fail the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    http::request<http::string_body> req{http::verb::post, "/echo", 11};
    req.set(http::field::host, "node");
    req.body() = body;
    req.prepare_payload();
    http::write(*s, req);
    http::response<http::string_body> res;
    http::read(*s, buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Length"], std::to_string(size));
    EXPECT_EQ(res.body(), body + body);
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_F(TlsServing, StrangersWhoStallOrGarbleTheHandshakeAreCutOff) {
  ServerOptions options;
  options.readHeaderTimeout = 1s;
  serve([](core::http::ResponseWriter& w, core::http::Request&) { (void)w.write("ok"); }, options);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The half hello gives its length, 11, because it contains zero bytes; built from the bare
  // literal, the string would end after four bytes.
  const Case cases[] = {
      {"nothing", ""},
      // A record header announcing a ClientHello that never follows.
      {"half a hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"plain HTTP", "GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n"},
      {"garbage", std::string(600, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(endsStalledConnection(server->port(), c.bytes));
  }
  // TLS 1.2 is not spoken; TLS 1.3 still is.
  boost::system::error_code ec;
  // This client stops at TLS 1.2, so the handshake must fail. The next connect() reuses ec, which
  // its own handshake overwrites.
  auto old = connect(ec, TLS1_2_VERSION);
  EXPECT_TRUE(ec);
  auto s = connect(ec);
  ASSERT_FALSE(ec) << ec.message();
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "node");
  http::write(*s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(*s, buf, res);
  EXPECT_EQ(res.body(), "ok");
}

TEST_F(TlsServing, ConnectionsAreBoundedInAllAndPerAddress) {
  // The same key and certificate get small limits, before serve() picks the context up.
  tls = *NewTlsContext(id.PrivateKey, pem, TlsLimits{.connections = 4, .connectionsPerAddress = 2});
  serve([](core::http::ResponseWriter& w, core::http::Request&) { (void)w.write("ok"); });
  // Streams kept here go on occupying their places. Without it each would close at the end of its
  // round and no bound would be reached.
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> held;
  struct Case {
    const char* source;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},  // the address's bound
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3", false},  // the bound of all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    boost::system::error_code ec;
    auto s = connect(ec, TLS1_3_VERSION, c.source);
    EXPECT_EQ(!ec, c.served) << ec.message();
    if (!ec) held.push_back(std::move(s));
  }
  // A connection that ends gives its place back.
  held.front()->next_layer().close();
  held.erase(held.begin());
  bool served = false;
  // Three connections remain, one below the bound of 4, but the server learns of the close in its
  // own time. Up to 400 tries with 10 ms pauses allow about 4 s for that.
  for (int i = 0; i < 400 && !served; ++i) {
    boost::system::error_code ec;
    auto s = connect(ec, TLS1_3_VERSION, "127.0.0.3");
    served = !ec;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(TlsServing, TheWebSocketCarriesLargeEventsAndClosesCleanly) {
  testutil::TempDir state{"tls-ws"};
  auto manager = std::move(*pairing::NewManager(state / "controllers"));
  auto offer = manager->InitPairing();
  const std::string secret = *manager->ConfirmPairing(offer->Code, "ctl", "Lab");
  config::Config cfg;
  cfg.Mode = config::Mode::Active;
  auto auditLog = audit::NewLog(10);
  auto hub = NewHub();
  WorkerPool tasks;
  // The App works on pointers to locals of this test, which are gone before the fixture's
  // destructor runs. That is why the test stops the server itself at the end.
  testing::TestApp app(
      {.cfg = &cfg, .pairing = manager.get(), .audit = auditLog.get(), .hub = hub.get(), .tasks = &tasks});
  serve(app.Handler());

  ssl::context ctx = clientContext();
  websocket::stream<ssl::stream<tcp::socket>> ws(client, ctx);
  // The layers are opened from the inside out: TCP, then TLS, then the WebSocket upgrade over the
  // encrypted stream.
  ws.next_layer().next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("node", testutil::signedUpgradeTarget("/api/v2/ws", "ctl", secret));
  // The client's handshake can return before the hub has registered the connection, and a
  // broadcast sent in between would miss it. The wait lasts about 10 s at most.
  for (int i = 0; i < 2000 && hub->size() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub->size(), 1u);

  // An event of many records, then a command's answer.
  core::json::Object payload;
  payload["blob"] = std::string(200'000, 'e');
  hub->Broadcast(protocol::NewEvent("dep", "", "log_line", payload));
  beast::flat_buffer buf;
  ws.read(buf);
  auto ev = core::json::parse(beast::buffers_to_string(buf.data()));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->at("payload").at("blob").as_string().size(), 200'000u);
  ws.write(asio::buffer(std::string(R"({"request_id":"r1","deployment_id":"d","operation":"x"})")));
  // A WebSocket read appends to the buffer, so the large event has to be cleared out before the
  // answer is read.
  buf.clear();
  ws.read(buf);
  EXPECT_NE(beast::buffers_to_string(buf.data()).find(R"("error":"unknown deployment")"), std::string::npos);

  // A close from the client: the server answers it and lets go.
  ws.close(websocket::close_code::normal);
  for (int i = 0; i < 2000 && hub->size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hub->size(), 0u);
  // Done with the server before the App it serves goes.
  server->shutdown(std::chrono::steady_clock::now() + 5s);
  io.join();
}

}  // namespace
}  // namespace veskarine::api
