// echo-minion: the smallest useful minion, and the test double of the
// runtime's own tests.
//
// Operations:
//   echo    answers its payload unchanged
//   info    what the process sees: ids, groups, environment, working
//           directory, open descriptors, process group, and its
//           configuration ("configuration": the value, "" when config.json
//           could not be read)
//   sleep   {"ms": N}: waits N milliseconds, answers {"slept_ms": N}
//   fail    {"message": TEXT}: fails with TEXT
//   log     {"lines": [TEXT...], "stderr": BOOL}: writes the lines to
//           standard output (or error), answers {"written": N}
//   exit    {"code": N}: exits at once with code N, without answering
//   broker  {"operation": NAME, "payload": VALUE}: one broker call,
//           answers its response (or fails with its error)
//
// HTTP (below the deployment's gateway prefix):
//   /slow?ms=N     answers "slow done" after N milliseconds (default 1000)
//   /status/N      answers status N with an empty body
//   /barrier?key=K&n=N
//                  holds the request until N requests with key K are
//                  held, then answers them all 200 (504 after 10 s): shows
//                  that requests are handled at the same time
//   /broker?op=NAME
//                  one broker call with the request body as payload;
//                  answers 200 with the response payload, or 502 with the
//                  broker's error text
//   /headers       answers 200 in plain text with the request headers it
//                  received, one "name: value" line each (the gateway's
//                  X-Forwarded-* among them)
//   /respond?status=N&NAME=VALUE...
//                  answers status N (default 200) and an empty body with
//                  each other query parameter as a response header under
//                  its lower-case NAME: what the gateway lets through
//   anything else  answers 200 with a JSON echo of the request
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "veskarine/minion.hpp"

extern char** environ;

namespace json = boost::json;
using veskarine::sdk::HTTPRequest;
using veskarine::sdk::HTTPResponse;
using veskarine::sdk::Reply;

namespace {

// The payload as an object; an absent payload counts as an empty one.
bool payloadObject(const std::string& payload, json::object& out) {
  if (payload.empty()) {
    out = {};
    return true;
  }
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return false;
  out = std::move(v.get_object());
  return true;
}

std::int64_t intField(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : fallback;
}

json::array openDescriptors() {
  json::array fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  std::vector<int> found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) found.push_back(fd);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  for (int fd : found) fds.emplace_back(fd);
  return fds;
}

Reply info(const std::string&) {
  json::object o;
  o["deployment_id"] = veskarine::sdk::Minion::DeploymentID();
  o["data_dir"] = veskarine::sdk::Minion::DataDir();
  o["pid"] = ::getpid();
  o["pgid"] = ::getpgrp();
  o["uid"] = ::getuid();
  o["gid"] = ::getgid();
  o["euid"] = ::geteuid();
  o["egid"] = ::getegid();
  json::array groups;
  gid_t list[256];
  const int n = ::getgroups(256, list);
  for (int i = 0; i < n; ++i) groups.emplace_back(list[i]);
  o["groups"] = std::move(groups);
  char cwd[4096];
  o["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  json::array env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  o["environment"] = std::move(env);
  o["open_fds"] = openDescriptors();
  const std::string configuration = veskarine::sdk::Minion::Configuration();
  o["configuration"] = configuration.empty() ? json::value("") : json::parse(configuration);
  return Reply::Ok(json::serialize(o));
}

Reply sleepFor(const std::string& payload) {
  json::object o;
  if (!payloadObject(payload, o)) return Reply::Fail("sleep wants {\"ms\": N}");
  const std::int64_t ms = intField(o, "ms", 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Reply::Ok(json::serialize(json::object{{"slept_ms", ms}}));
}

Reply fail(const std::string& payload) {
  json::object o;
  std::string message = "failed on request";
  if (payloadObject(payload, o)) {
    if (const json::value* m = o.if_contains("message"); m != nullptr && m->is_string()) message = m->get_string();
  }
  return Reply::Fail(message);
}

Reply writeLog(const std::string& payload) {
  json::object o;
  if (!payloadObject(payload, o)) return Reply::Fail("log wants {\"lines\": [...]}");
  const json::value* s = o.if_contains("stderr");
  std::FILE* out = s != nullptr && s->is_bool() && s->get_bool() ? stderr : stdout;
  std::int64_t written = 0;
  if (const json::value* lines = o.if_contains("lines"); lines != nullptr && lines->is_array()) {
    for (const auto& l : lines->get_array()) {
      if (!l.is_string()) continue;
      std::fprintf(out, "%s\n", std::string(l.get_string()).c_str());
      ++written;
    }
  }
  std::fflush(out);
  return Reply::Ok(json::serialize(json::object{{"written", written}}));
}

Reply exitNow(const std::string& payload) {
  json::object o;
  const int code = payloadObject(payload, o) ? static_cast<int>(intField(o, "code", 0)) : 0;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

json::value valuesJSON(const veskarine::sdk::Values& m) {
  json::object o;
  for (const auto& [k, list] : m) {
    json::array a;
    for (const auto& s : list) a.emplace_back(s);
    o[k] = std::move(a);
  }
  return o;
}

HTTPResponse barrier(const HTTPRequest& r) {
  struct Group {
    int arrived = 0;
  };
  static std::mutex mu;
  static std::condition_variable cv;
  static std::map<std::string, Group> groups;
  const int n = std::atoi(r.Query("n").c_str());
  std::unique_lock lock(mu);
  Group& g = groups[r.Query("key")];
  ++g.arrived;
  cv.notify_all();
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return g.arrived >= n; })) {
    return HTTPResponse::Text(504, "barrier timed out");
  }
  return HTTPResponse::Text(200, "barrier passed");
}

HTTPResponse serveHTTP(veskarine::sdk::Minion& m, const HTTPRequest& r) {
  if (r.path == "/barrier") return barrier(r);
  if (r.path == "/broker") {
    const Reply answer = m.Broker(r.Query("op"), r.body);
    if (!answer.ok()) return HTTPResponse::Text(502, answer.error);
    return HTTPResponse::JSON(200, answer.payload);
  }
  if (r.path == "/slow") {
    const std::string ms = r.Query("ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms.empty() ? 1000 : std::atoll(ms.c_str())));
    return HTTPResponse::Text(200, "slow done");
  }
  if (r.path == "/headers") {
    std::string text;
    for (const auto& [name, values] : r.headers) {
      for (const auto& v : values) text += name + ": " + v + "\n";
    }
    return HTTPResponse::Text(200, text);
  }
  if (r.path == "/respond") {
    HTTPResponse resp;
    for (const auto& [name, values] : r.query) {
      if (name == "status") {
        resp.status = std::atoi(values.front().c_str());
        continue;
      }
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      for (const auto& v : values) resp.headers[key].push_back(v);
    }
    return resp;
  }
  if (r.path.starts_with("/status/")) {
    HTTPResponse resp;
    resp.status = std::atoi(r.path.c_str() + 8);
    return resp;
  }
  json::object o;
  o["method"] = r.method;
  o["path"] = r.path;
  o["query"] = valuesJSON(r.query);
  o["headers"] = valuesJSON(r.headers);
  o["body"] = r.body;
  o["remote_address"] = r.remoteAddress;
  return HTTPResponse::JSON(200, json::serialize(o));
}

}  // namespace

int main() {
  veskarine::sdk::Minion m;
  m.Handle("echo", [](const std::string& payload) { return Reply::Ok(payload); });
  m.Handle("info", info);
  m.Handle("sleep", sleepFor);
  m.Handle("fail", fail);
  m.Handle("log", writeLog);
  m.Handle("exit", exitNow);
  m.Handle("broker", [&m](const std::string& payload) {
    json::object o;
    if (!payloadObject(payload, o)) return Reply::Fail("broker wants {\"operation\": NAME, \"payload\": VALUE}");
    const json::value* op = o.if_contains("operation");
    const json::value* body = o.if_contains("payload");
    return m.Broker(op != nullptr && op->is_string() ? std::string(op->get_string()) : "",
                    body != nullptr ? json::serialize(*body) : "");
  });
  m.HandleHTTP([&m](const HTTPRequest& r) { return serveHTTP(m, r); });
  return m.Run();
}
