// Runs the built agent binary for a test as it runs on a node: in a private
// mount namespace of its own set up by scripts/node-ns (persistent partition
// loop-mounted from an image in the test's work directory, tmpfs runtime
// root, stand-in cgroup tree, terminals captured to files), on free ports,
// with its standard error captured, and ended by its process id only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace veskarine::e2e {

// A port for an agent to listen on: free a moment ago, and reserved for
// this test process until it ends.
//
// Between the check and the agent's bind (a second or more on a busy
// machine) the port is free, and the tests running beside this one draw
// ports too; an agent restarted a hundred times, as the crash tests do,
// would sooner or later find its port taken. So every port handed out is
// first claimed machine-wide: an flock on a file named after it, held on a
// descriptor that stays open until this process ends (the kernel drops the
// lock then, however it ends). A second claim of the port, from this or
// another test process, fails, and the draw goes on. The check binds the
// way the agent does (dual-stack, SO_REUSEADDR), so what it finds free is
// free for the agent.
//
// Ports are drawn from below the kernel's ephemeral range (32768 and up by
// default), so that the many client connections the tests make never take
// one as their local port while an agent is restarted on it; bind(0) is
// the fallback.
inline int freePort() {
  static std::mutex mu;
  static std::vector<core::Fd> claims;
  static std::mt19937 pick{std::random_device{}()};
  const std::lock_guard<std::mutex> lock(mu);
  const std::string dir = "/tmp/veskarine-test-ports";
  ::mkdir(dir.c_str(), 01777);
  const auto claim = [&](int port) {
    core::Fd f(::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (f.get() < 0 || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return false;
    claims.push_back(std::move(f));
    return true;
  };
  const auto bindable = [](int port) {
    core::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {  // no IPv6: the agent listens on IPv4 alone
      fd = core::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
      socklen_t len = sizeof a;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      return static_cast<int>(ntohs(a.sin_port));
    }
    const int off = 0, on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin6_port));
  };
  std::uniform_int_distribution<int> below(20000, 32767);
  for (int attempt = 0; attempt < 256; ++attempt) {
    const int port = below(pick);
    if (claim(port) && bindable(port) == port) return port;
  }
  return bindable(0);  // 0 shows as a failure to listen
}

// A connection to 127.0.0.1:port, from the loopback address `from` (any
// of 127.0.0.0/8) when given, so that a test can be several clients.
inline int connectLoopback(int port, const char* from = nullptr) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd.release();
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program to completion with stdin from /dev/null.
inline CommandResult runCommand(std::vector<std::string> argv, const std::string& input = "") {
  int outEnds[2], inEnds[2];
  if (::pipe2(outEnds, O_CLOEXEC) != 0) return {};
  core::Fd outRead(outEnds[0]), outWrite(outEnds[1]);
  if (::pipe2(inEnds, O_CLOEXEC) != 0) return {};
  core::Fd inRead(inEnds[0]), inWrite(inEnds[1]);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child holds its own copies: the output reaches end of file when it
  // exits, and it sees the end of its input once this side is closed.
  outWrite.reset();
  inRead.reset();
  if (!input.empty()) (void)!::write(inWrite.get(), input.data(), input.size());
  inWrite.reset();
  CommandResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(outRead.get(), buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  outRead.reset();
  if (rc != 0) return r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class AgentProcess {
 public:
  // A fresh work directory holds the partition image, the terminal
  // captures and the agent's standard error.
  AgentProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-e2e-XXXXXX").string();
    work_ = ::mkdtemp(tmpl.data());
    stderrPath_ = work_ / "stderr";
  }
  // Shares another agent's work directory (a restart on the same disk).
  explicit AgentProcess(const AgentProcess& previous) : work_(previous.work_), shared_(true) {
    stderrPath_ = work_ / ("stderr-" + std::to_string(counter_++));
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (!shared_) std::filesystem::remove_all(work_);
  }

  const std::filesystem::path& workDir() const { return work_; }
  // What the agent last drew on a captured terminal ("tty1" or "ttyS0"):
  // each draw rewrites the file from its start, so the newest screen is
  // the one the file begins with, up to the next clear-screen.
  std::string screen(const std::string& tty = "tty1") const {
    std::ifstream f(work_ / tty);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    auto next = all.find("\033[2J", 1);
    return next == std::string::npos ? all : all.substr(0, next);
  }
  // Loop devices still attached to this agent's partition image ("" when
  // none): the namespace's mounts must not outlive the agent.
  std::string attachedLoopDevices() const {
    std::string cmd = "losetup -j '" + (work_ / "vesstate.img").string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

  // Starts the agent with these arguments (env entries "K=V" added). A
  // wrapper (such as {"/usr/bin/env", "PATH=..."}) runs inside the node's
  // namespace and must exec the agent in place. Unless the arguments name
  // one, the agent gets a free TLS port of its own (tlsPort): the default
  // is one port for every agent on the machine.
  void start(std::vector<std::string> args, const std::vector<std::string>& env = {},
             const std::vector<std::string>& wrapper = {}) {
    if (auto it = std::find(args.begin(), args.end(), "-tls-port"); it != args.end() && it + 1 != args.end()) {
      tlsPort = std::stoi(*(it + 1));
    } else {
      tlsPort = freePort();
      args.insert(args.begin(), {"-tls-port", std::to_string(tlsPort)});
    }
    std::vector<std::string> argv = {
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the script's path is one literal
        "unshare", "--mount", "--propagation", "private", VESKARINE_SOURCE_DIR "/scripts/node-ns", work_.string()};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(VESKARINE_AGENT_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("VESKARINE_")) envs.emplace_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // unshare without --fork, and node-ns, exec in place: pid_ is the agent.
    posix_spawnp(&pid_, "unshare", &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
  }

  // Starts on fresh ports and waits until every server accepts connections.
  bool startServing(std::vector<std::string> args = {}, const std::vector<std::string>& env = {},
                    const std::vector<std::string>& wrapper = {}) {
    port = freePort();
    gatewayPort = freePort();
    args.insert(args.begin(), {"-port", std::to_string(port), "-gateway-port", std::to_string(gatewayPort)});
    start(args, env, wrapper);
    for (int i = 0; i < 1000; ++i) {
      if (auto st = poll()) return false;
      const auto accepts = [](int p) { return core::Fd(connectLoopback(p)).get() >= 0; };
      const bool a = accepts(port), g = accepts(gatewayPort);
      const bool t = tlsPort <= 0 || accepts(tlsPort);
      if (a && g && t) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // A path as the running agent's namespace shows it, reached from this one.
  std::string inNamespace(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  // The value of a variable in the running agent's environment.
  std::optional<std::string> environment(std::string_view name) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/environ");
    const std::string prefix = std::string(name) + "=";
    for (std::string entry; std::getline(f, entry, '\0');) {
      if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
  }

  // The exit status if the process has ended (a signal death gives 128+sig).
  std::optional<int> poll() {
    if (exited_) return status_;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits up to `limit` for the exit; nullopt if it did not end.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto st = poll()) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string stderrText() const {
    std::ifstream f(stderrPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string tlsURL() const { return "https://127.0.0.1:" + std::to_string(tlsPort); }

  // The controller CLI against this agent (over TLS once vesctlOverTLS is
  // set), with its credentials kept in the work directory.
  CommandResult vesctl(std::vector<std::string> args, const std::string& input = "") const {
    std::vector<std::string> argv = {VESCTL_BINARY, "--node", vesctlOverTLS ? tlsURL() : url(), "--config-dir",
                                     (work_ / "vesctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(std::move(argv), input);
  }
  std::string vesctlConfigDir() const { return (work_ / "vesctl").string(); }

  int port = 0, gatewayPort = 0, tlsPort = 0;
  bool vesctlOverTLS = false;

 private:
  inline static int counter_ = 0;
  std::filesystem::path work_;
  bool shared_ = false;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::filesystem::path stderrPath_;
};

// A program running beside the test (a WebSocket client that watches
// while the test acts), standard output and error captured to a file;
// ended by its process id if it is still running at the end.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-bg-XXXXXX").string();
    const core::Fd fd(::mkstemp(tmpl.data()));
    path_ = tmpl;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, fd.get(), 2);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove(path_);
  }
  std::string output() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits up to `limit` until the output holds text.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output().find(text) != std::string::npos;
  }
  // Waits up to `limit` for the exit status (128+sig for a signal death).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A minimal blocking HTTP/1.1 exchange over one connection.
class Conn {
 public:
  explicit Conn(int port, const char* from = nullptr) : fd_(connectLoopback(port, from)) {}
  bool ok() const { return fd_.get() >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one response with a Content-Length body; returns the whole text
  // (status line, headers, body), or "" when the connection ended first.
  std::string readResponse() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        std::string head = buf_.substr(0, end + 4);
        std::string lower;
        for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos) {
          len = std::stoul(head.substr(p + 18));
        }
        if (buf_.size() >= end + 4 + len) {
          std::string res = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return res;
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string request(std::string_view raw) {
    if (!send(raw)) return {};
    return readResponse();
  }

 private:
  core::Fd fd_;
  std::string buf_;
};

}  // namespace veskarine::e2e
