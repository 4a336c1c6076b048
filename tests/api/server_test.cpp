#include "internal/api/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

namespace veskarine::api {
namespace {

namespace http = beast::http;

// A server on a free loopback port, served by two I/O threads.
struct ServerFixture : ::testing::Test {
  void startWith(core::http::Handler h, ServerOptions options = {}) {
    server = std::make_unique<Server>(io, workers, std::move(h), options);
    ASSERT_TRUE(server->listen(0).ok());
    server->start();
    io.run();
  }
  ~ServerFixture() override {
    // Let every connection end before the io_context goes: sessions still
    // parked in it when it is destroyed would outlive its services.
    if (server) server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    io.join();
  }
  tcp::socket connect() {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
    return s;
  }
  http::response<http::string_body> roundTrip(tcp::socket& s, http::request<http::string_body> req,
                                              beast::flat_buffer& buf) {
    req.prepare_payload();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  IoPool io{2};
  asio::io_context client;
  WorkerPool workers;
  std::unique_ptr<Server> server;
};

// Answers with the number of body bytes it read (up to 16 MiB).
void countBody(core::http::ResponseWriter& w, core::http::Request& r) {
  auto body = r.readUpTo(16 << 20);
  (void)w.write(body ? std::to_string(body->size()) : "error: " + body.error().message());
}

// Shutdown returns only once nothing of the server runs on the I/O
// threads, so it may be destroyed at once while they go on serving
// others (AddressSanitizer saw the accept loop outlive it).
TEST(Server, MayGoRightAfterShutdownWhileItsThreadsRun) {
  IoPool io{2};
  WorkerPool workers;
  io.run();
  for (int i = 0; i < 50; ++i) {
    auto server = std::make_unique<Server>(io, workers, [](core::http::ResponseWriter&, core::http::Request&) {});
    ASSERT_TRUE(server->listen(0).ok());
    server->start();
    server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    server.reset();
  }
  io.join();
}

TEST_F(ServerFixture, ReadsLargeBodiesWholeAndKeepsTheConnection) {
  startWith(countBody);
  auto s = connect();
  beast::flat_buffer buf;
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.body() = std::string(3 << 20, 'x');
  auto res = roundTrip(s, req, buf);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), std::to_string(3 << 20));
  EXPECT_TRUE(res.keep_alive());
  // The same connection serves the next request.
  http::request<http::string_body> small{http::verb::post, "/upload", 11};
  small.body() = "abc";
  EXPECT_EQ(roundTrip(s, small, buf).body(), "3");
}

TEST_F(ServerFixture, SendsContinueWhenTheHandlerReadsTheBody) {
  startWith(countBody);
  auto s = connect();
  std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << got;
  asio::write(s, asio::buffer(std::string("hello")));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "5");
}

TEST_F(ServerFixture, HeadSendsHeadersOnly) {
  startWith([](core::http::ResponseWriter& w, core::http::Request&) { (void)w.write("twelve bytes"); });
  auto s = connect();
  http::request<http::string_body> req{http::verb::head, "/", 11};
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.skip(true);
  http::read(s, buf, p);
  EXPECT_EQ(p.get()[http::field::content_length], "12");
  // The next response follows directly: nothing of a body came in between.
  http::request<http::string_body> get{http::verb::get, "/", 11};
  EXPECT_EQ(roundTrip(s, get, buf).body(), "twelve bytes");
}

TEST_F(ServerFixture, UnreadBodyClosesTheConnection) {
  startWith([](core::http::ResponseWriter& w, core::http::Request&) { w.writeHeader(204); });
  auto s = connect();
  beast::flat_buffer buf;
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.body() = std::string(100000, 'y');
  auto res = roundTrip(s, req, buf);
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_FALSE(res.keep_alive());
}

TEST_F(ServerFixture, BadRequestsAreRefused) {
  startWith(countBody);
  auto field = [](std::size_t valueSize) { return "GET / HTTP/1.1\r\nX: " + std::string(valueSize, 'a') + "\r\n\r\n"; };
  // "GET / HTTP/1.1\r\n" and the final empty line are 18 bytes.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() < kMaxHeaderBytes) many += "X-Many: " + std::string(1000, 'm') + "\r\n";
  struct Case {
    std::string name, raw;
    const char* status;
    const char* body = "";  // the answer ends with this
  };
  for (const Case& c : {
           Case{"not HTTP", "NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
           // "X: " and the line end are 5 bytes of the field's line.
           Case{"field at its limit", field(kMaxHeaderFieldBytes - 5), "HTTP/1.1 200"},
           Case{"field past its limit", field(kMaxHeaderFieldBytes - 4), "HTTP/1.1 431"},
           // Beast cannot store this value: it used to throw on the I/O thread.
           Case{"value of 65,534 bytes", field(65534), "HTTP/1.1 431"},
           Case{"header past its limit in small fields", many + "\r\n", "HTTP/1.1 431"},
           Case{"header of 2 MiB", field(2 << 20), "HTTP/1.1 431"},
           Case{"trailer past the field limit",
                "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " +
                    std::string(kMaxHeaderFieldBytes, 't') + "\r\n\r\n",
                "HTTP/1.1 200", "error: read body: header limit exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    boost::system::error_code ec;
    asio::write(s, asio::buffer(c.raw), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got;
    asio::read(s, asio::dynamic_buffer(got), ec);  // until the server closes
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 80);
    EXPECT_TRUE(got.ends_with(c.body)) << got.substr(0, 200);
  }
  // Still serving.
  auto s = connect();
  beast::flat_buffer buf;
  EXPECT_EQ(roundTrip(s, {http::verb::get, "/", 11}, buf).body(), "0");
}

// Whatever a handler throws, std::exception or not, is answered with 500
// and the connection serves on; so is an answer whose header field Beast
// could not store.
TEST_F(ServerFixture, HandlerFailuresEndOnlyTheirRequest) {
  startWith([](core::http::ResponseWriter& w, core::http::Request& r) {
    if (r.path() == "/std") throw std::runtime_error("boom");
    if (r.path() == "/other") throw 42;
    if (r.path() == "/huge-header") {
      w.header().set("X-Huge", std::string(70000, 'h'));
      w.afterResponse([] { throw std::logic_error("after"); });
    }
    (void)w.write("fine");
  });
  auto s = connect();
  beast::flat_buffer buf;
  for (const char* path : {"/std", "/other", "/huge-header"}) {
    auto res = roundTrip(s, {http::verb::get, path, 11}, buf);
    EXPECT_EQ(res.result_int(), 500) << path;
    if (!res.keep_alive()) {
      s = connect();
      buf.clear();
    }
  }
  EXPECT_EQ(roundTrip(s, {http::verb::get, "/", 11}, buf).body(), "fine");
}

TEST_F(ServerFixture, SlowHandlerDoesNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch slowStarted(1);
  startWith([&](core::http::ResponseWriter& w, core::http::Request& r) {
    if (r.path() == "/slow") {
      slowStarted.count_down();
      released.wait();
    }
    (void)w.write(r.path());
  });
  auto slow = connect();
  http::request<http::string_body> req{http::verb::get, "/slow", 11};
  http::write(slow, req);
  slowStarted.wait();
  // Several quick requests complete while the slow one is parked.
  for (int i = 0; i < 5; ++i) {
    auto s = connect();
    beast::flat_buffer buf;
    http::request<http::string_body> q{http::verb::get, "/quick", 11};
    EXPECT_EQ(roundTrip(s, q, buf).body(), "/quick");
  }
  release.set_value();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(slow, buf, res);
  EXPECT_EQ(res.body(), "/slow");
}

// Clients that stop sending a small body part-way hold no worker: with a
// pool of one thread, a complete request is still answered while four of
// them (declared lengths, chunks, one waiting for "100 Continue") stall,
// and each stalled one is answered once its body arrives.
// A server of countBody with this read-ahead and at most this many
// workers; shut down and joined on every way out of a test, the clients
// (declared after it) having gone first.
struct PreReadServer {
  PreReadServer(std::size_t preRead, std::size_t maxWorkers, ServerOptions options = {})
      : workers(maxWorkers), server(io, workers, countBody, withPreRead(options, preRead)) {
    listening = server.listen(0).ok();
    server.start();
    io.run();
  }
  ~PreReadServer() {
    server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    io.join();
  }
  static ServerOptions withPreRead(ServerOptions o, std::size_t preRead) {
    o.preReadBodyBytes = preRead;
    return o;
  }
  tcp::socket connect(asio::io_context& client) {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    return s;
  }
  IoPool io{1};
  WorkerPool workers;
  Server server;
  bool listening = false;
};

// Whether s has something to read (or was closed) within 20 s: a test
// that fails must not hang.
bool readable(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 20000) == 1;
}

// Everything the server sends until it closes.
std::string untilClosed(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// What the budget still holds once the connections the client saw end
// have unwound on the server's side too (the socket closes first, the
// reservation goes with the request after it); 5 s is never.
std::size_t heldWhenSettled(const BodyBudget& budget) {
  for (int tries = 0; budget.held() != 0 && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return budget.held();
}

// Bodies read ahead share one budget: while stalled bodies hold it, a
// request whose body would pass it is answered 503 at once, unread, and
// a body that fits is still served; once they are done, it is all free.
TEST(ServerPreRead, BodiesReadAheadShareOneBudget) {
  auto budget = std::make_shared<BodyBudget>(1000);
  PreReadServer served(1024, 8, ServerOptions{.preReadBudget = budget});
  ASSERT_TRUE(served.listening);
  asio::io_context client;
  auto stalled = served.connect(client);
  asio::write(stalled, asio::buffer(std::string("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 900\r\n\r\nab")));
  // Chunked bodies reserve the read-ahead and a byte: more than is left.
  for (const std::string head : {"POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n",
                                 "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    for (int tries = 0; budget->held() == 0 && tries < 2000; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = served.connect(client);
    asio::write(s, asio::buffer(head));
    ASSERT_TRUE(readable(s));
    const std::string got = untilClosed(s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
  }
  {
    auto s = served.connect(client);
    beast::flat_buffer buf;
    http::request<http::string_body> req{http::verb::post, "/d", 11};
    req.body() = std::string(100, 'x');
    req.prepare_payload();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.body(), "100");
  }
  asio::write(stalled, asio::buffer(std::string(898, 'y')));
  ASSERT_TRUE(readable(stalled));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stalled, buf, res);
  EXPECT_EQ(res.body(), "900");
  EXPECT_EQ(heldWhenSettled(*budget), 0u);
}

// A body read ahead that does not arrive within its time is cut: the
// connection closes unanswered and its share of the budget is free again.
TEST(ServerPreRead, BodyThatStallsPastItsTimeIsCut) {
  auto budget = std::make_shared<BodyBudget>(1 << 20);
  PreReadServer served(1024, 8, ServerOptions{.preReadTimeout = std::chrono::seconds(1), .preReadBudget = budget});
  ASSERT_TRUE(served.listening);
  asio::io_context client;
  for (const std::string head : {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab",
                                 "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                                 "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"}) {
    auto s = served.connect(client);
    asio::write(s, asio::buffer(head));
    ASSERT_TRUE(readable(s));
    const std::string got = untilClosed(s);
    EXPECT_TRUE(got.empty() || got == "HTTP/1.1 100 Continue\r\n\r\n") << got;
  }
  EXPECT_EQ(heldWhenSettled(*budget), 0u);
}

TEST(ServerPreRead, StalledSmallBodiesHoldNoWorker) {
  PreReadServer served(1024, 1);
  ASSERT_TRUE(served.listening);
  Server& server = served.server;
  asio::io_context client;
  auto connect = [&] {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    return s;
  };
  // A test that fails must not hang: an answer that does not come within
  // 20 s counts as never.
  auto answered = [](tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  };
  struct Stalled {
    std::string head, rest;
    tcp::socket sock;
  };
  std::vector<Stalled> stalled;
  for (std::string head : {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab",
                           "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc",
                           "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    stalled.push_back({head, "", connect()});
    asio::write(stalled.back().sock, asio::buffer(head));
  }
  stalled[0].rest = "cdefghij";
  stalled[1].rest = std::string(997, 'x');
  stalled[2].rest = "cde\r\n0\r\n\r\n";
  stalled.push_back(
      {"POST /d HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", "wxyz", connect()});
  asio::write(stalled.back().sock, asio::buffer(stalled.back().head));
  std::string cont;
  ASSERT_TRUE(answered(stalled.back().sock)) << "no 100 Continue";
  asio::read_until(stalled.back().sock, asio::dynamic_buffer(cont), "\r\n\r\n");
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");

  auto s = connect();
  http::request<http::string_body> req{http::verb::post, "/whole", 11};
  req.body() = "abc";
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  ASSERT_TRUE(answered(s)) << "a complete request waited behind stalled bodies";
  http::read(s, buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "3");

  const char* want[] = {"10", "1000", "5", "4"};
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    asio::write(stalled[i].sock, asio::buffer(stalled[i].rest));
    beast::flat_buffer b;
    http::response<http::string_body> r;
    ASSERT_TRUE(answered(stalled[i].sock)) << i;
    http::read(stalled[i].sock, b, r, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    EXPECT_EQ(r.body(), want[i]) << i;
  }
}

// A chunked body longer than the read-ahead is read partly ahead and the
// rest on demand; one declared longer is left entirely to the handler.
TEST(ServerPreRead, LongerBodiesAreStillReadWhole) {
  PreReadServer served(100, 4096);
  ASSERT_TRUE(served.listening);
  Server& server = served.server;
  asio::io_context client;
  tcp::socket s(client);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  beast::flat_buffer buf;
  for (std::size_t size : {std::size_t{99}, std::size_t{100}, std::size_t{101}, std::size_t{300000}}) {
    http::request<http::string_body> req{http::verb::post, "/x", 11};
    req.body() = std::string(size, 'z');
    req.prepare_payload();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.body(), std::to_string(size));
    EXPECT_TRUE(res.keep_alive());
  }
  std::string chunked = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "50\r\n" + std::string(80, 'q') + "\r\n";
  chunked += "0\r\n\r\n";
  asio::write(s, asio::buffer(chunked));
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "240");
}

TEST_F(ServerFixture, ShutdownClosesIdleAndFinishesActive) {
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  startWith([&](core::http::ResponseWriter& w, core::http::Request& r) {
    if (r.path() == "/slow") {
      started.count_down();
      released.wait();
    }
    (void)w.write("done");
  });
  auto idle = connect();
  auto busy = connect();
  http::request<http::string_body> req{http::verb::get, "/slow", 11};
  http::write(busy, req);
  started.wait();

  std::thread stopper([&] { server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)); });
  // The idle connection is closed at once.
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The active request still gets its answer, without keep-alive.
  release.set_value();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(busy, buf, res);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  stopper.join();
  // New connections are refused.
  tcp::socket s(client);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())}, ec);
  EXPECT_TRUE(ec) << "connected after shutdown";
}

// Work handed to afterResponse does not hold up the answer, runs after it,
// and shutdown waits for it.
TEST_F(ServerFixture, AfterResponseWorkRunsOnceAnsweredAndShutdownWaitsForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> done{false};
  startWith([&](core::http::ResponseWriter& w, core::http::Request&) {
    w.afterResponse([&] {
      released.wait();
      done = true;
    });
    (void)w.write("answered");
  });
  auto s = connect();
  beast::flat_buffer buf;
  // The answer arrives while the work is still blocked.
  auto res = roundTrip(s, {http::verb::get, "/", 11}, buf);
  EXPECT_EQ(res.body(), "answered");
  EXPECT_FALSE(done);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    stopped = true;
  });
  release.set_value();
  stopper.join();
  // Shutdown returned only with the work done.
  EXPECT_TRUE(done);
  EXPECT_TRUE(stopped);
}

// Reads from s until `text` has arrived (or the peer closed), keeping
// what came in got; whether it came.
bool readUntil(tcp::socket& s, std::string& got, std::string_view text) {
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(got), text, ec);
  return got.find(text) != std::string::npos;
}

// A flushed answer goes out at once, chunked, each later write as a chunk
// while the handler still runs; the connection ends after it.
TEST_F(ServerFixture, FlushStreamsTheAnswerInChunks) {
  std::promise<void> release;
  auto released = release.get_future().share();
  startWith([&](core::http::ResponseWriter& w, core::http::Request& r) {
    w.header().set("Content-Type", "application/x-ndjson");
    (void)w.write("a\n");
    EXPECT_TRUE(w.flush().ok());
    EXPECT_TRUE(w.write("bc\n").ok());
    EXPECT_TRUE(w.write("").ok());
    released.wait();
    EXPECT_TRUE(w.write(r.path()).ok());
  });
  auto s = connect();
  http::request<http::string_body> req{http::verb::get, "/end", 11};
  http::write(s, req);
  std::string got;
  ASSERT_TRUE(readUntil(s, got, "3\r\nbc\n\r\n")) << got;
  const std::string header = got.substr(0, got.find("\r\n\r\n") + 4);
  EXPECT_TRUE(header.starts_with("HTTP/1.1 200 OK\r\n")) << header;
  EXPECT_NE(header.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Date: "), std::string::npos) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
  EXPECT_EQ(got.substr(header.size()), "2\r\na\n\r\n3\r\nbc\n\r\n");

  release.set_value();
  got += untilClosed(s);
  EXPECT_EQ(got.substr(header.size()), "2\r\na\n\r\n3\r\nbc\n\r\n4\r\n/end\r\n0\r\n\r\n");

  // What Beast's client makes of it: the whole body.
  auto again = connect();
  http::write(again, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(again, buf, res);
  EXPECT_EQ(res.body(), "a\nbc\n/end");
  EXPECT_FALSE(res.keep_alive());
}

// A streaming handler learns that its client left, and a write after it
// fails; the server's shutdown abandons it too.
TEST_F(ServerFixture, StreamingHandlerSeesItsClientLeave) {
  std::promise<bool> ended;
  std::latch flushed(1);
  startWith([&](core::http::ResponseWriter& w, core::http::Request& r) {
    EXPECT_FALSE(w.abandoned());
    EXPECT_TRUE(w.flush().ok());
    flushed.count_down();
    // Bounded so that a failing test ends.
    bool left = false;
    for (int i = 0; i < 2000 && !(left = w.abandoned()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r.path() == "/leave") {
      bool failed = false;
      for (int i = 0; i < 100 && !failed; ++i) failed = !w.write("more").ok();
      EXPECT_TRUE(failed) << "writes to a client that is gone fail";
    }
    ended.set_value(left);
  });
  {
    auto s = connect();
    http::request<http::string_body> req{http::verb::get, "/leave", 11};
    http::write(s, req);
    flushed.wait();
    s.close();
  }
  EXPECT_TRUE(ended.get_future().get());

  ended = {};
  auto s = connect();
  http::request<http::string_body> req{http::verb::get, "/stay", 11};
  http::write(s, req);
  std::string got;
  ASSERT_TRUE(readUntil(s, got, "\r\n\r\n"));
  server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(ended.get_future().get()) << "shutdown abandons the answer";
  got += untilClosed(s);
  EXPECT_TRUE(got.ends_with("\r\n\r\n0\r\n\r\n")) << got;
}

// A writer without a connection, and an answer to HEAD, stay buffered.
TEST_F(ServerFixture, FlushWithoutAStreamKeepsTheAnswer) {
  core::http::MemoryResponse mem;
  (void)mem.write("x");
  EXPECT_TRUE(mem.flush().ok());
  EXPECT_FALSE(mem.abandoned());
  EXPECT_EQ(mem.body(), "x");

  startWith([](core::http::ResponseWriter& w, core::http::Request&) {
    (void)w.write("twelve");
    (void)w.flush();
    (void)w.write(" bytes");
  });
  auto s = connect();
  asio::write(s, asio::buffer(std::string_view("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string got;
  ASSERT_TRUE(readUntil(s, got, "\r\n\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
}

TEST_F(ServerFixture, ComputeOnlyRequestsWithoutBodyStayOnTheIOThread) {
  ServerOptions options;
  options.computeOnly = [](const core::http::Request& r) { return r.path() == "/inline"; };
  startWith(countBody, options);
  auto s = connect();
  beast::flat_buffer buf;
  http::request<http::string_body> get{http::verb::get, "/inline", 11};
  EXPECT_EQ(roundTrip(s, get, buf).body(), "0");
  EXPECT_EQ(workers.threads(), 0u) << "no worker was needed";
  // A body always goes to the pool: reading it blocks.
  http::request<http::string_body> post{http::verb::post, "/inline", 11};
  post.body() = "abc";
  EXPECT_EQ(roundTrip(s, post, buf).body(), "3");
  EXPECT_EQ(workers.threads(), 1u);
}

// A job that throws ends; its worker and its I/O thread go on.
TEST(ServerThreads, SurviveWhatTheirJobsThrow) {
  WorkerPool workers(1);
  std::promise<void> ran;
  workers.submit([] { throw std::runtime_error("job"); });
  workers.submit([] { throw 7; });
  workers.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  IoPool io(1);
  io.run();
  std::promise<void> after;
  asio::post(io.first(), [] { throw std::runtime_error("handler"); });
  asio::post(io.first(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The pool tells when nothing is queued or running, and joins its workers:
// once they ended and the pool is gone, the process has its threads of
// before.
TEST(ServerThreads, PoolWaitsIdleAndJoinsItsWorkers) {
  const auto tasks = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  // ThreadSanitizer's runtime starts a thread of its own with the process's
  // first one: it is there before counting.
  std::thread([] {}).join();
  const auto before = tasks();
  {
    WorkerPool workers(2, std::chrono::milliseconds(20));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
      workers.submit([gate, &ran] {
        gate.wait();
        ++ran;
      });
    }
    workers.submit([&ran] { ++ran; });  // queued behind the two
    EXPECT_FALSE(workers.waitIdle(std::chrono::steady_clock::now()));
    release.set_value();
    EXPECT_TRUE(workers.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(ran, 3);
    // Idle workers end; a new job joins them and gets a worker of its own.
    for (int i = 0; i < 2000 && workers.threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(workers.threads(), 0u);
    workers.submit([&ran] { ++ran; });
    EXPECT_TRUE(workers.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(ran, 4);
  }
  EXPECT_EQ(tasks(), before);
}

TEST_F(ServerFixture, TakenPortFailsToListen) {
  startWith(countBody);
  Server second(io, workers, countBody);
  auto r = second.listen(server->port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("listen tcp :{}: bind: address already in use", server->port()));
  auto bad = second.listen(70000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "listen tcp :70000: address 70000: invalid port");
}

}  // namespace
}  // namespace veskarine::api
