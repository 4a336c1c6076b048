// The minion side of the control channel: one reader, worker threads for
// the handlers, and broker calls matched to their answers by request id.
//
// The reader never runs a handler itself: a handler may call Broker(),
// whose answer only the reader can receive. Operations go to a single
// worker (the agent sends one at a time, and a minion author may rely on
// that); HTTP requests to a pool that grows up to 16 threads, the most the
// agent sends at once. Every message is written whole under one lock, so
// lines from different threads never interleave.
#include "veskarine/minion.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/json.hpp>

namespace veskarine::sdk {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxHTTPWorkers = 16;

// Calls `call` (a system call: -1 with errno on failure) again for as long
// as it fails with EINTR. The SDK links nothing of the agent, so it keeps
// this one retry of its own.
template <class Call>
auto retryEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Threads that run submitted jobs, created on demand up to a maximum.
class Pool {
 public:
  // With a maximum of one, jobs run one after another in the order they were submitted; with more,
  // they may overlap and finish in another order.
  explicit Pool(std::size_t maxThreads) : max_(maxThreads) {}
  ~Pool() { shutdown(); }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // Each idle thread can take one waiting job, so a thread is added only when the queue, new job
    // included, is longer than the idle count: with two idle and three queued, a third starts if
    // max_ allows. At the maximum the notify may wake nobody; a busy worker then finds the job
    // when it next looks at the queue.
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Drops the jobs not yet started and waits for the running ones.
  void shutdown() {
    // Taking the threads out under the lock lets ~Pool call this again after Run() has done so: it
    // finds nothing to join. The joins happen without the lock, because a finishing worker needs
    // it to see stopping_ and return.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Changed only with mu_ held, so submit() can compare it with the queue. A new thread is not
      // counted until it gets here.
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string newRequestID() {
  unsigned char raw[16];
  std::size_t filled = 0;
  while (filled < sizeof raw) {
    const ssize_t n = retryEintr([&] { return ::getrandom(raw + filled, sizeof raw - filled, 0); });
    if (n < 0) std::abort();  // no safe fallback for the kernel's random source
    filled += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 15]);
  }
  return id;
}

std::string quoted(const std::string& s) {
  return bj::serialize(bj::value(s));
}

// Raw JSON text as a value; false (with the parser's message) if it is not JSON.
bool parseRaw(const std::string& text, bj::value& out, std::string& why) {
  boost::system::error_code ec;
  out = bj::parse(text, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  return true;
}

// An absent key and a value of another type both give "".
std::string stringField(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A name whose value is not an array still gets an entry with an empty list, and items that are
// not strings are skipped: {"a":["x",1],"b":2} gives "x" for a and nothing for b. Header() and
// Query() therefore have to test for an empty list too.
Values valuesField(const bj::object& o, std::string_view key) {
  Values out;
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& member : v->get_object()) {
    std::vector<std::string>& list = out[std::string(member.key())];
    if (!member.value().is_array()) continue;
    for (const auto& item : member.value().get_array()) {
      if (item.is_string()) list.emplace_back(item.get_string());
    }
  }
  return out;
}

bj::value valuesJSON(const Values& m) {
  bj::object o;
  for (const auto& [k, list] : m) {
    bj::array a;
    for (const auto& s : list) a.emplace_back(s);
    o[k] = std::move(a);
  }
  return o;
}

std::string envString(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The whole of a small file, or nothing when it cannot be opened or read.
bool readWholeFile(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string HTTPRequest::Header(const std::string& lowerCaseName) const {
  auto it = headers.find(lowerCaseName);
  return it != headers.end() && !it->second.empty() ? it->second.front() : "";
}

std::string HTTPRequest::Query(const std::string& name) const {
  auto it = query.find(name);
  return it != query.end() && !it->second.empty() ? it->second.front() : "";
}

HTTPResponse HTTPResponse::Text(int status, std::string body, std::string contentType) {
  HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers["content-type"] = {std::move(contentType)};
  return r;
}

HTTPResponse HTTPResponse::JSON(int status, std::string json) {
  return Text(status, std::move(json), "application/json");
}

std::string Base64Encode(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte of 128 or more from being sign-extended over its neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[v >> 12 & 63], table[v >> 6 & 63], table[v & 63]};
  }
  // One or two bytes left over are filled up with zero bits. "M" is 77, and 77 << 16 gives the
  // indexes 19 and 16, so the text is "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {table[v >> 18], table[v >> 12 & 63], rest == 2 ? table[v >> 6 & 63] : '=', '='};
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only at the end of the last group; anywhere else value() gives -1 for '=' and
    // the text is refused. "TQ==" has pad 2 and "TWE=" pad 1, while "T===" fails on its second
    // character.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return false;
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    const unsigned n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 255));
    if (pad < 1) out.push_back(static_cast<char>(n & 255));
  }
  return true;
}

struct Minion::Impl {
  int fd;
  // The handlers are read on worker threads without a lock, so they have to be registered before
  // Run() starts dispatching.
  std::map<std::string, OperationHandler> operations;
  HTTPHandler http;

  std::mutex writeMu;

  std::mutex mu;  // guards running, closed, brokerCalls
  bool running = false;
  bool closed = false;
  // Calls waiting for an answer, by request id. Whoever settles a call also removes its entry
  // under mu, so no promise is set twice, which would throw.
  std::unordered_map<std::string, std::shared_ptr<std::promise<Reply>>> brokerCalls;

  // Declared after the mutexes and the map, the pools are destroyed before them; their destructors
  // join threads whose jobs use those members.
  Pool operationWorker{1};
  Pool httpWorkers{kMaxHTTPWorkers};

  // Read buffer of the reader.
  char buf[65536];
  std::size_t start = 0, end = 0;

  explicit Impl(int f) : fd(f) {}

  // The next line without its line feed; false at end of stream or error.
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      if (start < end) {
        const char* b = buf + start;
        if (const void* lf = std::memchr(b, '\n', end - start)) {
          const std::size_t len = static_cast<const char*>(lf) - b;
          line.append(b, len);
          start += len + 1;
          return true;
        }
        line.append(b, end - start);
      }
      start = end = 0;
      const ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) return false;
      end = static_cast<std::size_t>(n);
    }
  }

  // One whole message; an error text, or "" when sent.
  std::string writeLine(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(writeMu);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = retryEintr([&] { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
      if (n < 0 && errno == ENOTSOCK) n = retryEintr([&] { return ::write(fd, rest.data(), rest.size()); });
      if (n < 0) return std::string("write: ") + std::strerror(errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return "";
  }

  std::string send(std::string_view type, const std::string& id, std::string_view operation, const bj::value* payload,
                   const std::string& error) {
    bj::object o;
    o["type"] = type;
    o["request_id"] = id;
    if (!operation.empty()) o["operation"] = operation;
    if (payload != nullptr) o["payload"] = *payload;
    if (!error.empty()) o["error"] = error;
    return writeLine(bj::serialize(o));
  }

  void answerOperation(const std::string& id, const std::string& name, const std::string& payload) {
    Reply r;
    auto it = operations.find(name);
    if (it == operations.end()) {
      r = Reply::Fail("unknown operation " + quoted(name));
    } else {
      r = it->second(payload);
    }
    if (!r.ok()) {
      send("operation_result", id, "", nullptr, r.error);
      return;
    }
    if (r.payload.empty()) {
      send("operation_result", id, "", nullptr, "");
      return;
    }
    bj::value v;
    std::string why;
    // The payload must become a JSON value inside the message, not a string. Serialising it again
    // also drops line feeds between tokens, which would otherwise split the one-line message.
    if (!parseRaw(r.payload, v, why)) {
      send("operation_result", id, "", nullptr, "invalid operation result: " + why);
      return;
    }
    send("operation_result", id, "", &v, "");
  }

  void answerHTTP(const std::string& id, const bj::value* payload) {
    if (!http) {
      send("http_response", id, "", nullptr, "this minion serves no HTTP");
      return;
    }
    if (payload == nullptr || !payload->is_object()) {
      send("http_response", id, "", nullptr, "invalid http request payload");
      return;
    }
    const bj::object& o = payload->get_object();
    HTTPRequest req;
    req.method = stringField(o, "method");
    req.path = stringField(o, "path");
    req.query = valuesField(o, "query");
    req.headers = valuesField(o, "headers");
    req.remoteAddress = stringField(o, "remote_address");
    // A request without this field has an empty body, since "" decodes to no bytes.
    if (!Base64Decode(stringField(o, "body_base64"), req.body)) {
      send("http_response", id, "", nullptr, "invalid http request body encoding");
      return;
    }
    const HTTPResponse resp = http(req);
    if (!resp.error.empty()) {
      send("http_response", id, "", nullptr, resp.error);
      return;
    }
    bj::object out;
    out["status"] = resp.status;
    if (!resp.headers.empty()) out["headers"] = valuesJSON(resp.headers);
    if (!resp.body.empty()) out["body_base64"] = Base64Encode(resp.body);
    const bj::value v = std::move(out);
    send("http_response", id, "", &v, "");
  }

  void deliverBroker(const std::string& id, Reply r) {
    std::shared_ptr<std::promise<Reply>> slot;
    {
      std::lock_guard lock(mu);
      auto it = brokerCalls.find(id);
      // No entry means that the call was already settled or given up after a failed send.
      if (it == brokerCalls.end()) return;
      slot = std::move(it->second);
      brokerCalls.erase(it);
    }
    // This reference keeps the promise alive until set_value returns, even if the woken Broker()
    // call has already dropped its own.
    slot->set_value(std::move(r));
  }

  void closeChannel() {
    std::lock_guard lock(mu);
    // Broker() checks closed and adds its entry under this same lock. A call is therefore either
    // in the map and failed here, or sees closed and fails by itself; none is left waiting.
    closed = true;
    for (auto& [id, slot] : brokerCalls) slot->set_value(Reply::Fail("control channel closed"));
    brokerCalls.clear();
  }

  void dispatch(const std::string& line) {
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    // Such lines are dropped without an answer, as are messages of a type not named below.
    if (ec || !v.is_object()) return;
    const bj::object& o = v.get_object();
    const std::string type = stringField(o, "type");
    std::string id = stringField(o, "request_id");
    // Points into v, which is gone when dispatch() returns, so the jobs for the pools get copies.
    const bj::value* payload = o.if_contains("payload");
    if (type == "operation") {
      std::string raw = payload != nullptr ? bj::serialize(*payload) : "";
      operationWorker.submit([this, id = std::move(id), name = stringField(o, "operation"), raw = std::move(raw)] {
        answerOperation(id, name, raw);
      });
    } else if (type == "http_request") {
      std::shared_ptr<bj::value> body = payload != nullptr ? std::make_shared<bj::value>(*payload) : nullptr;
      httpWorkers.submit([this, id = std::move(id), body] { answerHTTP(id, body.get()); });
    } else if (type == "broker_response") {
      const std::string error = stringField(o, "error");
      if (!error.empty()) {
        deliverBroker(id, Reply::Fail(error));
      } else {
        deliverBroker(id, Reply::Ok(payload != nullptr ? bj::serialize(*payload) : ""));
      }
    }
  }
};

Minion::Minion(int fd) : impl_(std::make_unique<Impl>(fd)) {}

// Defined here because deleting the Impl needs its complete type, which the header does not have.
Minion::~Minion() = default;

void Minion::Handle(const std::string& operation, OperationHandler handler) {
  impl_->operations[operation] = std::move(handler);
}

void Minion::HandleHTTP(HTTPHandler handler) {
  impl_->http = std::move(handler);
}

Reply Minion::Broker(const std::string& operation, const std::string& payload) {
  Impl& c = *impl_;
  bj::value body;
  const bool hasBody = !payload.empty();
  if (hasBody) {
    std::string why;
    if (!parseRaw(payload, body, why)) return Reply::Fail("invalid broker request payload: " + why);
  }
  const std::string id = newRequestID();
  auto slot = std::make_shared<std::promise<Reply>>();
  auto answer = slot->get_future();
  {
    std::lock_guard lock(c.mu);
    if (!c.running) return Reply::Fail("control channel not running");
    if (c.closed) return Reply::Fail("control channel closed");
    // The entry must exist before the request is sent: the reader may receive the answer before
    // send() has returned.
    c.brokerCalls[id] = slot;
  }
  if (std::string err = c.send("broker_request", id, operation, hasBody ? &body : nullptr, ""); !err.empty()) {
    std::lock_guard lock(c.mu);
    c.brokerCalls.erase(id);
    return Reply::Fail(err);
  }
  // Blocks, without a time limit, until deliverBroker() or closeChannel() sets the promise, so it
  // must not be called on the thread that runs the read loop.
  return answer.get();
}

int Minion::Run() {
  Impl& c = *impl_;
  // F_GETFD changes nothing and fails when the descriptor is not open.
  if (::fcntl(c.fd, F_GETFD) < 0) {
    std::fprintf(stderr, "minion: no control socket on descriptor %d: %s\n", c.fd, std::strerror(errno));
    return 1;
  }
  // Not a socket of ours to pass on to programs the minion may start.
  ::fcntl(c.fd, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lock(c.mu);
    c.running = true;
  }
  // Written directly, because send() would add a request_id.
  if (std::string err = c.writeLine(R"({"type":"ready"})"); !err.empty()) {
    std::fprintf(stderr, "minion: readiness line: %s\n", err.c_str());
    return 1;
  }
  std::string line;
  while (c.readLine(line)) c.dispatch(line);
  // Must come before the shutdowns. A handler blocked in Broker() can get no answer once the
  // reader has stopped, so joining its thread first would wait forever. Requests still queued are
  // then dropped.
  c.closeChannel();
  c.operationWorker.shutdown();
  c.httpWorkers.shutdown();
  return 0;
}

std::string Minion::DeploymentID() {
  return envString("VESKARINE_DEPLOYMENT_ID");
}

std::string Minion::DataDir() {
  return envString("VESKARINE_DATA_DIR");
}

std::string Minion::Configuration() {
  std::string text;
  if (!readWholeFile("config.json", text)) return "";
  boost::system::error_code ec;
  const bj::value v = bj::parse(text, ec);
  if (ec) return "";
  return bj::serialize(v);
}

}  // namespace veskarine::sdk
