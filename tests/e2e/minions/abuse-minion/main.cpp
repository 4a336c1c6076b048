// abuse-minion: a minion that misbehaves on request, for the tests that
// check the agent survives an untrusted minion.
//
// Operations (each does its damage before it answers, so the answer comes
// back only once the agent has read everything that went before it):
//   flood_output   {"bytes": N, "newlines": BOOL}: writes N bytes to
//                  standard output, without line feeds unless asked
//   endless_line   {"bytes": N}: writes N bytes on the control socket with
//                  no line feed, then one line feed
//   junk           {"count": N}: writes N rounds of broken envelopes on the
//                  control socket: text that is not JSON, empty lines, NUL
//                  and invalid UTF-8, deep nesting, huge numbers, fields of
//                  the wrong type, unknown types, replies nobody asked for
//   broker_flood   {"count": N}: N broker requests of an unknown operation
//                  through the SDK, 32 at a time, answers {"answered": M}
//                  once M came back
//   broker_burst   {"count": N}: N broker requests written on the control
//                  socket in one go, without waiting for any answer
//   deaf_burst     {"count": N}: stops reading the control socket for good
//                  (the SDK's reader is left on a socket nobody writes to),
//                  then writes N broker requests on it in one go; the
//                  operation's own answer never reaches the agent, and the
//                  process lives on until it is killed
//   outlive_channel {"ignore_term": BOOL}: lives on after its control
//                  channel ends, until a signal ends it (SIGTERM ignored
//                  when asked: then only SIGKILL)
//
// HTTP: /slow?ms=N answers after N milliseconds; /status?code=N answers
// with status N (an interim 1xx included); /fail?bytes=N fails the request
// with an error text of N bytes; anything else at once.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "veskarine/minion.hpp"

namespace json = boost::json;
using veskarine::sdk::HTTPRequest;
using veskarine::sdk::HTTPResponse;
using veskarine::sdk::Reply;

namespace {

constexpr int kControlFd = 3;

json::object payloadObject(const std::string& payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

std::int64_t intField(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : fallback;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// N bytes in blocks of up to 64 KiB of one character.
bool writeFill(int fd, std::int64_t bytes, char c, bool newlines) {
  std::string block(64 * 1024, c);
  if (newlines) {
    for (std::size_t i = 1023; i < block.size(); i += 1024) block[i] = '\n';
  }
  while (bytes > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(bytes, block.size()));
    if (!writeAll(fd, std::string_view(block).substr(0, n))) return false;
    bytes -= static_cast<std::int64_t>(n);
  }
  return true;
}

Reply floodOutput(const std::string& payload) {
  const auto o = payloadObject(payload);
  const json::value* nl = o.if_contains("newlines");
  if (!writeFill(1, intField(o, "bytes", 0), 'o', nl != nullptr && nl->is_bool() && nl->get_bool())) {
    return Reply::Fail("write to standard output failed");
  }
  return Reply::Ok(R"({"flooded":true})");
}

Reply endlessLine(const std::string& payload) {
  const auto o = payloadObject(payload);
  if (!writeFill(kControlFd, intField(o, "bytes", 0), 'x', false) || !writeAll(kControlFd, "\n")) {
    return Reply::Fail("write to the control socket failed");
  }
  return Reply::Ok(R"({"written":true})");
}

// One round of everything a broken peer might send.
std::string junkRound() {
  std::string r;
  r += "this is not json\n";
  r += "\n";
  r += "\r\n";
  r += std::string("{\"type\":\"operation_result\",\"request_id\":\"\0\",\"payload\":1}\n", 57);
  r += "{\"type\":\"http_response\",\"request_id\":\"\xff\xfe\",\"payload\":{\"status\":200}}\n";
  r += std::string(100000, '[') + "\n";
  r += "{\"type\":\"operation_result\",\"request_id\":\"x\",\"payload\":" + std::string(50000, '[') + "}\n";
  r += "{\"type\":\"operation_result\",\"request_id\":\"feedfacefeedfacefeedfacefeedface\",\"payload\":1e999999}\n";
  r += "{\"type\":\"operation_result\",\"request_id\":12345}\n";
  r += "{\"type\":[\"operation_result\"],\"request_id\":\"a\"}\n";
  r += "{\"type\":\"no_such_type\",\"request_id\":\"a\",\"payload\":{}}\n";
  r += "{\"type\":\"operation_result\",\"request_id\":\"00000000000000000000000000000000\",\"error\":\"nobody "
       "asked\"}\n";
  r += "{\"type\":\"http_response\",\"request_id\":\"11111111111111111111111111111111\",\"payload\":\"x\"}\n";
  r += "[1,2,3]\n";
  r += "\"just a string\"\n";
  r += "{\"type\":\"operation_result\",\"request_id\":\"a\"}{\"trailing\":true}\n";
  r += "{\"type\":\"operation_result\",\"request_id\":\"a\",\n";  // cut in the middle
  r += "{\"type\":\"broker_request\",\"request_id\":\"b\",\"operation\":" + std::string(4096, '"') + "}\n";
  return r;
}

Reply junk(const std::string& payload) {
  const auto o = payloadObject(payload);
  const std::string round = junkRound();
  for (std::int64_t i = intField(o, "count", 1); i > 0; --i) {
    if (!writeAll(kControlFd, round)) return Reply::Fail("write to the control socket failed");
  }
  return Reply::Ok(R"({"written":true})");
}

Reply brokerFlood(veskarine::sdk::Minion& m, const std::string& payload) {
  const auto o = payloadObject(payload);
  const std::int64_t count = intField(o, "count", 0);
  // Broker calls block until answered: a few threads keep many of them in
  // flight at once.
  std::atomic<std::int64_t> answered{0}, next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        (void)m.Broker("no_such_operation", "{}");
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return Reply::Ok(json::serialize(json::object{{"answered", answered.load()}}));
}

// N broker requests, ids "<prefix>-N" down to "<prefix>-1".
std::string brokerRequests(std::string_view prefix, std::int64_t count) {
  std::string burst;
  for (std::int64_t i = count; i > 0; --i) {
    burst += "{\"type\":\"broker_request\",\"request_id\":\"" + std::string(prefix) + "-" + std::to_string(i) +
             "\",\"operation\":\"storage.locations.list\"}\n";
  }
  return burst;
}

Reply brokerBurst(const std::string& payload) {
  const std::string burst = brokerRequests("burst", intField(payloadObject(payload), "count", 0));
  if (!writeAll(kControlFd, burst)) return Reply::Fail("write to the control socket failed");
  return Reply::Ok(R"({"written":true})");
}

// The burst, on a socket that may be shut by the agent half-way: no SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Reply deafBurst(const std::string& payload) {
  const auto o = payloadObject(payload);
  const int control = ::dup(kControlFd);
  int quiet[2];
  if (control < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet) != 0) {
    return Reply::Fail("no socket to hide the control channel behind");
  }
  // From now on the SDK reads (after the read it may be in) and writes a
  // socket whose other end nobody serves; quiet[1] stays open, so that
  // socket never ends either.
  if (::dup2(quiet[0], kControlFd) < 0) return Reply::Fail("dup2 failed");
  (void)sendAll(control, brokerRequests("deaf", intField(o, "count", 0)));
  return Reply::Ok(R"({"written":true})");
}

std::atomic<bool> outliveChannel{false};

Reply outlive(const std::string& payload) {
  const json::value* ignore = payloadObject(payload).if_contains("ignore_term");
  if (ignore != nullptr && ignore->is_bool() && ignore->get_bool()) ::signal(SIGTERM, SIG_IGN);
  outliveChannel = true;
  return Reply::Ok(R"({"outliving":true})");
}

}  // namespace

int main() {
  veskarine::sdk::Minion m;
  m.Handle("flood_output", floodOutput);
  m.Handle("endless_line", endlessLine);
  m.Handle("junk", junk);
  m.Handle("broker_flood", [&m](const std::string& payload) { return brokerFlood(m, payload); });
  m.Handle("broker_burst", brokerBurst);
  m.Handle("deaf_burst", deafBurst);
  m.Handle("outlive_channel", outlive);
  m.HandleHTTP([](const HTTPRequest& r) {
    if (r.path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(r.Query("ms").c_str())));
      return HTTPResponse::Text(200, "slow done");
    }
    if (r.path == "/status") return HTTPResponse::Text(std::atoi(r.Query("code").c_str()), "status asked for");
    if (r.path == "/fail") {
      HTTPResponse failed;
      failed.error = std::string(static_cast<std::size_t>(std::atoll(r.Query("bytes").c_str())), '<');
      return failed;
    }
    return HTTPResponse::Text(200, "abuse minion");
  });
  const int status = m.Run();
  while (outliveChannel) ::pause();
  return status;
}
