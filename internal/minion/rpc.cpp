// The control channel's envelopes, its reading loop and its callers.
//
// One thread (Serve) reads the socket; callers register a one-slot reply
// slot under the request id, write their request and wait on the slot.
// The reader removes a slot from the table before filling it, so every
// slot is filled at most once and the reader never waits for a caller. A
// closed channel remembers that it is closed: a call made after Serve has
// ended could never be answered, so it fails at once with the same
// "control channel closed" as the calls that were pending when the socket
// failed, instead of waiting out its timeout.
//
// Broker requests go into the channel's queue; the reader starts a worker
// thread for it when fewer than the limit run, and a worker takes requests
// until the queue is empty and then ends, so an idle channel holds no
// worker. The channel owns its workers: an ended one is joined when the
// reader starts the next or when the channel goes. A request that does
// not fit the queue is answered by the reader itself, with the
// queue-full error. Writers take a place in the write
// queue (its bytes are bounded), then the write lock, then write, all by
// one deadline; the first write to miss it closes the socket, which ends
// the reader and fails every later write at once.
#include "internal/minion/rpc.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/names.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"

namespace veskarine::minion {

namespace json = core::json;

namespace {

constexpr std::string_view kClosed = "control channel closed";

// The kinds of envelope, as their "type" key names them.
enum class Kind { Operation, OperationResult, HTTPRequest, HTTPResponse, BrokerRequest, BrokerResponse };
constexpr core::Names<Kind> kKindNames[] = {
    {Kind::Operation, "operation"},          {Kind::OperationResult, "operation_result"},
    {Kind::HTTPRequest, "http_request"},     {Kind::HTTPResponse, "http_response"},
    {Kind::BrokerRequest, "broker_request"}, {Kind::BrokerResponse, "broker_response"},
};

struct Envelope {
  std::optional<Kind> kind;  // nullopt for a type this side does not know
  std::string requestID;
  std::string operation;
  std::optional<json::Value> payload;  // absent when the key was missing
  std::string error;
};

// One line as an envelope; nullopt for anything that is not one (not
// JSON, not an object, a field of the wrong type).
std::optional<Envelope> decodeEnvelope(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  auto o = json::asObject(*v);
  if (!o) return std::nullopt;
  Envelope e;
  std::string type;
  if (!json::read(**o, "type", type) || !json::read(**o, "request_id", e.requestID) ||
      !json::read(**o, "operation", e.operation) || !json::read(**o, "error", e.error)) {
    return std::nullopt;
  }
  if (const json::Value* p = (*o)->if_contains("payload")) e.payload = *p;
  e.kind = core::valueOf(kKindNames, type);
  return e;
}

json::Value multiMapJSON(const MultiMap& m) {
  json::Object o;
  for (const auto& [k, values] : m) o[k] = json::stringArray(values);
  return o;
}

core::Result<void> readMultiMap(const json::Object& o, std::string_view key, MultiMap& out) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return core::ok();
  if (!v->is_object()) {
    return core::errorf("json: cannot unmarshal {} into field \"{}\" of type map[string][]string", json::kindName(*v),
                        key);
  }
  for (const auto& member : v->get_object()) {
    std::vector<std::string> values;
    if (auto r = json::read(v->get_object(), member.key(), values); !r) return r;
    out[std::string(member.key())] = std::move(values);
  }
  return core::ok();
}

core::Result<GatewayResponse> decodeGatewayResponse(const std::optional<json::Value>& payload) {
  if (!payload) return json::parse("").error();  // the decoder's own word for "nothing there"
  auto o = json::asObject(*payload, "minion.GatewayResponse");
  if (!o) return o.error();
  GatewayResponse r;
  if (auto s = json::read(**o, "status", r.Status); !s) return s.error();
  if (auto h = readMultiMap(**o, "headers", r.Headers); !h) return h.error();
  if (auto b = json::read(**o, "body_base64", r.BodyBase64); !b) return b.error();
  return r;
}

// The calling thread is running a broker request of this channel.
thread_local const void* tlsBrokerChannel = nullptr;

}  // namespace

json::Value GatewayRequest::toJSON() const {
  json::Object o;
  o["method"] = Method;
  o["path"] = Path;
  if (!Query.empty()) o["query"] = multiMapJSON(Query);
  if (!Headers.empty()) o["headers"] = multiMapJSON(Headers);
  json::putOmitEmpty(o, "body_base64", BodyBase64);
  json::putOmitEmpty(o, "remote_address", RemoteAddress);
  return o;
}

core::Result<std::string> randomID() {
  return core::hexEncode(core::randomBytes(16));
}

struct ControlChannel::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<LineConn> conn;
  std::string runtimeDir;
  std::vector<std::string> permissions;
  BrokerHandler broker;
  ChannelLimits limits;

  core::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::promise<Envelope>>> pending VK_GUARDED_BY(mu);
  bool closed VK_GUARDED_BY(mu) = false;

  core::Mutex queuedWritesMu;
  // Of messages handed to write and not yet written.
  std::size_t queuedWriteBytes VK_GUARDED_BY(queuedWritesMu) = 0;
  core::TimedMutex writeMu;
  std::atomic<bool> stalled{false};
  core::Mutex stallMu;
  std::function<void()> onStall VK_GUARDED_BY(stallMu);
  core::Mutex callMu;

  // One broker request as it waits for a worker.
  struct BrokerRequest {
    std::string requestID, operation, payload;  // payload: compact JSON, or empty when absent
    std::size_t bytes() const { return requestID.size() + operation.size() + payload.size(); }
  };
  core::Mutex brokerMu;
  core::CondVar brokerIdle;
  std::deque<BrokerRequest> brokerQueue VK_GUARDED_BY(brokerMu);
  std::size_t brokerQueuedBytes VK_GUARDED_BY(brokerMu) = 0;
  int brokerWorkers VK_GUARDED_BY(brokerMu) = 0;
  bool brokerClosed VK_GUARDED_BY(brokerMu) = false;  // no request is taken any more
  // Workers running, and workers that ended, to be joined.
  std::unordered_map<std::thread::id, std::thread> brokerThreads VK_GUARDED_BY(brokerMu);
  std::vector<std::thread> brokerEnded VK_GUARDED_BY(brokerMu);

  // Every other worker has let go of the channel and ended or is ending;
  // the one this may run on (its handler dropped the last reference)
  // cannot join itself.
  ~Impl() {
    auto finish = [](std::thread& t) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    };
    for (std::thread& t : brokerEnded) finish(t);
    for (auto& [id, t] : brokerThreads) finish(t);
  }

  // Registers a reply slot under id; fails once the channel has closed.
  core::Result<std::shared_ptr<std::promise<Envelope>>> enter(const std::string& id) {
    auto slot = std::make_shared<std::promise<Envelope>>();
    core::MutexLock lock(mu);
    if (closed) return core::Error(std::string(kClosed));
    pending[id] = slot;
    return slot;
  }

  // Removes id's slot; false when the reader has already taken it (its
  // reply is then on the way and the slot will be filled).
  bool remove(const std::string& id) {
    core::MutexLock lock(mu);
    return pending.erase(id) > 0;
  }

  core::Result<void> write(Kind kind, std::string_view requestID, std::string_view operation,
                           const json::Value* payload, std::string_view error) {
    json::Object o;
    o["type"] = core::nameOf(kKindNames, kind);
    o["request_id"] = requestID;
    json::putOmitEmpty(o, "operation", operation);
    if (payload != nullptr) o["payload"] = *payload;
    json::putOmitEmpty(o, "error", error);
    std::string line = json::encode(o);
    line.push_back('\n');
    return send(line);
  }

  // One whole line onto the socket by the write deadline. A message always
  // fits an empty write queue, however long it is.
  core::Result<void> send(std::string_view line) {
    const auto deadline = Clock::now() + limits.writeTimeout;
    {
      core::MutexLock lock(queuedWritesMu);
      if (queuedWriteBytes > 0 && queuedWriteBytes + line.size() > limits.writeQueueBytes) return ErrWriteQueueFull;
      queuedWriteBytes += line.size();
    }
    core::Result<void> sent = core::ok();
    if (std::unique_lock lock(writeMu, deadline); lock.owns_lock()) {
      sent = conn->writeAll(line, deadline);
    } else {
      sent = ErrTimeout;  // the writer ahead is stuck past its own deadline too
    }
    {
      core::MutexLock lock(queuedWritesMu);
      queuedWriteBytes -= line.size();
    }
    if (!sent && core::is(sent.error(), ErrTimeout)) {
      // Part of a line may be out: nothing more can be written, and the
      // minion is not reading anyway.
      stalled = true;
      conn->Close();
      std::function<void()> notify;
      {
        core::MutexLock lock(stallMu);
        notify = std::move(onStall);
      }
      if (notify) notify();
    }
    return sent;
  }

  // Waits for the reply in slot, or gives up after timeout. nullopt on
  // timeout, with the slot removed.
  std::optional<Envelope> await(const std::string& id, std::promise<Envelope>& slot,
                                std::chrono::milliseconds timeout) {
    auto reply = slot.get_future();
    if (reply.wait_for(timeout) == std::future_status::ready) return reply.get();
    if (remove(id)) return std::nullopt;
    // The reader took the slot just as the wait ran out: the reply is
    // being handed over, so it is not late.
    return reply.get();
  }

  void deliver(Envelope e) {
    std::shared_ptr<std::promise<Envelope>> slot;
    {
      core::MutexLock lock(mu);
      auto it = pending.find(e.requestID);
      if (it == pending.end()) return;  // never issued, or its caller gave up
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->set_value(std::move(e));
  }

  void failPending() {
    core::MutexLock lock(mu);
    closed = true;
    for (auto& [id, slot] : pending) {
      Envelope e;
      e.requestID = id;
      e.error = kClosed;
      slot->set_value(std::move(e));
    }
    pending = {};
  }

  void handleBrokerRequest(const BrokerRequest& r) {
    if (!broker) {
      (void)write(Kind::BrokerResponse, r.requestID, "", nullptr, "no broker available on this node");
      return;
    }
    auto answer = broker(r.operation, r.payload, runtimeDir, permissions);
    if (!answer) {
      (void)write(Kind::BrokerResponse, r.requestID, "", nullptr, answer.error().message());
      return;
    }
    if (answer->empty()) {
      (void)write(Kind::BrokerResponse, r.requestID, "", nullptr, "");
      return;
    }
    auto value = json::parse(*answer);
    if (!value) {
      // The broker produced something that cannot travel; the minion must
      // still hear back under its id.
      (void)write(Kind::BrokerResponse, r.requestID, "", nullptr,
                  "invalid broker response payload: " + value.error().message());
      return;
    }
    (void)write(Kind::BrokerResponse, r.requestID, "", &*value, "");
  }

  // From the reader: queues the request and makes sure a worker will take
  // it, or answers it with the reason it does not fit.
  void admitBrokerRequest(const Envelope& e) {
    BrokerRequest r{e.requestID, e.operation, e.payload ? json::encode(*e.payload) : std::string()};
    const std::size_t bytes = r.bytes();
    const core::Sentinel* refused = nullptr;
    bool startWorker = false;
    {
      core::MutexLock lock(brokerMu);
      if (bytes > limits.brokerQueueBytes) {
        refused = &ErrBrokerRequestTooLarge;
      } else if (brokerQueue.size() >= limits.brokerQueueLength ||
                 brokerQueuedBytes + bytes > limits.brokerQueueBytes) {
        refused = &ErrBrokerQueueFull;
      } else {
        brokerQueue.push_back(std::move(r));
        brokerQueuedBytes += bytes;
        if (brokerWorkers < limits.brokerWorkers) {
          ++brokerWorkers;
          startWorker = true;
        }
      }
    }
    if (refused != nullptr) {
      (void)write(Kind::BrokerResponse, e.requestID, "", nullptr, refused->text());
      return;
    }
    if (!startWorker) return;
    bool started = false;
    std::vector<std::thread> ended;
    {
      // The worker waits for this lock, so it is in brokerThreads before it runs.
      core::MutexLock lock(brokerMu);
      ended.swap(brokerEnded);
      try {
        std::thread t([self = shared_from_this()] { self->serveBrokerQueue(); });
        const auto id = t.get_id();
        brokerThreads.emplace(id, std::move(t));
        started = true;
      } catch (const std::system_error&) {
        // No thread to be had: below, the reader works the queue itself
        // rather than leave the minion waiting.
      }
    }
    for (std::thread& t : ended) t.join();
    if (!started) serveBrokerQueue();
  }

  // A worker: takes requests until the queue is empty or closed. The
  // worker count was raised for it by whoever started it.
  void serveBrokerQueue() {
    tlsBrokerChannel = this;
    for (;;) {
      BrokerRequest r;
      {
        core::MutexLock lock(brokerMu);
        if (brokerQueue.empty() || brokerClosed) {
          // A worker thread hands itself over to be joined (the reader
          // working the queue itself has no entry).
          if (auto me = brokerThreads.extract(std::this_thread::get_id()))
            brokerEnded.push_back(std::move(me.mapped()));
          --brokerWorkers;
          brokerIdle.notifyAll();  // the destructor may wait for all but itself
          break;
        }
        r = std::move(brokerQueue.front());
        brokerQueue.pop_front();
        brokerQueuedBytes -= r.bytes();
      }
      try {
        handleBrokerRequest(r);
      } catch (...) {
        // Whatever one request of a minion makes fail must not end the
        // agent; the minion hears back under its id.
        (void)write(Kind::BrokerResponse, r.requestID, "", nullptr, "broker request failed");
      }
    }
    tlsBrokerChannel = nullptr;
  }

  // Nothing queued is taken any more: its answer could not be delivered.
  void closeBrokerQueue() {
    core::MutexLock lock(brokerMu);
    brokerClosed = true;
    brokerQueue.clear();
    brokerQueuedBytes = 0;
  }
};

ControlChannel::ControlChannel(std::shared_ptr<LineConn> conn, std::string runtimeDir,
                               std::vector<std::string> permissions, BrokerHandler broker, ChannelLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->conn = std::move(conn);
  impl_->runtimeDir = std::move(runtimeDir);
  impl_->permissions = std::move(permissions);
  impl_->broker = std::move(broker);
  if (limits.brokerWorkers < 1) limits.brokerWorkers = 1;
  impl_->limits = limits;
}

ControlChannel::~ControlChannel() {
  // A broker handler refers to whoever built the channel; none may still
  // run once the channel is gone. (A handler that itself drops the last
  // reference cannot wait for itself.)
  impl_->closeBrokerQueue();
  std::vector<std::thread> ended;
  {
    core::MutexLock lock(impl_->brokerMu);
    const int self = tlsBrokerChannel == impl_.get() ? 1 : 0;
    impl_->brokerIdle.wait(lock, [&]() VK_REQUIRES(impl_->brokerMu) { return impl_->brokerWorkers <= self; });
    ended.swap(impl_->brokerEnded);
  }
  for (std::thread& t : ended) t.join();
}

bool ControlChannel::Stalled() const {
  return impl_->stalled;
}

void ControlChannel::OnStall(std::function<void()> f) {
  {
    core::MutexLock lock(impl_->stallMu);
    if (!impl_->stalled) {
      impl_->onStall = std::move(f);
      return;
    }
  }
  f();
}

void ControlChannel::Serve() {
  const auto keep = impl_;  // the loop outlives a channel dropped while it runs
  Impl& c = *keep;
  // The reader serves what a minion writes: nothing it throws may end the
  // agent, and the callers waiting on the channel hear that it closed.
  try {
    for (;;) {
      auto line = c.conn->readLine();
      if (!line && core::is(line.error(), ErrLineTooLong)) continue;  // skipped like any line that is no envelope
      if (!line) break;
      auto e = decodeEnvelope(*line);
      if (!e) continue;
      if (e->kind == Kind::BrokerRequest) {
        c.admitBrokerRequest(*e);
      } else if (e->kind == Kind::OperationResult || e->kind == Kind::HTTPResponse) {
        c.deliver(std::move(*e));
      }
    }
  } catch (const std::exception& e) {
    core::logf("control channel of {}: reader failed: {}", c.runtimeDir, e.what());
  } catch (...) {
    core::logf("control channel of {}: reader failed", c.runtimeDir);
  }
  c.closeBrokerQueue();
  c.failPending();
}

core::Result<std::string> ControlChannel::Call(const std::string& operation, const std::string& payload,
                                               std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  core::MutexLock callLock(c.callMu);
  auto id = randomID();
  if (!id) return id.error();
  std::optional<json::Value> body;
  if (!payload.empty()) {
    auto parsed = json::parse(payload);
    if (!parsed) return parsed.error();
    body = std::move(*parsed);
  }
  auto slot = c.enter(*id);
  if (!slot) return slot.error();
  if (auto w = c.write(Kind::Operation, *id, operation, body ? &*body : nullptr, ""); !w) {
    c.remove(*id);
    return w.error();
  }
  auto reply = c.await(*id, **slot, timeout);
  if (!reply) return core::errorf("operation {} timed out", core::quote(operation));
  if (!reply->error.empty()) return core::Error(reply->error);
  if (!reply->payload) return std::string();
  return json::encode(*reply->payload);
}

core::Result<GatewayResponse> ControlChannel::CallHTTP(std::chrono::milliseconds timeout,
                                                       const GatewayRequest& request) {
  Impl& c = *impl_;
  auto id = randomID();
  if (!id) return id.error();
  // Building the value cannot fail: every field is text, and text that is
  // not UTF-8 is written with replacement characters.
  const json::Value body = request.toJSON();
  auto slot = c.enter(*id);
  if (!slot) return slot.error();
  if (auto w = c.write(Kind::HTTPRequest, *id, "", &body, ""); !w) {
    c.remove(*id);
    return w.error();
  }
  auto reply = c.await(*id, **slot, timeout);
  if (!reply) return core::Error("gateway request timed out");
  if (!reply->error.empty()) return core::Error(reply->error);
  auto response = decodeGatewayResponse(reply->payload);
  if (!response) return core::wrap("invalid gateway response payload", response.error());
  return response;
}

}  // namespace veskarine::minion
