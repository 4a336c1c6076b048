// Exec: posix_spawn with one pipe for both output streams.
//
// Standard output and standard error share one pipe so the collected text
// keeps the order in which the program wrote it. Every descriptor the agent
// opens is close-on-exec, so the child sees only 0, 1 and 2 from us; the
// pipe's write end is made the child's 1 and 2 by the spawn's own dup2.
// Signal dispositions and the signal mask are reset for the child: the
// agent ignores or blocks signals for its own reasons (SIGPIPE, the
// shutdown signals), and a program like mkfs or parted must not inherit
// that.
#include "internal/cmdrunner/runner.hpp"

#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/text.hpp"

extern char** environ;

namespace veskarine::cmdrunner {
namespace {

// One sentinel per exit status, whose text is the message "exit status N";
// exitStatusOf recovers N from the sentinel's position.
struct ExitTexts {
  char text[256][16];
  constexpr ExitTexts() : text{} {
    constexpr char prefix[] = "exit status ";
    for (int n = 0; n < 256; ++n) {
      int i = 0;
      for (; prefix[i] != '\0'; ++i) text[n][i] = prefix[i];
      if (n >= 100) text[n][i++] = static_cast<char>('0' + n / 100);
      if (n >= 10) text[n][i++] = static_cast<char>('0' + n / 10 % 10);
      text[n][i++] = static_cast<char>('0' + n % 10);
      text[n][i] = '\0';
    }
  }
};
constexpr ExitTexts kExitTexts;

template <std::size_t... I>
constexpr std::array<core::Sentinel, sizeof...(I)> makeExitSentinels(std::index_sequence<I...>) {
  return {core::Sentinel(kExitTexts.text[I])...};
}
const std::array<core::Sentinel, 256> kExitStatus = makeExitSentinels(std::make_index_sequence<256>{});

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  return false;
}

// The search of $PATH for a name without a slash; an empty entry means the
// working directory.
core::Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string pathList = env != nullptr ? env : "";
  if (!pathList.empty()) {
    for (std::string_view dir : core::split(pathList, ":")) {
      std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
  }
  return core::Error::withCause(fmt::format("exec: {}: {}", core::quote(name), ErrNotFound.text()),
                                core::Error(ErrNotFound));
}

std::string signalText(int sig, bool coreDumped) {
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr != nullptr ? std::string(descr) : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  text = "signal: " + text;
  if (coreDumped) text += " (core dumped)";
  return text;
}

core::Error commandError(const std::string& name, const std::vector<std::string>& args, const core::Error& cause,
                         std::string_view output) {
  return core::Error::withCause(
      fmt::format("{} {}: {}: {}", name, core::join(args, " "), cause.message(), core::trimSpace(output)), cause);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Runs the command; on success returns its combined output, on failure
// the command error.
core::Result<std::string> runCombined(const std::string& name, const std::vector<std::string>& args) {
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = lookPath(name);
    if (!found.ok()) return commandError(name, args, found.error(), "");
    path = std::move(*found);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return commandError(name, args, core::wrap("pipe", core::lastErrno()), "");
  core::Fd readEnd(fds[0]);
  core::Fd writeEnd(fds[1]);

  SpawnSetup setup;
  // dup2 before opening standard input, so a write end that happens to be
  // descriptor 0 is copied before it is replaced.
  ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of the agent's but these three reaches the program: a descriptor
  // some library opened without close-on-exec (Asio's sockets are) would
  // keep a listener bound, or a connection open, for as long as it runs.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnErr = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  writeEnd.reset();
  if (spawnErr != 0) {
    return commandError(name, args, core::pathError("fork/exec", path, spawnErr), "");
  }

  // A read error ends the collection; what arrived so far is kept.
  std::string output = core::readAll(readEnd.get(), "output").valueOr({});
  readEnd.reset();

  int status = 0;
  if (core::retryEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return commandError(name, args, core::wrap("wait", core::lastErrno()), output);
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return output;
    return commandError(name, args, core::Error(kExitStatus[static_cast<std::size_t>(code)]), output);
  }
  if (WIFSIGNALED(status)) {
    return commandError(name, args, core::Error(signalText(WTERMSIG(status), WCOREDUMP(status))), output);
  }
  return commandError(name, args, core::errorf("unexpected wait status {}", status), output);
}

}  // namespace

core::Result<std::string> Exec::Output(const std::string& name, const std::vector<std::string>& args) {
  return runCombined(name, args);
}

core::Result<void> Exec::Run(const std::string& name, const std::vector<std::string>& args) {
  auto res = runCombined(name, args);
  if (!res.ok()) return res.error();
  return core::ok();
}

core::Result<void> RunAll(Runner& runner, const std::vector<Command>& commands) {
  for (const Command& cmd : commands) {
    if (cmd.empty()) return core::Error("empty command");
    auto res = runner.Run(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    if (!res.ok()) return res;
  }
  return core::ok();
}

int exitStatusOf(const core::Error& err) {
  const core::Sentinel* first = kExitStatus.data();
  const core::Sentinel* last = first + kExitStatus.size();
  const std::less<const core::Sentinel*> before;
  for (const core::Error* e = &err; e != nullptr; e = e->cause()) {
    const core::Sentinel* s = e->sentinel();
    if (s != nullptr && !before(s, first) && before(s, last)) return static_cast<int>(s - first);
  }
  return -1;
}

}  // namespace veskarine::cmdrunner
