// broker-minion: asks the agent for host storage and shows what it got.
//
// Operations:
//   block-devices.list, block-devices.disks.list,
//   block-devices.mount-read-only, storage.locations.list,
//   storage.directory.provision
//           the broker operation of the same name with this operation's
//           payload; answers the broker's response, or fails with the
//           broker's error text exactly
//   call    {"operation": NAME, "payload": VALUE}: any broker operation,
//           declared or not (to see the agent refuse one)
//   write-file {"path": P, "content": TEXT}: writes TEXT to P as this
//           minion's user (to show a provisioned directory is its own)
//   read-file  {"path": P}: answers {"content": TEXT}
//   list-dir   {"path": P}: answers {"entries": [names, sorted]}
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "veskarine/minion.hpp"

namespace json = boost::json;
using veskarine::sdk::Reply;

namespace {

constexpr const char* kBrokerOperations[] = {
    "block-devices.list",     "block-devices.disks.list",    "block-devices.mount-read-only",
    "storage.locations.list", "storage.directory.provision",
};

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

std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

Reply writeFile(const std::string& payload) {
  json::object o;
  if (!payloadObject(payload, o)) return Reply::Fail("write-file wants {\"path\": P, \"content\": TEXT}");
  const std::string path = stringField(o, "path");
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Reply::Fail(errnoText("open", path));
  f << stringField(o, "content");
  f.close();
  if (!f) return Reply::Fail(errnoText("write", path));
  return Reply::Ok();
}

Reply readFile(const std::string& payload) {
  json::object o;
  if (!payloadObject(payload, o)) return Reply::Fail("read-file wants {\"path\": P}");
  const std::string path = stringField(o, "path");
  std::ifstream f(path, std::ios::binary);
  if (!f) return Reply::Fail(errnoText("open", path));
  std::ostringstream content;
  content << f.rdbuf();
  return Reply::Ok(json::serialize(json::object{{"content", content.str()}}));
}

Reply listDir(const std::string& payload) {
  json::object o;
  if (!payloadObject(payload, o)) return Reply::Fail("list-dir wants {\"path\": P}");
  const std::string path = stringField(o, "path");
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Reply::Fail(errnoText("open", path));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  json::array entries;
  for (const auto& n : names) entries.emplace_back(n);
  return Reply::Ok(json::serialize(json::object{{"entries", std::move(entries)}}));
}

}  // namespace

int main() {
  veskarine::sdk::Minion m;
  for (const char* op : kBrokerOperations) {
    m.Handle(op, [&m, name = std::string(op)](const std::string& payload) { return m.Broker(name, payload); });
  }
  m.Handle("call", [&m](const std::string& payload) {
    json::object o;
    if (!payloadObject(payload, o)) return Reply::Fail("call wants {\"operation\": NAME, \"payload\": VALUE}");
    const json::value* body = o.if_contains("payload");
    return m.Broker(stringField(o, "operation"), body != nullptr ? json::serialize(*body) : "");
  });
  m.Handle("write-file", writeFile);
  m.Handle("read-file", readFile);
  m.Handle("list-dir", listDir);
  return m.Run();
}
