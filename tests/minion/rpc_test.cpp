/*
 * Exercises a ControlChannel by its JSON lines, one message a line, over a Unix socket pair whose
 * far end the test reads and writes by hand. Outgoing calls block until they are answered, so the
 * tests run them with std::async, read the request on the test thread, take its request_id and
 * send a reply carrying it. Broker requests go the other way: the test sends a line, a handler
 * runs, and the response line is read back. Several tests compare whole lines as text, which makes
 * key order, spacing and escapes part of what is checked. The tests of limits first bring workers,
 * queues or the socket into a known state, then check which request is refused and whether the
 * channel survives.
 */
#include "internal/minion/rpc.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"

namespace veskarine::minion {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

// Long enough never to run out in a test that expects an answer.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

// A channel over a socket pair, served on its own thread, with the test
// playing the minion on the other end.
class Channel : public ::testing::Test {
 protected:
  // Must run before any other helper, since it creates both ends. An ASSERT that fails in here
  // returns from start() and not from the test body. The channel is built before the thread
  // starts, as Serve() runs on it at once.
  void start(BrokerHandler broker = nullptr, std::vector<std::string> permissions = {"storage.locations.list"},
             ChannelLimits limits = {}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn_ = std::make_shared<LineConn>(sv[0]);
    peer_ = std::make_unique<LineConn>(sv[1]);
    channel_ =
        std::make_unique<ControlChannel>(conn_, "/run/test/dep-1", std::move(permissions), std::move(broker), limits);
    serve_ = std::thread([this] { channel_->Serve(); });
  }

  // The order matters: closing the peer ends the loop in Serve(), so the join can return, and the
  // channel is destroyed once no thread runs on it. The checks cover a start() that failed early
  // and tests that have already joined serve_ themselves.
  void TearDown() override {
    if (peer_) peer_->Close();
    if (serve_.joinable()) serve_.join();
    channel_.reset();
  }

  // The next line the agent wrote, without its line feed.
  std::string nextLine() {
    // Blocks until a whole line has come. A failed read marks the test as failed and yields "", so
    // callers go on with empty text. The line arrives with its line feed, which pop_back()
    // removes.
    auto line = peer_->readLine();
    EXPECT_TRUE(line.ok()) << line.error().message();
    if (!line) return "";
    std::string s = std::move(*line);
    s.pop_back();
    return s;
  }
  // Text that does not parse fails the test. Valid JSON of another kind gives an empty object
  // without a failure here, and shows up later as empty fields.
  json::Object next() {
    const std::string line = nextLine();
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v || !v->is_object()) return {};
    return v->get_object();
  }
  // A missing key and a value that is not a string both give "", so a caller cannot tell them from
  // an empty string.
  static std::string str(const json::Object& o, std::string_view key) {
    const json::Value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  // Adds the line feed that ends a message, so `line` must hold none of its own. A failed ASSERT
  // leaves this helper, not the calling test.
  void send(const std::string& line) { ASSERT_TRUE(peer_->writeAll(line + "\n").ok()); }
  // A reply envelope: type and id, then `rest` (",\"payload\":..." etc.).
  void reply(std::string_view type, const std::string& id, std::string_view rest = "") {
    // The doubled braces are fmt's escape for single ones. `rest` is an argument, so its own
    // braces are copied untouched; it must be empty or begin with a comma. Type "x", id "7" and an
    // empty rest give {"type":"x","request_id":"7"}.
    send(fmt::format(R"({{"type":"{}","request_id":"{}"{}}})", type, id, rest));
  }
  // Nothing more has been written to the minion within a short while.
  bool quiet() {
    // Bytes already taken into the peer's buffer are invisible to poll(), so they are looked at
    // first. After that poll() returns 0 when 100 ms pass with nothing to read; data or a hang-up
    // makes it nonzero and the answer false.
    if (peer_->buffered() > 0) return false;
    pollfd p{peer_->fd(), POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
  }

  // Shared with the channel, which lets a test close the agent's end underneath it.
  std::shared_ptr<LineConn> conn_;
  std::unique_ptr<LineConn> peer_;
  std::unique_ptr<ControlChannel> channel_;
  std::thread serve_;
};

TEST_F(Channel, OperationEnvelopeOnTheWire) {
  start();
  struct Case {
    std::string name;
    std::string payload;
    std::string want;  // the line the minion sees, {id} standing for the request id
  };
  // The first payload holds a raw line feed. Copied as it stands it would cut the envelope into
  // two lines, so the expected text has the spacing gone while key order and number text stay.
  const Case cases[] = {
      {"payload re-encoded compactly with the project's escapes",
       "{ \"a\" : [1, 2.5, true],\n \"b\": \"<x&y>\" , \"n\": null }",
       R"({"type":"operation","request_id":"{id}","operation":"op","payload":{"a":[1,2.5,true],"b":"\u003cx\u0026y\u003e","n":null}})"},
      {"absent payload leaves the key out", "", R"({"type":"operation","request_id":"{id}","operation":"op"})"},
      {"a bare string", R"( "text" )", R"({"type":"operation","request_id":"{id}","operation":"op","payload":"text"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing by reference works because call.get() ends the task within the same pass of the
    // loop, while `c` is still alive.
    auto call = std::async(std::launch::async, [&] { return channel_->Call("op", c.payload, kForever); });
    const std::string line = nextLine();
    auto o = json::parse(line);
    ASSERT_TRUE(o.ok());
    const std::string id = str(o->get_object(), "request_id");
    std::string want = c.want;
    // The id is new for each call, so the expected line is completed with the one just read. The 4
    // is the length of "{id}".
    want.replace(want.find("{id}"), 4, id);
    EXPECT_EQ(line, want);
    // A reply with neither payload nor error completes an operation successfully, which is enough
    // to let the call return.
    reply("operation_result", id);
    EXPECT_TRUE(call.get().ok());
  }
}

TEST_F(Channel, GatewayRequestEnvelopeOnTheWire) {
  start();
  GatewayRequest full;
  full.Method = "POST";
  full.Path = "/a/b";
  // The keys go in as z, then a, and likewise x-b before content-type; the expected line has them
  // sorted. The empty string under "a" is a value and stays as [""], unlike an empty field, which
  // is left out.
  full.Query = {{"z", {"1", "2"}}, {"a", {""}}};
  full.Headers = {{"x-b", {"v"}}, {"content-type", {"text/plain"}}};
  full.BodyBase64 = "aGk=";
  full.RemoteAddress = "127.0.0.1:5555";
  GatewayRequest bare;
  bare.Method = "GET";
  bare.Path = "/";
  struct Case {
    std::string name;
    GatewayRequest request;
    std::string wantPayload;
  };
  const Case cases[] = {
      {"every field, maps in byte order", full,
       R"({"method":"POST","path":"/a/b","query":{"a":[""],"z":["1","2"]},"headers":{"content-type":["text/plain"],"x-b":["v"]},"body_base64":"aGk=","remote_address":"127.0.0.1:5555"})"},
      {"empty fields omitted", bare, R"({"method":"GET","path":"/"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, [&] { return channel_->CallHTTP(kForever, c.request); });
    const std::string line = nextLine();
    auto o = json::parse(line);
    ASSERT_TRUE(o.ok());
    const std::string id = str(o->get_object(), "request_id");
    EXPECT_EQ(line, R"({"type":"http_request","request_id":")" + id + R"(","payload":)" + c.wantPayload + "}");
    // A gateway reply needs a payload object to succeed, so a bare envelope would not do here as
    // it does for operations.
    reply("http_response", id, R"(,"payload":{"status":200})");
    EXPECT_TRUE(call.get().ok());
  }
}

TEST_F(Channel, OperationReplies) {
  start();
  struct Case {
    std::string name;
    std::string rest;  // the reply's fields after type and id
    bool ok;
    std::string want;  // result payload, or error message
  };
  // The result is the payload's JSON text, not a decoded value: a string keeps its quotes, an
  // absent payload gives "" and an explicit null gives "null", so the last two stay distinct.
  const Case cases[] = {
      {"error text passed exactly", R"(,"error":"disk full")", false, "disk full"},
      {"error wins over payload", R"(,"payload":{"a":1},"error":"no: \"quoted\"")", false, "no: \"quoted\""},
      {"neither payload nor error", "", true, ""},
      {"empty error counts as none", R"(,"payload":[1],"error":"")", true, "[1]"},
      {"payload re-encoded compactly", R"(,"payload": { "k" : [ 1 , "v" ] } )", true, R"({"k":[1,"v"]})"},
      {"null payload kept", R"(,"payload":null)", true, "null"},
      {"operation of the reply ignored", R"(,"operation":"other","payload":7)", true, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, [&] { return channel_->Call("op", "", kForever); });
    // next() has to come first: the id can be learned only from the request, and reading it also
    // shows that the call is waiting.
    reply("operation_result", str(next(), "request_id"), c.rest);
    auto got = call.get();
    // Stops on a mismatch, because the next line reads either the value or the error according to
    // c.ok.
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST_F(Channel, GatewayReplies) {
  start();
  struct Case {
    std::string name;
    std::string rest;
    std::string wantError;  // empty: success
    GatewayResponse want;
  };
  // Here the payload is required and typed: absent, null or a wrong kind is an error that names
  // the offending type or field. An error text still wins over a good payload. Status and body are
  // not checked for sense, so -5 and text that is not base64 pass through, and a header with an
  // empty list is kept.
  const Case cases[] = {
      {"only a status", R"(,"payload":{"status":204})", "", {204, {}, ""}},
      {"status, headers, body",
       R"(,"payload":{"status":201,"headers":{"content-type":["text/html","x"],"x-a":[]},"body_base64":"PGI+"})",
       "",
       {201, {{"content-type", {"text/html", "x"}}, {"x-a", {}}}, "PGI+"}},
      {"values passed as they are",
       R"(,"payload":{"status":-5,"body_base64":"not base64!"})",
       "",
       {-5, {}, "not base64!"}},
      {"error text passed exactly", R"(,"error":"upstream broke","payload":{"status":200})", "upstream broke", {}},
      {"payload a string",
       R"(,"payload":"x")",
       "invalid gateway response payload: json: cannot unmarshal string into minion.GatewayResponse",
       {}},
      {"payload absent", "", "invalid gateway response payload: json: unexpected end of JSON input", {}},
      {"payload null",
       R"(,"payload":null)",
       "invalid gateway response payload: json: cannot unmarshal null into minion.GatewayResponse",
       {}},
      {"status of the wrong type",
       R"(,"payload":{"status":"200"})",
       "invalid gateway response payload: json: cannot unmarshal string into field \"status\" of type int",
       {}},
      {"headers not lists",
       R"(,"payload":{"status":200,"headers":{"a":"b"}})",
       "invalid gateway response payload: json: cannot unmarshal string into field \"a\" of type []string",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRequest req;
    req.Method = "GET";
    req.Path = "/";
    auto call = std::async(std::launch::async, [&] { return channel_->CallHTTP(kForever, req); });
    reply("http_response", str(next(), "request_id"), c.rest);
    auto got = call.get();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Status, c.want.Status);
    EXPECT_EQ(got->Headers, c.want.Headers);
    EXPECT_EQ(got->BodyBase64, c.want.BodyBase64);
  }
}

TEST_F(Channel, ConcurrentCallsAreSerialised) {
  start();
  // Two callers at once; the minion answers only after it has looked for
  // a second request, and none may be there.
  auto first = std::async(std::launch::async, [&] { return channel_->Call("one", R"({"n":1})", kForever); });
  auto second = std::async(std::launch::async, [&] { return channel_->Call("two", R"({"n":2})", kForever); });
  // Either caller may get its turn first, so the answer is built from the operation name in the
  // request. If "two" is written first, its id receives "answer to two". A mix-up of ids would
  // then show as crossed results below.
  for (int i = 0; i < 2; ++i) {
    const json::Object op = next();
    EXPECT_TRUE(quiet()) << "a second operation was written before the first was answered";
    reply("operation_result", str(op, "request_id"), ",\"payload\":\"answer to " + str(op, "operation") + "\"");
  }
  EXPECT_EQ(*first.get(), R"("answer to one")");
  EXPECT_EQ(*second.get(), R"("answer to two")");
}

TEST_F(Channel, ConcurrentGatewayRequestsAnsweredInReverseOrder) {
  start();
  std::vector<std::future<core::Result<GatewayResponse>>> calls;
  // `path` is captured by value, since the loop moves on while the tasks are still running.
  for (const char* path : {"/a", "/b", "/c"}) {
    calls.push_back(std::async(std::launch::async, [this, path] {
      GatewayRequest req;
      req.Method = "GET";
      req.Path = path;
      return channel_->CallHTTP(kForever, req);
    }));
  }
  // All three are on the wire before any is answered.
  std::vector<json::Object> requests;
  // Unlike operations, gateway requests do not wait for one another. If they did, the second
  // next() would block, as nothing has been answered yet.
  for (int i = 0; i < 3; ++i) requests.push_back(next());
  // Reverse of arrival order, which need not be /c, /b, /a. The status is worked out from the path
  // in the request, so "/b" gives 200 + 1 = 201 whatever its place.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const std::string path(it->at("payload").at("path").as_string());
    const int status = 200 + (path[1] - 'a');
    reply("http_response", str(*it, "request_id"),
          fmt::format(R"(,"payload":{{"status":{},"headers":{{"x-path":["{}"]}}}})", status, path));
  }
  const std::string paths[] = {"/a", "/b", "/c"};
  // calls[i] was started for paths[i], so index 1 must hold 201 and "/b". A reply matched by order
  // instead of by id would land in the wrong future.
  for (int i = 0; i < 3; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Status, 200 + i);
    EXPECT_EQ(got->Headers.at("x-path"), std::vector<std::string>{paths[i]});
  }
}

TEST_F(Channel, JunkUnknownTypesAndStrayRepliesAreSkipped) {
  start();
  auto call = std::async(std::launch::async, [&] { return channel_->Call("op", "", kForever); });
  const std::string id = str(next(), "request_id");
  // Several of these carry the live id, so matching on the id alone would complete the call with
  // "wrong" or an empty result. The numeric error has the right type and id, yet the line as a
  // whole is skipped. The last one is well formed but names an id nobody waits for.
  for (const std::string& junk : {
           std::string("not json"),
           std::string(""),
           std::string("   "),
           std::string("[1,2,3]"),
           std::string(R"("a string")"),
           std::string(R"({"type":"operation_result","request_id":)"
                       "\"" +
                       id + R"(",)"),  // cut short
           std::string(R"({"type":"operation_result","request_id":7})"),
           std::string(R"({"type":"operation_result","request_id":")" + id + R"(","error":5})"),
           std::string(R"({"type":"surprise","request_id":")" + id + R"(","payload":"wrong"})"),
           std::string(R"({"type":"operation","request_id":")" + id + R"(","payload":"wrong"})"),
           std::string(R"({"type":"broker_response","request_id":")" + id + R"(","payload":"wrong"})"),
           std::string(R"({"type":"operation_result","request_id":"00000000000000000000000000000000"})"),
       }) {
    send(junk);
  }
  // Lines are taken in the order sent, so getting "right" shows that each line before it was
  // passed over and that none ended the reading loop.
  reply("operation_result", id, R"(,"payload":"right")");
  auto got = call.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"("right")");
}

TEST_F(Channel, TimeoutsAndLateRepliesDropped) {
  start();
  // Runs on the test thread, as it ends by itself after 50 ms. The request was still written and
  // stays in the socket, where next() picks up its id afterwards.
  auto slow = channel_->Call("slow \"one\"", "", 50ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "operation \"slow \\\"one\\\"\" timed out");
  const std::string lateOp = str(next(), "request_id");

  GatewayRequest req;
  req.Method = "GET";
  req.Path = "/";
  auto slowHTTP = channel_->CallHTTP(50ms, req);
  ASSERT_FALSE(slowHTTP.ok());
  EXPECT_EQ(slowHTTP.error().message(), "gateway request timed out");
  const std::string lateHTTP = str(next(), "request_id");

  // The late answers arrive while new calls wait; they reach nobody.
  auto call = std::async(std::launch::async, [&] { return channel_->Call("op", "", kForever); });
  auto http = std::async(std::launch::async, [&] { return channel_->CallHTTP(kForever, req); });
  // The two requests may be written in either order, so the type decides which id goes where.
  std::string opID, httpID;
  for (int i = 0; i < 2; ++i) {
    const json::Object o = next();
    (str(o, "type") == "operation" ? opID : httpID) = str(o, "request_id");
  }
  // The timed-out operation's id is tried with both reply types. Had any of these three been
  // delivered to a waiting call, it would finish with "late", 500 or 501 in place of the fresh
  // values.
  reply("operation_result", lateOp, R"(,"payload":"late")");
  reply("http_response", lateOp, R"(,"payload":{"status":500})");
  reply("http_response", lateHTTP, R"(,"payload":{"status":501})");
  reply("operation_result", opID, R"(,"payload":"fresh")");
  reply("http_response", httpID, R"(,"payload":{"status":202})");
  EXPECT_EQ(*call.get(), R"("fresh")");
  EXPECT_EQ(http.get()->Status, 202);
}

TEST_F(Channel, PeerClosingFailsEveryPendingCallAtOnce) {
  start();
  auto op1 = std::async(std::launch::async, [&] { return channel_->Call("a", "", kForever); });
  auto op2 = std::async(std::launch::async, [&] { return channel_->Call("b", "", kForever); });
  auto http = std::async(std::launch::async, [&] {
    GatewayRequest req;
    req.Method = "GET";
    req.Path = "/";
    return channel_->CallHTTP(kForever, req);
  });
  // One operation and the gateway request are on the wire; the other
  // operation waits its turn behind the first.
  std::set<std::string> types;
  // Two reads must give two different types. With both operations on the wire, the set could hold
  // "operation" alone.
  for (int i = 0; i < 2; ++i) types.insert(str(next(), "type"));
  EXPECT_EQ(types, (std::set<std::string>{"operation", "http_request"}));
  peer_->Close();
  // One of these was written and the other was still waiting its turn; both must end with the same
  // error.
  for (auto* f : {&op1, &op2}) {
    auto got = f->get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "control channel closed");
  }
  auto gotHTTP = http.get();
  ASSERT_FALSE(gotHTTP.ok());
  EXPECT_EQ(gotHTTP.error().message(), "control channel closed");
  // Returns only if Serve() ended on the close. TearDown() then finds serve_ not joinable and
  // skips its own join.
  serve_.join();

  // The channel stays closed: later calls fail the same way, at once.
  auto after = channel_->Call("c", "", kForever);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "control channel closed");
}

TEST_F(Channel, AgentClosingItsEndFailsPendingCalls) {
  start();
  auto call = std::async(std::launch::async, [&] { return channel_->Call("a", "", kForever); });
  // Waits for the request to be written, so that the close below meets a pending call and not one
  // that has yet to start.
  next();
  conn_->Close();  // what the process clean-up does
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "control channel closed");
}

// No thread runs Serve() here, so nothing could deliver an answer or fail a pending call. With an
// hour as the limit, each call must return by itself.
TEST(ChannelWithoutServe, WriteFailureAndBadPayloadFailAtOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = std::make_shared<LineConn>(sv[0]);
  LineConn peer(sv[1]);
  ControlChannel channel(conn, "/run/x", {}, nullptr);

  // A payload that is not JSON is refused before anything is written.
  auto bad = channel.Call("op", "{not json", kForever);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 looks at the start alone, which makes this a prefix test; the rest of
  // the message is the parser's wording.
  EXPECT_EQ(bad.error().message().rfind("json: ", 0), 0u) << bad.error().message();
  // The marker is written past the channel, straight to the connection. Being the first line the
  // peer reads, it shows that the refused call left nothing in front of it.
  ASSERT_TRUE(conn->writeAll("marker\n").ok());
  EXPECT_EQ(*peer.readLine(), "marker\n");

  peer.Close();
  // Writing to a socket whose peer has closed gives a broken pipe. The gateway call below gets the
  // same message and not "control channel closed", so one failed write does not mark the channel
  // as closed.
  auto call = channel.Call("op", "", kForever);
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message(), "write: broken pipe");
  GatewayRequest req;
  auto http = channel.CallHTTP(kForever, req);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().message(), "write: broken pipe");
}

TEST_F(Channel, BrokerRequestWithoutBroker) {
  start();
  send(R"({"type":"broker_request","request_id":"b-1","operation":"storage.locations.list"})");
  EXPECT_EQ(nextLine(), R"({"type":"broker_response","request_id":"b-1","error":"no broker available on this node"})");
}

TEST_F(Channel, BrokerRequestsRunOnTasksOfTheirOwn) {
  struct Seen {
    std::string operation, payload, runtimeDir;
    std::vector<std::string> permissions;
  };
  // Guards `released` and `seen`, which handler calls on different threads and the test body
  // share.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;
  start(
      [&](const std::string& op, const std::string& payload, const std::string& dir,
          const std::vector<std::string>& perms) -> core::Result<std::string> {
        std::unique_lock lock(mu);
        seen.push_back({op, payload, dir, perms});
        if (op == "wait") {
          // The wait gives up the mutex while it blocks; otherwise the "release" call could not
          // get past its own lock.
          cv.wait(lock, [&] { return released; });
          return std::string(R"({ "waited" : true })");
        }
        if (op == "release") {
          released = true;
          cv.notify_all();
          // An empty result leaves the payload key out of the response, as the expected line for
          // "r" shows.
          return std::string();
        }
        if (op == "broken") return std::string("{oops");
        if (op == "throws") throw std::runtime_error("thrown by the broker");
        return core::errorf("unknown broker operation {}", core::quote(op));
      },
      {"a", "b"});

  // "wait" blocks until "release" has run, which only works when the
  // second request is not queued behind the first. Which answer leaves
  // first is up to the threads.
  send(R"({"type":"broker_request","request_id":"w","operation":"wait","payload":{ "x" : [ 1 ] }})");
  send(R"({"type":"broker_request","request_id":"r","operation":"release","error":"ignored"})");
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) answers.insert(nextLine());
  EXPECT_EQ(answers,
            (std::set<std::string>{R"({"type":"broker_response","request_id":"r"})",
                                   R"({"type":"broker_response","request_id":"w","payload":{"waited":true}})"}));

  send(R"({"type":"broker_request","request_id":"u","operation":"made.up","payload":"s"})");
  EXPECT_EQ(nextLine(),
            R"({"type":"broker_response","request_id":"u","error":"unknown broker operation \"made.up\""})");
  send(R"({"type":"broker_request","request_id":"k","operation":"broken"})");
  const json::Object broken = next();
  EXPECT_EQ(str(broken, "request_id"), "k");
  // The handler's text is not valid JSON, so the requester gets an error in place of a payload.
  // Only the fixed start is compared, as the remainder comes from the parser.
  EXPECT_EQ(str(broken, "error").rfind("invalid broker response payload: json: ", 0), 0u) << str(broken, "error");
  // A handler that throws ends its request only: the minion hears back.
  send(R"({"type":"broker_request","request_id":"t","operation":"throws"})");
  EXPECT_EQ(nextLine(), R"({"type":"broker_response","request_id":"t","error":"broker request failed"})");

  // What each handler call was given (the first two ran in either order).
  std::lock_guard lock(mu);
  // Keyed by operation because the order of the first two is open. The size check comes before the
  // lookups, since operator[] would quietly add an empty entry for a missing name.
  std::map<std::string, Seen> byOp;
  for (const Seen& s : seen) byOp[s.operation] = s;
  ASSERT_EQ(byOp.size(), 5u);
  EXPECT_EQ(byOp["wait"].payload, R"({"x":[1]})");
  EXPECT_EQ(byOp["wait"].runtimeDir, "/run/test/dep-1");
  EXPECT_EQ(byOp["wait"].permissions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(byOp["release"].payload, "");
  EXPECT_EQ(byOp["made.up"].payload, R"("s")");
}

// The threads of this test process.
std::size_t threadsOfThisProcess() {
  // On Linux this directory has one entry for each thread of the process, so counting the entries
  // counts the threads.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A broker handler that holds every request until opened, counting those
// it holds.
struct Gate {
  // The mutex guards the three fields below. One condition variable serves both the blocked
  // handlers and the test in holding(), which is why notify_all() is used throughout.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0, most = 0;

  BrokerHandler handler() {
    return [this](const std::string&, const std::string&, const std::string&,
                  const std::vector<std::string>&) -> core::Result<std::string> {
      // `most` keeps the highest number held at one time: three calls entering together leave it
      // at 3 even after they go. The notify wakes holding(), which watches `held`. Once the gate
      // is open, later calls are still counted but pass straight through.
      std::unique_lock lock(mu);
      most = std::max(most, ++held);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --held;
      return std::string("{}");
    };
  }
  // Waits (a hang guard of a minute) until n requests are held.
  bool holding(int n) {
    // Wants exactly n; if more than n are held and stay so, it gives false after the minute.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 1min, [&] { return held == n; });
  }
  // Opens for good, as nothing sets `open` back to false.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The payload is pasted in as JSON text, so a string must bring its own quotes, and "" leaves the
// key out. The line feed is left to send(). Id "w-1" with payload 1 gives
// {"type":"broker_request","request_id":"w-1","operation":"op","payload":1}.
std::string brokerRequest(const std::string& id, const std::string& payload = "") {
  return R"({"type":"broker_request","request_id":")" + id + R"(","operation":"op")" +
         (payload.empty() ? "" : R"(,"payload":)" + payload) + "}";
}

// A minion that sends far more broker requests than are served at once
// gets the queue-full error for those past the queue, at once and from no
// thread of their own; the others are all answered once the handler lets
// them go, and the workers end with the queue.
TEST_F(Channel, BrokerRequestsPastTheQueueAreRefusedNotThreaded) {
  Gate gate;
  start(gate.handler(), {"op"});
  peer_->setReadDeadline(std::chrono::steady_clock::now() + 1min);  // a hang guard
  // Taken after start(), so the serving thread is counted, and before the first request, so no
  // worker is.
  const std::size_t idle = threadsOfThisProcess();
  const int served = kBrokerWorkers + static_cast<int>(kBrokerQueueLength);
  constexpr int kRefused = 10;
  // The workers are filled first and waited for. Sent in one go, requests could pile up in the
  // queue before a worker took them, and which ones were refused would depend on timing.
  for (int i = 0; i < kBrokerWorkers; ++i) send(brokerRequest("b-" + std::to_string(i)));
  ASSERT_TRUE(gate.holding(kBrokerWorkers));
  for (int i = kBrokerWorkers; i < served + kRefused; ++i) send(brokerRequest("b-" + std::to_string(i)));

  std::set<std::string> refused;
  // With the gate shut no handler can finish, so the refusals are the sole lines to read at this
  // point.
  for (int i = 0; i < kRefused; ++i) {
    const json::Object answer = next();
    EXPECT_EQ(str(answer, "error"), "broker request queue is full");
    refused.insert(str(answer, "request_id"));
  }
  std::set<std::string> wantRefused;
  // The queue takes requests in order of arrival, so the ones turned away are the last ten sent.
  for (int i = served; i < served + kRefused; ++i) wantRefused.insert("b-" + std::to_string(i));
  EXPECT_EQ(refused, wantRefused);
  EXPECT_LE(threadsOfThisProcess(), idle + kBrokerWorkers);

  gate.release();
  std::set<std::string> answered;
  for (int i = 0; i < served; ++i) {
    const json::Object answer = next();
    EXPECT_EQ(json::encode(answer),
              R"({"type":"broker_response","request_id":")" + str(answer, "request_id") + R"(","payload":{}})");
    answered.insert(str(answer, "request_id"));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(served));
  EXPECT_EQ(gate.most, kBrokerWorkers);
  // A worker may outlive its last answer by a moment, so the count is polled, up to 6000 times 10
  // ms, which is one minute.
  for (int i = 0; i < 6000 && threadsOfThisProcess() > idle; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadsOfThisProcess(), idle) << "workers stayed after the queue emptied";
}

// The queue also holds a bounded number of bytes: a request larger than
// the whole queue is refused as too large, one that does not fit beside
// those waiting as a full queue.
TEST_F(Channel, BrokerQueueBytesAreBounded) {
  Gate gate;
  start(gate.handler(), {"op"}, ChannelLimits{.brokerWorkers = 1, .brokerQueueBytes = 1000});
  peer_->setReadDeadline(std::chrono::steady_clock::now() + 1min);  // a hang guard
  // With its quotes the payload is 1002 bytes, above the 1000 of the whole queue, so it is refused
  // even though nothing is waiting.
  send(brokerRequest("huge", "\"" + std::string(1000, 'h') + "\""));
  EXPECT_EQ(nextLine(), R"({"type":"broker_response","request_id":"huge","error":"broker request too large"})");

  send(brokerRequest("running"));
  // The single worker is now busy, so the next three requests have to wait in the queue.
  ASSERT_TRUE(gate.holding(1));
  const std::string payload = "\"" + std::string(400, 'p') + "\"";  // with id and operation some 410 bytes
  // Two requests take about 820 bytes and fit; a third would bring the queue to about 1230, over
  // 1000, so w-3 is the one refused.
  for (const char* id : {"w-1", "w-2", "w-3"}) send(brokerRequest(id, payload));
  EXPECT_EQ(nextLine(), R"({"type":"broker_response","request_id":"w-3","error":"broker request queue is full"})");
  gate.release();
  std::set<std::string> answered;
  for (int i = 0; i < 3; ++i) answered.insert(str(next(), "request_id"));
  EXPECT_EQ(answered, (std::set<std::string>{"running", "w-1", "w-2"}));
}

// A minion that stops reading: the write that cannot finish by its
// deadline fails with the timeout and closes the channel, which reports
// itself stalled; the call pending on it fails as closed, the reading
// loop ends, and later calls fail at once.
TEST_F(Channel, WriteDeadlineClosesAChannelNobodyReads) {
  start(nullptr, {}, ChannelLimits{.writeTimeout = 200ms});
  auto pending = std::async(std::launch::async, [&] { return channel_->Call("op", "", kForever); });
  // 8 MiB is meant to be far more than the socket takes in while nobody reads, so the write gets
  // stuck partway.
  GatewayRequest big{.Method = "POST", .Path = "/", .BodyBase64 = std::string(8 << 20, 'A')};
  // The call itself may wait an hour, so the error has to come from the 200 ms write deadline.
  auto http = channel_->CallHTTP(kForever, big);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().message(), "i/o timeout");
  EXPECT_TRUE(channel_->Stalled());
  auto call = pending.get();
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message(), "control channel closed");
  // The peer is still open here, so the join shows that the channel closed its own side.
  serve_.join();
  auto later = channel_->Call("op", "", kForever);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "control channel closed");
}

// Broker answers nobody reads stall the channel the same way, and the
// requests still queued are dropped rather than served.
TEST_F(Channel, BrokerAnswersNobodyReadsStallTheChannel) {
  // Atomic because several workers may run the handler at once.
  std::atomic<int> handled{0};
  start(
      [&](const std::string&, const std::string&, const std::string&,
          const std::vector<std::string>&) -> core::Result<std::string> {
        ++handled;
        // Each answer is 64 KiB of text plus quotes, so a few of them fill the socket that the
        // test leaves unread.
        return "\"" + std::string(64 << 10, 'x') + "\"";
      },
      {"op"}, ChannelLimits{.writeTimeout = 200ms});
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += brokerRequest("b-" + std::to_string(i)) + "\n";
  ASSERT_TRUE(peer_->writeAll(burst).ok());
  serve_.join();  // the stall closed the socket
  EXPECT_TRUE(channel_->Stalled());
  // Must come before the count is read: while workers are running, `handled` could still grow.
  channel_.reset();  // waits for the workers
  EXPECT_LT(handled.load(), 1000);
}

// Messages waiting for the socket hold a bounded number of bytes: with one
// large message on its way to a minion that is slow to read, a further one
// that does not fit is refused at once, and the channel goes on.
TEST_F(Channel, WriteQueueBytesAreBounded) {
  start(nullptr, {}, ChannelLimits{.writeQueueBytes = 1 << 20});
  peer_->setReadDeadline(std::chrono::steady_clock::now() + 1min);  // a hang guard
  // At 4 MiB this message is larger than the whole 1 MiB limit, yet it is accepted because nothing
  // else is waiting. The limit applies to what comes after it.
  GatewayRequest big{.Method = "POST", .Path = "/", .BodyBase64 = std::string(4 << 20, 'A')};
  auto first = std::async(std::launch::async, [&] { return channel_->CallHTTP(500ms, big); });
  pollfd p{peer_->fd(), POLLIN, 0};
  // Looks for the first bytes without reading them, so the big write stays unfinished while the
  // next call is made.
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);  // its first bytes are out: it holds its place
  auto refused = channel_->CallHTTP(kForever, GatewayRequest{.Method = "GET", .Path = "/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "control channel write queue is full");
  // Reading drains the socket and lets the write finish. The large message is complete and comes
  // first, with nothing of the refused one before it.
  const json::Object delivered = next();
  EXPECT_EQ(delivered.at("payload").as_object().at("body_base64").as_string().size(), big.BodyBase64.size());
  // The request was delivered but gets no reply, so this is the call's own 500 ms running out and
  // not a failed write. That is why the channel must not report itself stalled.
  auto timedOut = first.get();
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(), "gateway request timed out");
  EXPECT_FALSE(channel_->Stalled());
}

TEST_F(Channel, LinesLongerThanTheBufferBothWays) {
  start();
  const std::string big(1 << 20, 'q');
  // The task is needed for the write too: 1 MiB may not fit into the socket until next() starts to
  // read. The reply carries the text twice, for a line of over 2 MiB the other way.
  auto call = std::async(std::launch::async, [&] { return channel_->Call("big", "\"" + big + "\"", kForever); });
  const json::Object op = next();
  ASSERT_EQ(op.at("payload").as_string().size(), big.size());
  reply("operation_result", str(op, "request_id"), ",\"payload\":[\"" + big + "\",\"" + big + "\"]");
  auto got = call.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "[\"" + big + "\",\"" + big + "\"]");
}

TEST(RandomID, ThirtyTwoLowerHexDigitsEachTimeNew) {
  const std::regex hex32("^[0-9a-f]{32}$");
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 1000 at the end means that no two ids were equal.
  for (int i = 0; i < 1000; ++i) {
    auto id = randomID();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(std::regex_match(*id, hex32)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(Channel, RequestIDsOnTheWireAreFreshPerCall) {
  start();
  const std::regex hex32("^[0-9a-f]{32}$");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto call = std::async(std::launch::async, [&] { return channel_->Call("op", "", kForever); });
    const std::string id = str(next(), "request_id");
    EXPECT_TRUE(std::regex_match(id, hex32)) << id;
    ids.insert(id);
    // Answered within the same pass, because the next operation is not written until this one is
    // done.
    reply("operation_result", id);
    EXPECT_TRUE(call.get().ok());
  }
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace veskarine::minion
