// Broadcast fan-out over the control API's WebSocket: events per second
// delivered to every one of N connected clients (default 100), through the
// real server, upgrade, hub and per-connection writers, against a peer
// measured in the same run: one thread writing the same bytes, framed the
// same way, straight to N plain loopback TCP sockets.
//
//   bench_ws_fanout_bench [clients] [events]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "internal/api/app.hpp"
#include "internal/api/server.hpp"
#include "internal/audit/log.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/console/console.hpp"
#include "internal/core/log.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "internal/pairing/pairing.hpp"

using namespace veskarine;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A state change as the dispatcher broadcasts it.
protocol::Event sampleEvent(int i) {
  core::json::Object payload;
  payload["detail"] = fmt::format("deployment changed state (event {})", i);
  return protocol::NewEvent("3f0c2a9e-5d41-4c83-9a8e-1b2f6d7c8e90", "", "minion.started", payload);
}

double agentFanout(int clients, int events) {
  auto tmp = std::filesystem::temp_directory_path() / fmt::format("ws-fanout-{}", ::getpid());
  std::filesystem::create_directories(tmp);
  auto manager = std::move(*pairing::NewManager((tmp / "controllers").string()));
  auto offer = manager->InitPairing();
  std::string secret = *manager->ConfirmPairing(offer->Code, "bench", "Bench");
  config::Config cfg;
  cfg.Mode = config::Mode::Active;
  auto auditLog = audit::NewLog(100);
  auto hub = api::NewHub();
  api::WorkerPool tasks, workers;
  core::HostPaths paths;
  paths.tty1 = (tmp / "tty1").string();  // the console draws here, never on a terminal
  paths.ttyS0 = (tmp / "ttyS0").string();
  auto console = console::New(paths);
  identity::Identity identity;
  cmdrunner::Exec runner;  // runs nothing here: no command needs a program
  api::App app(api::AppParts{.cfg = cfg,
                             .identity = identity,
                             .pairing = *manager,
                             .audit = *auditLog,
                             .console = *console,
                             .hub = *hub,
                             .runner = runner,
                             .tasks = tasks,
                             .version = "",
                             .paths = paths,
                             .minions = std::nullopt,
                             .wsLimits = {}});
  api::IoPool io(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
  api::Server server(io, workers, app.Handler());
  if (!server.listen(0)) std::abort();
  server.start();
  io.run();

  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  readers.reserve(clients);
  std::atomic<int> open{0};
  for (int c = 0; c < clients; ++c) {
    readers.emplace_back([&, c] {
      asio::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
      std::string ts = core::Time::now().formatRFC3339Nano(), nonce = fmt::format("n{}", c);
      std::string target = fmt::format("/api/v2/ws?controller=bench&timestamp={}&nonce={}&signature={}", ts, nonce,
                                       pairing::SignRequest(secret, "GET", "/api/v2/ws", ts, nonce, ""));
      ws.handshake("127.0.0.1", target);
      ++open;
      boost::beast::flat_buffer buf;
      for (int i = 0; i < events; ++i) {
        ws.read(buf);
        buf.consume(buf.size());
      }
      ++done;
      boost::system::error_code ec;
      ws.next_layer().close(ec);
    });
  }
  while (hub->size() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) hub->Broadcast(sampleEvent(i));
  while (done.load() < clients) std::this_thread::sleep_for(100us);
  double t = seconds(std::chrono::steady_clock::now() - start);
  for (auto& r : readers) r.join();
  hub->closeAll();
  server.shutdown(std::chrono::steady_clock::now() + 5s);
  io.join();
  std::filesystem::remove_all(tmp);
  return events / t;
}

// The peer: the same message in one unmasked WebSocket text frame, written
// by one thread to every socket in turn, read by one thread per client.
double rawFanout(int clients, int events) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string text = core::json::encode(sampleEvent(0).toJSON()) + "\n";
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(text.size()));
  } else {
    frame.push_back(126);
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  frame += text;
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  readers.reserve(clients);
  for (int c = 0; c < clients; ++c) {
    readers.emplace_back([&] {
      asio::io_context cctx;
      tcp::socket s(cctx);
      s.connect(acceptor.local_endpoint());
      std::vector<char> buf(64 << 10);
      std::size_t want = frame.size() * static_cast<std::size_t>(events), got = 0;
      while (got < want) got += s.read_some(asio::buffer(buf));
      ++done;
    });
  }
  std::vector<tcp::socket> socks;
  socks.reserve(clients);
  for (int c = 0; c < clients; ++c) socks.push_back(acceptor.accept());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    for (auto& s : socks) asio::write(s, asio::buffer(frame));
  }
  while (done.load() < clients) std::this_thread::sleep_for(100us);
  double t = seconds(std::chrono::steady_clock::now() - start);
  for (auto& r : readers) r.join();
  return events / t;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  core::setLogSink([](std::string_view) {});
  std::printf("broadcast fan-out to %d WebSocket clients, %d events of %zu bytes\n", clients, events,
              core::json::encode(sampleEvent(0).toJSON()).size() + 1);
  for (int round = 0; round < 2; ++round) {
    double agent = agentFanout(clients, events);
    double raw = rawFanout(clients, events);
    std::printf("  round %d: agent %.0f events/s (%.0f messages/s), raw TCP peer %.0f events/s, ratio %.2f\n",
                round + 1, agent, agent * clients, raw, agent / raw);
  }
}
