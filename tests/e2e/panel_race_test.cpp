// A minion that swaps its package's directories for links while its panel
// is being served, against the built agent: a swapper process exchanges a
// real directory of the installed package with a symbolic link to a
// directory of this test's own that holds a secret file
// (renameat2 RENAME_EXCHANGE, as fast as it can), while clients send
// thousands of panel requests for the file of the same name in the real
// directory. The panel answers with the package's file or "not found",
// and never once with the secret.
//
// The swapper runs as root here and reaches the package through the
// agent's mount namespace (/proc/<agent>/root); it touches nothing but the
// package directory of this test's node.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/fd.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/panel_package.hpp"

namespace veskarine::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "1.0.2";
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 2500;

// A child process that exchanges a and b in dir until it is ended, and
// counts its exchanges in memory shared with the test.
class Swapper {
 public:
  Swapper(int dir, const std::string& a, const std::string& b) {
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    count_ = new (shared) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) count_->fetch_add(1);
      }
    }
  }
  ~Swapper() {
    stop();
    if (count_ != nullptr) ::munmap(count_, sizeof(std::atomic<long>));
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  long exchanges() const { return count_ == nullptr ? 0 : count_->load(); }

 private:
  pid_t pid_ = -1;
  std::atomic<long>* count_ = nullptr;
};

struct Tally {
  std::atomic<int> served{0}, notFound{0}, secret{0}, other{0};
  std::string firstOther;  // written once, by the client that counted it first
};

// Sends requests GETs of target over keep-alive connections, tallying the
// answers.
void client(int port, const std::string& target, int requests, const std::string& publicText,
            const std::string& secretText, Tally& t) {
  const std::string raw = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  auto conn = std::make_unique<Conn>(port);
  for (int i = 0; i < requests; ++i) {
    std::string res = conn->request(raw);
    if (res.empty()) {  // the connection ended: count it and open another
      conn = std::make_unique<Conn>(port);
      if (t.other.fetch_add(1) == 0) t.firstOther = "connection ended";
      continue;
    }
    const std::string body = res.substr(res.find("\r\n\r\n") + 4);
    if (res.find(secretText) != std::string::npos) {
      t.secret.fetch_add(1);
    } else if (res.starts_with("HTTP/1.1 200 ") && body == publicText) {
      t.served.fetch_add(1);
    } else if (res.starts_with("HTTP/1.1 404 ") && body == "not found\n") {
      t.notFound.fetch_add(1);
    } else if (t.other.fetch_add(1) == 0) {
      t.firstOther = res;
    }
  }
}

TEST(PanelRace, SwappingPackageDirectoriesForLinksNeverServesWhatTheyLeadTo) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  AgentProcess& agent = node.agent;
  const fs::path work = agent.workDir();

  const std::string publicText = "the package's own page\n";
  const std::string secretText = "secret-" + core::hexEncode(core::randomBytes(16));
  const std::string dep =
      installPackage(agent, panelPackage(work, kVersion, {{"page.txt", publicText}, {"sub/page.txt", publicText}}));
  ASSERT_FALSE(dep.empty());
  const std::string base = panelPath(dep, panelToken(agent, dep));

  // The test's own secret, readable by root and by path.
  fs::create_directories(work / "secret");
  std::ofstream(work / "secret/page.txt") << secretText;
  ASSERT_EQ(readWholeFile(work / "secret/page.txt"), secretText);

  const std::string pkgPath = fmt::format("/proc/{}/root/var/lib/kelvarion-veskarine/minions/packages/{}/{}",
                                          agent.pid(), kEchoPackageID, kVersion);
  core::Fd pkgDir(::open(pkgPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int pkg = pkgDir.get();
  ASSERT_GE(pkg, 0) << pkgPath << ": " << std::strerror(errno);
  // Links in the package to the secret's directory, ready to be swapped in.
  const std::string secretDir = (work / "secret").string();
  ASSERT_EQ(::symlinkat(secretDir.c_str(), pkg, "panel/sub-link"), 0) << std::strerror(errno);
  ASSERT_EQ(::symlinkat(secretDir.c_str(), pkg, "panel-link"), 0) << std::strerror(errno);

  // The link itself, unswapped, is refused like a missing file.
  Conn probe(agent.port);
  auto viaLink = probe.request(fmt::format("GET {}sub-link/page.txt HTTP/1.1\r\nHost: x\r\n\r\n", base));
  EXPECT_TRUE(viaLink.starts_with("HTTP/1.1 404 ")) << viaLink;

  struct Case {
    const char* name;
    const char* dir;  // the real directory, relative to the package
    const char* link;
    std::string request;  // below the panel's base URL
  } cases[] = {
      {"a directory below panel/", "panel/sub", "panel/sub-link", "sub/page.txt"},
      {"the panel directory itself", "panel", "panel-link", "page.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the race the directory is served.
    Conn first(agent.port);
    auto before = first.request(fmt::format("GET {}{} HTTP/1.1\r\nHost: x\r\n\r\n", base, c.request));
    ASSERT_TRUE(before.starts_with("HTTP/1.1 200 ")) << before;

    Tally t;
    {
      Swapper swapper(pkg, c.dir, c.link);
      ASSERT_TRUE(swapper.running()) << std::strerror(errno);
      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(client, agent.port, base + c.request, kRequestsPerClient, std::cref(publicText),
                             std::cref(secretText), std::ref(t));
      }
      for (auto& th : clients) th.join();
      swapper.stop();
      EXPECT_GT(swapper.exchanges(), 0);
    }
    // Put the real directory back where it was.
    struct stat st {};
    ASSERT_EQ(::fstatat(pkg, c.dir, &st, AT_SYMLINK_NOFOLLOW), 0);
    if (S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(pkg, c.dir, pkg, c.link, RENAME_EXCHANGE), 0) << std::strerror(errno);
    }

    EXPECT_EQ(t.secret.load(), 0) << "the secret was served";
    EXPECT_EQ(t.other.load(), 0) << t.firstOther;
    // Both sides of the swap were met: the race really ran.
    EXPECT_GT(t.served.load(), 0);
    EXPECT_GT(t.notFound.load(), 0);
    EXPECT_EQ(t.served + t.notFound + t.secret + t.other, kClients * kRequestsPerClient);
  }
  pkgDir.reset();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.stderrText();
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

}  // namespace
}  // namespace veskarine::e2e
