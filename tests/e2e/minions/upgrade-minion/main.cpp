// upgrade-minion: a minion with a persistent volume that says which
// version of its package runs, for the tests that upgrade a deployment in
// place. The build packs it in several versions (the manifest's version
// is the only difference); the one built with UPGRADE_MINION_EXIT_AT_ONCE
// exits before it is ready, as a broken release would.
//
// Operations:
//   version  answers {"version": V}, V read from the package's manifest
//
// HTTP (below the deployment's gateway prefix):
//   GET /version   the version, as text
//   PUT /note      keeps the body in note.txt of the persistent volume
//   GET /note      the kept note (404 when there is none)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "veskarine/minion.hpp"

namespace json = boost::json;
using veskarine::sdk::HTTPRequest;
using veskarine::sdk::HTTPResponse;
using veskarine::sdk::Reply;

namespace {

std::string readWhole(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The program is <package>/bin/upgrade-minion: the manifest is two levels up.
std::string packageVersion(const std::string& program) {
  std::string dir = program.substr(0, program.rfind('/'));
  dir = dir.substr(0, dir.rfind('/'));
  bool ok = false;
  const std::string text = readWhole(dir + "/manifest.json", ok);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (!ok || ec || !v.is_object()) return "unknown";
  const json::value* version = v.as_object().if_contains("version");
  return version != nullptr && version->is_string() ? std::string(version->get_string()) : "unknown";
}

}  // namespace

int main(int, char** argv) {
#ifdef UPGRADE_MINION_EXIT_AT_ONCE
  std::fprintf(stderr, "this release is broken\n");
  return 3;
#endif
  const std::string version = packageVersion(argv[0]);
  const char* data = std::getenv("VESKARINE_DATA_DIR");
  const std::string note = std::string(data != nullptr ? data : ".") + "/note.txt";

  veskarine::sdk::Minion m;
  m.Handle("version", [&](const std::string&) {
    json::object o;
    o["version"] = version;
    return Reply::Ok(json::serialize(o));
  });
  m.HandleHTTP([&](const HTTPRequest& r) {
    if (r.path == "/version") return HTTPResponse::Text(200, version);
    if (r.path == "/note" && r.method == "PUT") {
      std::ofstream f(note, std::ios::binary | std::ios::trunc);
      f << r.body;
      f.close();
      return f ? HTTPResponse::Text(200, "kept") : HTTPResponse::Text(500, "cannot write " + note);
    }
    if (r.path == "/note") {
      bool ok = false;
      std::string text = readWhole(note, ok);
      return ok ? HTTPResponse::Text(200, text) : HTTPResponse::Text(404, "no note");
    }
    return HTTPResponse::Text(404, "not found");
  });
  return m.Run();
}
