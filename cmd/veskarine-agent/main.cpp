// veskarine-agent: the resident agent of a Veskarine node.
//
// The entry loads the configuration, has the App assembled for the run
// mode, serves the control API (plain, and over TLS unless its port is 0)
// and the service gateway, and on SIGINT or SIGTERM shuts down in order
// and returns (shutDown below).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "cmd/veskarine-agent/run_modes.hpp"
#include "internal/api/app.hpp"
#include "internal/api/gateway.hpp"
#include "internal/api/server.hpp"
#include "internal/api/tls.hpp"
#include "internal/api/workers.hpp"
#include "internal/audit/log.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/core/log.hpp"

namespace {

using namespace veskarine;

[[noreturn]] void fatal(const std::string& line) {
  core::logLine(line);
  std::_Exit(1);
}

// Every connection to either port holds a descriptor until it ends, and
// so does every minion's control socket and output pipe and the audit
// file. With the soft limit a service gets by default (1024), a thousand
// idle clients would leave the agent unable to accept the controller, to
// start a minion or to write its audit log until they time out; the hard
// limit is what the system grants the process, so take all of it.
void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &l);
}

// glibc serves a block of 128 KiB or more from its own mapping, returned
// to the system when freed, but after each such free it raises that bound
// to the block's size (up to 32 MiB). The agent's large blocks (the audit
// file's rewrites, request bodies, a minion's long control lines) come
// and go, so that would move them into the heaps of the threads that
// happened to allocate them, where the holes they leave between the
// small blocks that outlive them stay resident: under an output flood the
// agent's memory settled at several times what it holds. Fixing the
// bound keeps large blocks in mappings of their own.
void keepLargeBlocksMapped() {
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// How long the requests in progress may take to finish, once when the
// servers stop accepting and once more after the minions were stopped
// (for those that waited on one).
constexpr auto kDrainTime = std::chrono::seconds(5);
// The longest a shutdown may take: both drains, and the minions' stop
// (5 s to SIGKILL, at most 5 s more for their output), and some time to
// spare for the audit flush and the destructors.
constexpr auto kShutdownBound = std::chrono::seconds(30);

// After the first SIGINT or SIGTERM: a second one, or a shutdown still
// running kShutdownBound after the first, ends the process at once.
class ShutdownWatch {
 public:
  ShutdownWatch() = default;
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;
  ~ShutdownWatch() {
    if (!thread_.joinable()) return;
    finished_ = true;
    // The signal the watcher waits for, to this thread only: it wakes and
    // sees that the shutdown is over.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked everywhere, it only ends the sigwait
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  // Starts watching; signals must be blocked in every thread.
  void arm(const sigset_t& signals) {
    signals_ = signals;
    thread_ = std::thread([this] { watch(); });
  }

 private:
  void watch() {
    const auto end = std::chrono::steady_clock::now() + kShutdownBound;
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec ts{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
      siginfo_t info{};
      const int got = sigtimedwait(&signals_, &info, &ts);
      if (finished_) return;
      if (got > 0) {
        core::logLine("shutdown: second signal, exiting at once");
        exitNow();
      }
      if (errno != EINTR) break;
    }
    core::logf("shutdown: not finished after {}s, exiting at once", kShutdownBound.count());
    exitNow();
  }
  [[noreturn]] static void exitNow() {
    std::fflush(nullptr);
    std::_Exit(0);
  }

  sigset_t signals_{};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The orderly end of a run: no server accepts any more; the requests in
// progress finish (gateway requests to the minions included) within
// kDrainTime; every minion is stopped as a stop request would (its mounts
// released); the WebSocket connections, which the servers no longer
// track, are closed and their commands finish within kDrainTime; and every
// audit record is on disk. True when nothing of the servers and no job of
// the worker pool runs any more, so that main may return.
bool shutDown(const std::vector<api::Server*>& servers, api::WorkerPool& workers, agent::Node& node) {
  for (api::Server* s : servers) s->stopAccepting();
  auto drain = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    bool all = true;
    for (api::Server* s : servers) all = s->waitFinished(deadline) && all;
    return all;
  };
  bool drained = drain();
  if (node.dispatcher) node.dispatcher->Shutdown();
  // A request that still waited on a minion has had its answer now.
  if (!drained) drained = drain();
  if (node.hub) node.hub->closeAll();
  if (drained) drained = workers.waitIdle(std::chrono::steady_clock::now() + kDrainTime);
  if (node.audit) node.audit->Flush();
  // The store and the dispatcher go before the log's observer does.
  if (node.logLines) node.logLines->SetFacts({});
  return drained;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  // Block the termination signals before any thread starts, so every
  // thread inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  keepLargeBlocksMapped();
  raiseDescriptorLimit();

  const config::Config cfg = config::Load(argc, argv, buildinfo::VersionLine("veskarine-agent"));

  const core::HostPaths paths;
  if (cfg.Mode == config::Mode::VesstateInit) std::_Exit(agent::runVesstateInit(paths));

  // Handlers that may block, and the WebSocket commands, run on the worker
  // pool.
  api::WorkerPool workers;
  auto node = agent::assemble(cfg, paths, workers);
  api::App& app = *node->app;

  // A few I/O threads.
  api::IoPool io(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
  api::ServerOptions apiOptions, gatewayOptions;
  auto apiHandler = app.Handler();
  auto tlsHandler = apiHandler;  // the same routes, router and state
  apiOptions.computeOnly = [&app](const core::http::Request& r) { return app.ComputeOnly(r); };
  auto gatewayHandler = app.GatewayHandler();
  gatewayOptions.computeOnly = [&app](const core::http::Request& r) { return app.GatewayComputeOnly(r); };
  // The bodies that need no sender's signature are read ahead, so that
  // clients which stop sending them cannot tie up the worker pool; both
  // ports share one memory budget for them.
  apiOptions.preReadBodyBytes = api::kOpenBodyLimit;
  gatewayOptions.preReadBodyBytes = api::kGatewayBodyLimit;
  apiOptions.preReadBudget = gatewayOptions.preReadBudget = std::make_shared<api::BodyBudget>(api::kPreReadBudgetBytes);
  api::Server apiServer(io, workers, std::move(apiHandler), apiOptions);
  api::Server gatewayServer(io, workers, std::move(gatewayHandler), gatewayOptions);
  std::unique_ptr<api::Server> tlsServer;
  if (cfg.TLSPort != 0) {
    auto cert = identity::LoadServingCertificate(*node->identity, node->identityDir);
    if (!cert) fatal("tls certificate: " + cert.error().message());
    if (!cert->stored) core::logLine("tls: identity.crt is missing or not this key's; serving a certificate made now");
    auto ctx = api::NewTlsContext(node->identity->PrivateKey, cert->pem);
    if (!ctx) fatal(ctx.error().message());
    api::ServerOptions tlsOptions = apiOptions;
    tlsOptions.tls = std::move(*ctx);
    tlsServer = std::make_unique<api::Server>(io, workers, std::move(tlsHandler), tlsOptions);
  }

  std::string apiAddr = ":" + std::to_string(cfg.Port);
  core::logf("veskarine-agent {} ({} mode) listening on {}", buildinfo::Version(), cfg.Mode, apiAddr);
  if (auto r = apiServer.listen(cfg.Port); !r) fatal("listen: " + r.error().message());
  apiServer.start();

  std::string gwAddr = ":" + std::to_string(cfg.GatewayPort);
  core::logf("veskarine-agent {} ({} mode) service gateway listening on {}", buildinfo::Version(), cfg.Mode, gwAddr);
  if (auto r = gatewayServer.listen(cfg.GatewayPort); !r) {
    fatal("gateway listen: " + r.error().message());
  }
  gatewayServer.start();

  if (tlsServer) {
    std::string tlsAddr = ":" + std::to_string(cfg.TLSPort);
    core::logf("veskarine-agent {} ({} mode) TLS listening on {}", buildinfo::Version(), cfg.Mode, tlsAddr);
    if (auto r = tlsServer->listen(cfg.TLSPort); !r) fatal("tls listen: " + r.error().message());
    tlsServer->start();
  }

  io.run();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Static: it keeps watching while main's objects are destroyed.
  static ShutdownWatch watch;
  watch.arm(stopSignals);

  std::vector<api::Server*> servers = {&apiServer, &gatewayServer};
  if (tlsServer) servers.push_back(tlsServer.get());
  if (!shutDown(servers, workers, *node)) {
    // A request still runs and refers to what main owns: nothing may be
    // destroyed under it.
    core::logLine("shutdown: requests still running, exiting at once");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
