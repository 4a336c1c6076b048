// A real browser for the binary tests: headless Chromium driven over its
// DevTools protocol on a pair of pipes (--remote-debugging-pipe: JSON
// messages ended by a NUL byte, commands on its descriptor 3, answers and
// events on 4), so nothing but the test talks to it and no driver needs
// installing. And the network a browser test runs in: a namespace with
// nothing but loopback.
//
//   LoopbackOnlyNetwork net;             // before the agent starts
//   Chromium browser(workDir);
//   ASSERT_EQ(browser.error(), "");
//   auto page = browser.openPage(url);   // a DevTools session id
//   browser.evaluate(*page, "document.title");
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/json.hpp"

extern char** environ;

namespace veskarine::e2e {

// Moves the calling thread, and so every process it starts from then on,
// into a fresh network namespace with only the loopback interface, up; the
// thread goes back to its own namespace when this ends.
class LoopbackOnlyNetwork {
 public:
  LoopbackOnlyNetwork() {
    original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (original_.get() < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = fmt::format("enter a network namespace: {}", std::strerror(errno));
      return;
    }
    entered_ = true;
    const core::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = sock.get();
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags |= IFF_UP;
      up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!up) error_ = fmt::format("bring up lo: {}", std::strerror(errno));
  }
  ~LoopbackOnlyNetwork() {
    if (entered_) {
      EXPECT_EQ(::setns(original_.get(), CLONE_NEWNET), 0) << std::strerror(errno);
    }
  }
  LoopbackOnlyNetwork(const LoopbackOnlyNetwork&) = delete;
  LoopbackOnlyNetwork& operator=(const LoopbackOnlyNetwork&) = delete;

  const std::string& error() const { return error_; }

 private:
  core::Fd original_;
  bool entered_ = false;
  std::string error_;
};

// Headless Chromium (the chromium on PATH) with a fresh profile under dir,
// its output in dir/chromium.log. Every command waits at most 20 s for
// its answer; a browser that stops answering fails the command, and the
// destructor ends it (and its process group) whatever state it is in.
class Chromium {
 public:
  explicit Chromium(const std::filesystem::path& dir) : log_(dir / "chromium.log") {
    // A browser that died must fail the next command, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path profile = dir / "chromium-profile";
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    std::filesystem::create_directories(profile, ec);
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      error_ = fmt::format("pipe: {}", std::strerror(errno));
      return;
    }
    // Above the descriptors the child gets, so that dup2 onto 3 and 4
    // never meets one of its own sources.
    core::Fd commandsRead(::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10)),
        answersWrite(::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10));
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    commands_.reset(toBrowser[1]);
    answers_.reset(fromBrowser[0]);
    const core::Fd logFd(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

    std::vector<std::string> args = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--no-default-browser-check", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--disable-extensions",
                                     "--disable-default-apps", "--disable-dev-shm-usage", "--no-proxy-server",
                                     // Every name resolves to nothing: only 127.0.0.1 is reachable.
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + profile.string(), "--remote-debugging-pipe", "about:blank"};
    // Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (logFd.get() >= 0) {
      posix_spawn_file_actions_adddup2(&fa, logFd.get(), 1);
      posix_spawn_file_actions_adddup2(&fa, logFd.get(), 2);
    }
    posix_spawn_file_actions_adddup2(&fa, commandsRead.get(), 3);
    posix_spawn_file_actions_adddup2(&fa, answersWrite.get(), 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&pid_, "chromium", &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      error_ = fmt::format("start chromium: {}", std::strerror(rc));
    }
  }

  ~Chromium() {
    if (pid_ <= 0) return;
    (void)command("Browser.close");
    commands_.reset();
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Why the last step failed ("" while all is well).
  const std::string& error() const { return error_; }
  // What the browser wrote on its standard output and error.
  std::string log() const {
    std::string out;
    if (FILE* f = std::fopen(log_.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

  // Sends one command (to the page of session, or to the browser) and
  // returns its "result", or nothing (error() says why).
  std::optional<core::json::Object> command(const std::string& method, core::json::Object params = {},
                                            const std::string& session = "") {
    error_.clear();
    if (pid_ <= 0 || commands_.get() < 0) {
      error_ = method + ": chromium is not running";
      return std::nullopt;
    }
    core::json::Object msg;
    msg["id"] = ++lastID_;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!session.empty()) msg["sessionId"] = session;
    std::string line = core::json::encode(msg);
    line.push_back('\0');
    if (const int err = core::writeAll(commands_.get(), line); err != 0) {
      error_ = fmt::format("{}: write to chromium: {}", method, std::strerror(err));
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto next = message(deadline);
      if (!next) {
        error_ = method + ": " + error_;
        return std::nullopt;
      }
      const core::json::Object& m = *next;
      const auto* id = m.if_contains("id");
      if (id == nullptr || !id->is_int64() || id->as_int64() != lastID_) continue;  // an event, or a late answer
      if (const auto* err = m.if_contains("error")) {
        error_ = fmt::format("{}: {}", method, core::json::encode(*err));
        return std::nullopt;
      }
      const auto* result = m.if_contains("result");
      return result != nullptr && result->is_object() ? result->as_object() : core::json::Object{};
    }
  }

  // Opens a new page at url and returns its session id for command().
  std::optional<std::string> openPage(const std::string& url) {
    auto target = command("Target.createTarget", {{"url", url}});
    if (!target) return std::nullopt;
    auto attached = command("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
    if (!attached) return std::nullopt;
    return std::string(attached->at("sessionId").as_string());
  }

  // The value of a JavaScript expression in the page (awaited when it is
  // a promise), or nothing when it threw.
  std::optional<core::json::Value> evaluate(const std::string& session, const std::string& expression) {
    auto r = command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                     session);
    if (!r) return std::nullopt;
    if (r->contains("exceptionDetails")) {
      error_ = "evaluate: " + core::json::encode(r->at("exceptionDetails"));
      return std::nullopt;
    }
    const auto& result = r->at("result").as_object();
    const auto* value = result.if_contains("value");
    return value != nullptr ? *value : core::json::Value(nullptr);
  }

  // Evaluates expression until it is true, for at most 20 s: pages load
  // and forms submit in the browser's own time.
  bool waitFor(const std::string& session, const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = evaluate(session, expression);
      if (v && v->is_bool() && v->as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "timed out waiting for " + expression;
    return false;
  }

 private:
  // The next whole message from the browser, read until deadline.
  std::optional<core::json::Object> message(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (const auto end = buffer_.find('\0'); end != std::string::npos) {
        auto v = core::json::parse(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        if (v && v->is_object()) return v->as_object();
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        error_ = "no answer from chromium within 20 s";
        return std::nullopt;
      }
      pollfd p{.fd = answers_.get(), .events = POLLIN, .revents = 0};
      if (core::retryEintr([&] { return ::poll(&p, 1, static_cast<int>(left)); }) <= 0) continue;
      char buf[65536];
      const ssize_t n = core::readSome(answers_.get(), buf, sizeof buf);
      if (n <= 0) {
        error_ = "chromium closed its pipe (see chromium.log)";
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path log_;
  core::Fd commands_, answers_;
  pid_t pid_ = -1;
  std::int64_t lastID_ = 0;
  std::string buffer_;
  std::string error_;
};

}  // namespace veskarine::e2e
