// race-minion: attacks the agent's work in the storage it provisions for
// this minion, for the tests that check root never follows a path the
// minion can change.
//
// Both operations first provision {"location_id": L, "purpose": P} once
// (so that the volume is mounted and the deployment's directory exists),
// then plant a symbolic link to "outside" next to the directory named by
// "swap" ("deployment": .kelvariondm/minions/<id>, "minions":
// .kelvariondm/minions) and exchange the two names with
// renameat2(RENAME_EXCHANGE) in a loop, so that the agent meets the
// directory or the link at each step of its work. The volume's tree must
// let this minion's user write there (a stick prepared that way).
//
//   provision-race {..., "purposes": [names], "rounds": N}: provisions the
//           purposes in turn N times while swapping; answers
//           {"provisioned": n, "refused": m, "swaps": s, "errors": [the
//           distinct error texts]}, the directory back at its name
//   swap-start {...}: starts swapping on a thread of its own that runs
//           until the process ends, and answers at once
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "veskarine/minion.hpp"

namespace json = boost::json;
using veskarine::sdk::Reply;

namespace {

std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Exchanges a directory with a planted link until told to stop.
class Swapper {
 public:
  // Opens the directory holding name and plants link -> target beside it.
  std::string open(const std::string& holder, const std::string& name, const std::string& target) {
    fd_ = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return "open " + holder + ": " + std::strerror(errno);
    name_ = name;
    link_ = name + ".swap";
    ::unlinkat(fd_, link_.c_str(), 0);
    if (::symlinkat(target.c_str(), fd_, link_.c_str()) != 0) {
      return "symlink in " + holder + ": " + std::strerror(errno);
    }
    return "";
  }
  void run() {
    while (!stop_) {
      if (::renameat2(fd_, name_.c_str(), fd_, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  }
  // Puts the directory back at its own name and removes the link.
  int finish() {
    struct stat st {};
    if (::fstatat(fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::renameat2(fd_, name_.c_str(), fd_, link_.c_str(), RENAME_EXCHANGE);
    }
    ::unlinkat(fd_, link_.c_str(), 0);
    ::close(fd_);  // raw: a minion links only the SDK, not the agent's core
    return swaps_;
  }
  std::atomic<bool> stop_{false};

 private:
  int fd_ = -1;
  std::string name_, link_;
  std::atomic<int> swaps_{0};
};

std::string provisionRequest(const std::string& location, const std::string& purpose) {
  return json::serialize(json::object{{"location_id", location}, {"purpose", purpose}});
}

// Provisions once and prepares the swapper; "" or why not.
std::string prepare(veskarine::sdk::Minion& m, const json::object& o, Swapper& swapper) {
  const std::string location = stringField(o, "location_id");
  const Reply first = m.Broker("storage.directory.provision", provisionRequest(location, stringField(o, "purpose")));
  if (!first.ok()) return "first provisioning: " + first.error;
  boost::system::error_code ec;
  json::value answer = json::parse(first.payload, ec);
  if (ec || !answer.is_object()) return "first provisioning answered " + first.payload;
  const std::string deployment = dirName(stringField(answer.get_object(), "path"));
  const std::string minions = dirName(deployment);
  const std::string swap = stringField(o, "swap");
  if (swap == "minions") return swapper.open(dirName(minions), baseName(minions), stringField(o, "outside"));
  return swapper.open(minions, baseName(deployment), stringField(o, "outside"));
}

json::object payloadObject(const std::string& payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

}  // namespace

int main() {
  veskarine::sdk::Minion m;
  m.Handle("provision-race", [&m](const std::string& payload) {
    const json::object o = payloadObject(payload);
    Swapper swapper;
    if (auto why = prepare(m, o, swapper); !why.empty()) return Reply::Fail(why);
    std::vector<std::string> purposes;
    if (const json::value* p = o.if_contains("purposes"); p != nullptr && p->is_array()) {
      for (const json::value& v : p->get_array()) {
        if (v.is_string()) purposes.emplace_back(v.get_string());
      }
    }
    if (purposes.empty()) purposes.push_back(stringField(o, "purpose"));
    const json::value* r = o.if_contains("rounds");
    const std::int64_t rounds = r != nullptr && r->is_int64() ? r->get_int64() : 1;
    const std::string location = stringField(o, "location_id");

    std::thread swapping([&swapper] { swapper.run(); });
    std::int64_t provisioned = 0, refused = 0;
    std::set<std::string> errors;
    for (std::int64_t i = 0; i < rounds; ++i) {
      const Reply got = m.Broker("storage.directory.provision",
                                 provisionRequest(location, purposes[static_cast<std::size_t>(i) % purposes.size()]));
      if (got.ok()) {
        ++provisioned;
      } else {
        ++refused;
        errors.insert(got.error);
      }
    }
    swapper.stop_ = true;
    swapping.join();
    const int swaps = swapper.finish();
    json::array errorList;
    for (const auto& e : errors) errorList.emplace_back(e);
    return Reply::Ok(json::serialize(json::object{
        {"provisioned", provisioned}, {"refused", refused}, {"swaps", swaps}, {"errors", std::move(errorList)}}));
  });
  m.Handle("swap-start", [&m](const std::string& payload) {
    auto* swapper = new Swapper();  // lives until the process ends
    if (auto why = prepare(m, payloadObject(payload), *swapper); !why.empty()) return Reply::Fail(why);
    std::thread([swapper] { swapper->run(); }).detach();
    return Reply::Ok();
  });
  return m.Run();
}
