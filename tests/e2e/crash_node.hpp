// A node whose agent is killed with SIGKILL and started again on the same
// disk, over and over, for the crash-consistency tests: the first agent
// (a MinionNode, paired as controller "e2e-ctl") owns the work directory
// with the partition image; every restart is an AgentProcess on that
// directory.
//
// A kill also ends what the agent left running in its mount namespace
// (minion processes keep it, and with it the mounted image, alive) and
// waits until the image's loop device is gone, so the next agent never
// mounts the image while the last one's file system is still active.
//
// The durable state is read from inside the running agent's namespace
// (nsenter into its mount namespace: the partition as the agent sees it,
// nothing mounted by the test) or, between a kill and the next start,
// from the image with debugfs.
#pragma once

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/raw_http.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {

// The text of a symbolic link, "" when it cannot be read.
inline std::string readLink(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// This process's children (it is made their subreaper, so what a killed
// agent leaves running is handed to it) whose mount namespace is `ns`:
// only processes that descend from this test's own agent, and a child's
// id cannot be taken by anyone else before it is reaped here. (A
// namespace's identity alone would not do: the number of a namespace that
// is gone is given to the next one made, perhaps another test's agent.)
inline std::vector<pid_t> orphansInNamespace(const std::string& ns) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d || ns.empty()) return out;
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(d.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string ppid;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) ppid = std::string(core::trimSpace(std::string_view(line).substr(5)));
    }
    if (ppid != self) continue;
    if (readLink(std::string("/proc/") + e->d_name + "/ns/mnt") == ns) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// The durable state as the agent's own namespace shows it: named
// sections ("staging", "deployments", ...) of lines.
struct NodeState {
  std::map<std::string, std::vector<std::string>> sections;
  const std::vector<std::string>& operator[](const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = sections.find(name);
    return it == sections.end() ? none : it->second;
  }
  // How many names of a listed directory contain `part`.
  int countContaining(const std::string& section, std::string_view part) const {
    int n = 0;
    for (const auto& name : (*this)[section]) n += name.find(part) != std::string::npos;
    return n;
  }
};

// One line per entry of a package tree, "path type" with the size of
// regular files added; for comparing an installed package with what was
// packed.
inline constexpr const char* kTreeListing =
    "find . -mindepth 1 \\( -type f -printf '%P f %s\\n' \\) -o -printf '%P %y\\n' | sort";

class CrashNode {
 public:
  // Starts the first agent and pairs the CLI as "e2e-ctl".
  bool start() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!first_.start(env())) return false;
    return remember();
  }

  AgentProcess& agent() { return current_ ? *current_ : first_.agent; }
  const std::string& lastOutput() const { return first_.lastOutput; }
  std::vector<std::string> env() const {
    return {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode,
            "VESKARINE_MINION_TRUSTED_KEYS=" + devSigningKeyHex()};
  }

  // SIGKILL, then everything left in its namespace, then waits until the
  // image is released. False if the image stayed attached.
  bool kill() {
    agent().signal(SIGKILL);
    agent().wait();
    // Killed before it left the test's own namespace: nothing of it runs
    // anywhere else (and nothing here is its to end).
    if (ns_ == readLink("/proc/self/ns/mnt")) ns_.clear();
    for (int i = 0; i < 1000; ++i) {
      auto left = orphansInNamespace(ns_);
      for (pid_t p : left) {
        ::kill(p, SIGKILL);
        int st;
        ::waitpid(p, &st, 0);
      }
      if (left.empty() && agent().attachedLoopDevices().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A new agent on the same disk; false if it does not come up serving.
  bool restart() {
    current_ = std::make_unique<AgentProcess>(first_.agent);
    if (!current_->startServing({}, env())) return false;
    return remember();
  }

  // A new agent on the same disk killed `after` its spawn: while it mounts
  // the partition, cleans up, reconciles or has just begun to serve.
  bool startAndKill(std::chrono::milliseconds after) {
    current_ = std::make_unique<AgentProcess>(first_.agent);
    current_->port = freePort();
    current_->gatewayPort = freePort();
    current_->start({"-port", std::to_string(current_->port), "-gateway-port", std::to_string(current_->gatewayPort)},
                    env());
    std::this_thread::sleep_for(after);
    remember();
    return kill();
  }

  // Ends the agent normally at the end of a test.
  int stop() {
    agent().signal(SIGTERM);
    auto st = agent().wait(std::chrono::seconds(20));
    kill();
    return st.value_or(-1);
  }

  std::filesystem::path image() const { return first_.agent.workDir() / "vesstate.img"; }

  // A shell script run inside the agent's mount namespace.
  CommandResult inNamespace(const std::string& script) {
    return runCommand({"nsenter", "-t", std::to_string(agent().pid()), "-m", "sh", "-c", script});
  }

  // The durable state of the partition, read inside the agent's namespace.
  NodeState state() {
    const std::string script = R"(S=/var/lib/kelvarion-veskarine
for d in minions/packages/.staging minions/deployments agent/controllers agent audit minions/data; do
  echo "@$d"; ls -A "$S/$d"
done
echo "@versions"
cd "$S/minions/packages" && for p in *; do [ -d "$p" ] && for v in "$p"/*; do [ -d "$v" ] && echo "$v"; done; done
echo "@audit.json"; cat "$S/audit/audit.json" 2>/dev/null; echo
)";
    NodeState st;
    std::vector<std::string>* cur = nullptr;
    const std::string out = inNamespace(script).output;
    for (std::string_view line : core::split(out, "\n")) {
      if (line.starts_with("@")) {
        cur = &st.sections[std::string(line.substr(1))];
        continue;
      }
      if (cur != nullptr && !line.empty()) cur->emplace_back(line);
    }
    return st;
  }

  // The listing (kTreeListing) of a directory inside the namespace.
  std::string treeListing(const std::string& dir) { return inNamespace("cd '" + dir + "' && " + kTreeListing).output; }

  // The names in a directory of the image, read with debugfs while no
  // agent runs ("." and ".." left out).
  std::vector<std::string> imageDir(const std::string& dir) const {
    auto r = runCommand({"debugfs", "-R", "ls -p " + dir, image().string()});
    std::vector<std::string> names;
    for (std::string_view line : core::split(r.output, "\n")) {
      auto parts = core::split(line, "/");  // "/inode/mode/uid/gid/name/size/"
      if (parts.size() < 7) continue;
      const std::string name(parts[5]);
      if (name != "." && name != "..") names.push_back(name);
    }
    return names;
  }

  vesctl::Credentials credentials() const {
    return vesctl::loadCredentials(first_.agent.vesctlConfigDir()).valueOr({});
  }

 private:
  bool remember() {
    ns_ = readLink("/proc/" + std::to_string(agent().pid()) + "/ns/mnt");
    return !ns_.empty();
  }

  MinionNode first_;
  std::unique_ptr<AgentProcess> current_;
  std::string ns_;
};

// A request signed as `creds` (the body's length and the extra header
// lines, each ending in CRLF, included).
inline std::string signedRequest(const vesctl::Credentials& creds, const std::string& method, const std::string& path,
                                 const std::string& extraHeaders = "", const std::string& body = "") {
  auto s = vesctl::sign(creds, method, path, body);
  if (!s) return {};
  return fmt::format(
             "{} {} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\nX-Veskarine-Controller: {}\r\n"
             "X-Veskarine-Timestamp: {}\r\nX-Veskarine-Nonce: {}\r\nX-Veskarine-Signature: {}\r\n{}\r\n",
             method, path, body.size(), s->controller, s->timestamp, s->nonce, s->signature, extraHeaders) +
         body;
}

inline std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

}  // namespace veskarine::e2e
