// The controller's WebSocket: broadcasts out, commands in.
//
// After the signed upgrade the connection is a websocket::stream owned by a
// WsConn and driven on its server thread: one coroutine reads commands and
// hands each to the task pool, and safeConn's writer sends one message at a
// time, in fragments of at most 64 KiB, each of which must be taken by the
// client within the stall limit or the socket is closed under it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/server.hpp"
#include "internal/api/workers.hpp"
#include "internal/audit/log.hpp"
#include "internal/cmdrunner/runner.hpp"
#include "internal/config/config.hpp"
#include "internal/core/log.hpp"
#include "internal/discovery/disks.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/provision/provision.hpp"

namespace veskarine::api {

namespace websocket = beast::websocket;
namespace http = core::http;

namespace {

// NOLINTNEXTLINE(readability-identifier-naming): spelt as Asio spells its completion tokens
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFragmentBytes = 64 << 10;

class WsConn : public MessageConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(ApiStream&& stream, std::chrono::milliseconds stall)
      : ws_(std::move(stream)), timer_(ws_.get_executor()), stall_(stall) {}

  websocket::stream<ApiStream>& ws() { return ws_; }

  // Only a view of the message is passed on, so the caller must keep the bytes alive until done is
  // called. Writes must not overlap either: they share one timer and the stall flag, and the
  // stream allows one write at a time.
  void asyncWriteText(std::string_view message, Done done) override {
    asio::co_spawn(ws_.get_executor(), write(shared_from_this(), message, std::move(done)), asio::detached);
  }

  void close() override {
    // Posted because the stream may be touched only on its own thread, while close may be called
    // from another.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  // On the connection's thread.
  void closeSocket() {
    // The shutdown error is ignored, since the peer may already be gone. Closing makes pending
    // reads and writes complete with an error, which is what ends their coroutines.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // Static with self as a parameter, so that the coroutine frame owns a reference; a member
  // coroutine would hold only a bare this pointer.
  static asio::awaitable<void> write(std::shared_ptr<WsConn> self, std::string_view message, Done done) {
    auto& ws = self->ws_;
    boost::system::error_code failed;
    self->stalled_ = false;
    std::size_t off = 0;
    // The body runs at least once, so an empty message still goes out as one empty final fragment.
    do {
      std::size_t n = std::min(kFragmentBytes, message.size() - off);
      // Set only on the last fragment: 150000 bytes go out as 65536, 65536 and 18928, and only the
      // third is final. A message of exactly 65536 bytes is final at once.
      bool fin = off + n == message.size();
      // A timer per fragment; one that fired just as its fragment went out
      // finds the generation moved on and does nothing.
      std::uint64_t gen = ++self->fragments_;
      self->timer_.expires_after(self->stall_);
      self->timer_.async_wait([self, gen](boost::system::error_code ec) {
        if (ec || gen != self->fragments_) return;
        // Set before closing, because the close makes the pending write fail and the code after
        // the loop must be able to tell a stall from an ordinary error.
        self->stalled_ = true;
        self->closeSocket();
      });
      auto [ec, written] = co_await ws.async_write_some(fin, asio::buffer(message.data() + off, n), tuple_awaitable);
      ++self->fragments_;
      self->timer_.cancel();
      if (ec) {
        failed = ec;
        break;
      }
      off += written;
    } while (off < message.size());
    // Tested before failed, since a stall usually sets both and the socket error alone would hide
    // the real cause.
    if (self->stalled_) {
      done(core::Error(fmt::format("write made no progress for {}s: client is not reading",
                                   std::chrono::duration_cast<std::chrono::seconds>(self->stall_).count())));
    } else if (failed) {
      done(core::Error(failed.message()));
    } else {
      done(core::ok());
    }
  }

  websocket::stream<ApiStream> ws_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds stall_;
  // Touched only on the connection's thread.
  std::uint64_t fragments_ = 0;
  bool stalled_ = false;
};

// The process-wide provisioning lock: tried, never waited for.
std::mutex provisioningLock;

void answer(safeConn& conn, const protocol::Event& ev) {
  // A failed write is only logged; the command that produced the event is neither undone nor told.
  if (auto r = conn.writeJSON(ev.toJSON()); !r) core::logf("ws write error: {}", r.error().message());
}

}  // namespace

void App::handleWS(http::ResponseWriter& w, http::Request& r) {
  auto controller = pairing::VerifyWebSocketUpgrade(pairing_, r);
  if (!controller) {
    http::writeText(w, 401, "authentication failed: " + controller.error().message());
    return;
  }
  // The origin test of the upgrade: a browser page may open the channel
  // only from an allowed origin; programs send no Origin.
  if (std::string_view origin = r.header("Origin"); !origin.empty() && !AllowedOrigin(cfg_.AllowedOrigins, origin)) {
    http::writeText(w, 403, "Forbidden");
    core::logf("ws upgrade error: websocket: request origin not allowed");
    return;
  }
  auto* sr = dynamic_cast<ServerRequest*>(&r);
  if (sr == nullptr) {
    http::writeText(w, 400, "Bad Request");
    core::logf("ws upgrade error: not a network connection");
    return;
  }
  auto taken = sr->takeConnection();
  auto conn = std::make_shared<WsConn>(std::move(taken->stream), wsLimits_.writeStall);
  auto header = std::make_shared<beast::http::request<beast::http::empty_body>>(std::move(taken->header));
  auto ex = conn->ws().get_executor();
  asio::co_spawn(
      ex,
      [this, conn, header, controllerID = std::move(*controller)]() -> asio::awaitable<void> {
        auto& ws = conn->ws();
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        ws.read_message_max(0);
        auto [aec] = co_await ws.async_accept(*header, tuple_awaitable);
        if (aec) {
          core::logf("ws upgrade error: {}", aec.message());
          conn->closeSocket();
          co_return;
        }
        ws.text(true);
        auto sc = std::make_shared<safeConn>(conn, wsLimits_);
        hub_.registerConn(sc, controllerID);
        // A revoke closes the controller's registered connections; one that
        // came between the verification and the registration is seen here.
        if (!pairing_.IsPaired(controllerID)) sc->close();
        for (;;) {
          beast::flat_buffer buf;
          auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
          if (ec) break;
          auto cmd = protocol::decodeCommand(beast::buffers_to_string(buf.data()));
          if (!cmd) break;
          try {
            tasks_.submit(
                [this, sc, controllerID, cmd = std::move(*cmd)] { dispatchWSCommand(sc, controllerID, cmd); });
          } catch (const std::system_error&) {
            break;  // no worker to be had: the connection ends, and leaves the hub
          }
        }
        hub_.unregister(sc);
        sc->close();
      },
      asio::detached);
}

void App::dispatchWSCommand(const std::shared_ptr<safeConn>& conn, const std::string& controllerID,
                            const protocol::Command& cmd) {
  if (cmd.DeploymentID.empty() && cmd.Operation == "system.provision_target_disk") {
    dispatchProvisionCommand(conn, controllerID, cmd);
    return;
  }
  auto fail = [&](std::string reason) {
    answer(*conn, protocol::NewErrorEvent(cmd.DeploymentID, cmd.RequestID, "operation.error", std::move(reason)));
  };
  if (cmd.DeploymentID.empty()) return fail("deployment_id is required");
  // The channel is open on every node; one without minion services has no
  // deployments to run an operation on.
  if (degraded_) return fail("unknown deployment");
  auto found = findDeployment(cmd.DeploymentID);
  if (!found.dep) return fail("unknown deployment");
  auto loaded = minions().records.LoadManifest(found.dep->PackageID, found.dep->Version);
  if (!loaded.manifest) return fail("package manifest unreadable");
  const auto& ops = loaded.manifest->Operations;
  if (std::find(ops.begin(), ops.end(), cmd.Operation) == ops.end()) {
    return fail("operation not declared by this deployment's manifest");
  }
  auto result = minions().control.Call(cmd.DeploymentID, cmd.Operation, cmd.Payload);
  if (!result) return fail(result.error().message());

  protocol::Event ev = protocol::NewEvent(cmd.DeploymentID, cmd.RequestID, "operation.result");
  if (result->empty()) {
    ev.Payload = "null";
  } else if (auto v = core::json::parse(*result)) {
    ev.Payload = core::json::encode(*v);
  } else {
    ev.Payload.clear();
  }
  answer(*conn, ev);
}

void App::dispatchProvisionCommand(const std::shared_ptr<safeConn>& conn, const std::string& controllerID,
                                   const protocol::Command& cmd) {
  auto fail = [&](std::string reason) {
    answer(*conn, protocol::NewErrorEvent("", cmd.RequestID, "provision_error", std::move(reason)));
  };
  provision::ProvisionRequest req;
  {
    auto v = cmd.Payload.empty() ? core::Result<core::json::Value>(core::Error("no payload"))
                                 : core::json::parse(cmd.Payload);
    if (!v) return fail("invalid provisioning payload");
    if (!v->is_null()) {  // null is the empty request, which the installation refuses
      auto decoded = provision::ProvisionRequest::fromJSON(*v);
      if (!decoded) return fail("invalid provisioning payload");
      req = std::move(*decoded);
    }
  }
  std::unique_lock lock(provisioningLock, std::try_to_lock);
  if (!lock.owns_lock()) return fail("another provisioning operation is already running");

  audit_.Record(audit::Record{.Actor = controllerID, .Action = "provision.started", .Detail = req.TargetDisk});
  auto disks = discovery::ListDisks(runner_);
  if (!disks) return fail("could not enumerate disks: " + disks.error().message());

  auto progress = [&](std::string_view stage, int pct, std::string_view msg) {
    core::logInfo("provisioning stage {} ({}%): {}", stage, pct, msg);
    core::json::Object o;
    o["msg"] = msg;
    o["pct"] = pct;
    o["stage"] = stage;
    answer(*conn, protocol::NewEvent("", cmd.RequestID, "provision_progress", std::move(o)));
  };
  auto done = provision::ExecuteProvisioning(runner_, cfg_.Mode, cfg_.StateDir, *disks, req, progress);
  if (!done) {
    audit_.Record(audit::Record{.Actor = controllerID, .Action = "provision.failed", .Detail = done.error().message()});
    return fail(done.error().message());
  }
  audit_.Record(audit::Record{.Actor = controllerID, .Action = "provision.completed", .Successful = true});
}

}  // namespace veskarine::api
