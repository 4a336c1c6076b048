// Launching a minion: fork, confine, exec; one thread per process that
// copies its output and reaps it.
//
// The agent is multithreaded, so between fork and exec the child makes
// only raw system calls on data prepared before the fork: no allocation,
// no locks, no glibc wrappers that talk to other threads (glibc's setuid
// would try to signal threads that do not exist in the child). Everything
// the child fails at is reported through a close-on-exec pipe as the step
// and its errno; a successful exec closes the pipe, so the parent's read
// of it returns nothing.
//
// The child waits before it execs until the parent has written its pid to
// the group's cgroup.procs: a program that forked at once after exec would
// otherwise leave children outside the group, which moving the parent
// later does not bring along.
//
// Descriptors: every descriptor of the agent is close-on-exec, and the
// child additionally marks everything above 3 close-on-exec before exec,
// so the minion starts with exactly 0 (/dev/null), 1 and 2 (one pipe) and
// 3 (its end of the control socket). Signal dispositions and the mask are
// reset, since the agent ignores SIGPIPE and blocks its shutdown signals.
// PR_SET_NO_NEW_PRIVS makes a set-user-id or file-capability program in a
// package run with the minion's own credentials.
//
// The waiter thread polls the output pipe and a pidfd of the child: it
// feeds output to the LogRing in chunks as they arrive, takes the child's
// outcome through the pidfd as soon as it exits, and fires `done` once both
// the exit is known and the output has reached end of file, and then tells
// whoever asked through OnDone (the dispatcher's crash watcher). The child
// itself is reaped only by terminate, Cleanup or the destructor: until then
// its zombie keeps its pid, and so the process group id that terminate
// signals, from being given to another process (with many short-lived
// processes the kernel reuses pids within seconds). A
// descendant that escaped the process group and the group kill would hold
// the output open for ever; terminate gives it a bounded time and then
// stops waiting for the output (the wake eventfd), so a stop always ends.
#include "internal/minion/procrunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>
#include <variant>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/path.hpp"
#include "internal/core/scopeexit.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/beneath.hpp"
#include "internal/fsutil/dirs.hpp"
#include "internal/fsutil/removeall.hpp"

namespace veskarine::minion {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultRuntimeRoot = "/run/kelvarion-veskarine/minions";
constexpr int kLogLines = 200;
constexpr auto kReadyTimeout = 10s;
constexpr const char* kReadyTimeoutText = "10s";
constexpr auto kTermGrace = 5s;
// After SIGKILL, how long a descendant outside the process group may keep
// the output open before the waiter stops reading it.
constexpr auto kOutputGrace = 5s;
constexpr std::size_t kChunkSize = 32 * 1024;
constexpr const char* kConfigFile = "config.json";

// Signal descriptions as Go's os/exec prints them in "signal: %s".
std::string signalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(sig)];
  return "signal " + std::to_string(sig);
}

std::string exitText(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return info.si_status == 0 ? "" : "exit status " + std::to_string(info.si_status);
    case CLD_KILLED: return "signal: " + signalName(info.si_status);
    case CLD_DUMPED: return "signal: " + signalName(info.si_status) + " (core dumped)";
    default: return "exit status unknown (code " + std::to_string(info.si_code) + ")";
  }
}

// Reaps the child behind pidfd (with WNOWAIT: only looks at the exited
// child, leaving its zombie); its outcome, or the wait's failure.
core::Result<siginfo_t> reap(int pidfd, int extraFlags = 0) {
  siginfo_t info{};
  if (core::retryEintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | extraFlags); }) != 0) {
    return core::wrap("wait", core::lastErrno());
  }
  return info;
}

// Ends every task in the group, also those that left the minion's process
// group. Needs cgroup.kill (Linux 5.14); without it, nothing happens.
void killCgroup(const Cgroup& group) {
  if (group.Path.empty()) return;
  const core::Fd fd(::open(core::joinPath(group.Path, "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  (void)!::write(fd.get(), "1", 1);
}

using core::Fd;

// What the child reports when a step before exec fails.
enum class ChildStep : std::int32_t {
  kSetpgid = 1,
  kDescriptors,
  kSetgroups,
  kSetgid,
  kSetuid,
  kChdir,
  kNoNewPrivs,
  kExec,
};

struct ChildReport {
  ChildStep step;
  std::int32_t err;
};

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  int stdinFd = -1;
  int outFd = -1;
  int controlFd = -1;
  int goFd = -1;      // read end: one byte "g" once the child is in its cgroup
  int reportFd = -1;  // write end, close-on-exec
};

// The kernel's struct sigaction, for rt_sigaction without glibc.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

[[noreturn]] void childFail(int reportFd, ChildStep step, int err) {
  const ChildReport report{step, err};
  (void)!::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

// Runs in the child between fork and exec: raw system calls only.
[[noreturn]] void runChild(const ChildPlan& p) {
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const KernelSigaction dfl{nullptr, 0, nullptr, 0};  // SIG_DFL
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(p.reportFd, ChildStep::kSetpgid, errno);

  char go = 0;
  // retryEintr is a plain inline loop: safe here.
  const long n = core::retryEintr([&] { return ::syscall(SYS_read, p.goFd, &go, 1); });
  if (n != 1 || go != 'g') ::_exit(127);  // the parent gave up

  // Sources below 4 could be overwritten by the dup2s; lift them first.
  // (A dup2 onto itself would also keep close-on-exec set.)
  int reportFd = p.reportFd;
  int fds[3] = {p.stdinFd, p.outFd, p.controlFd};
  for (int* fd : {&fds[0], &fds[1], &fds[2], &reportFd}) {
    if (*fd < 4) {
      const long moved = ::syscall(SYS_fcntl, *fd, F_DUPFD_CLOEXEC, 4);
      if (moved < 0) childFail(reportFd, ChildStep::kDescriptors, errno);
      *fd = static_cast<int>(moved);
    }
  }
  if (::syscall(SYS_dup2, fds[0], 0) < 0 || ::syscall(SYS_dup2, fds[1], 1) < 0 || ::syscall(SYS_dup2, fds[1], 2) < 0 ||
      ::syscall(SYS_dup2, fds[2], 3) < 0) {
    childFail(reportFd, ChildStep::kDescriptors, errno);
  }
  // Nothing of the agent's beyond 3 survives the exec, even a descriptor
  // someone opened without close-on-exec.
  if (::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    childFail(reportFd, ChildStep::kDescriptors, errno);
  }

  if (::syscall(SYS_setgroups, 0, nullptr) != 0) childFail(reportFd, ChildStep::kSetgroups, errno);
  if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(reportFd, ChildStep::kSetgid, errno);
  if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(reportFd, ChildStep::kSetuid, errno);
  // As the minion's user: a directory it cannot enter is an error here.
  if (::syscall(SYS_chdir, p.workDir) != 0) childFail(reportFd, ChildStep::kChdir, errno);
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) {
    childFail(reportFd, ChildStep::kNoNewPrivs, errno);
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, p.program, p.argv, p.envp);
  childFail(reportFd, ChildStep::kExec, errno);
}

core::Error childError(const ChildReport& r, const ChildPlan& p) {
  switch (r.step) {
    case ChildStep::kSetpgid: return core::wrap("setpgid", core::Error::fromErrno(r.err));
    case ChildStep::kDescriptors: return core::wrap("set up descriptors", core::Error::fromErrno(r.err));
    case ChildStep::kSetgroups: return core::wrap("setgroups", core::Error::fromErrno(r.err));
    case ChildStep::kSetgid: return core::wrap("setgid", core::Error::fromErrno(r.err));
    case ChildStep::kSetuid: return core::wrap("setuid", core::Error::fromErrno(r.err));
    case ChildStep::kChdir: return core::pathError("chdir", p.workDir, r.err);
    case ChildStep::kNoNewPrivs: return core::wrap("prctl(PR_SET_NO_NEW_PRIVS)", core::Error::fromErrno(r.err));
    case ChildStep::kExec: break;
  }
  return core::pathError("fork/exec", p.program, r.err);
}

// Gives the directory just created as name in dirFd to uid:uid. It is
// opened beneath dirFd without following a link and changed through that
// descriptor, so the change lands on the directory that was made, whatever
// the name leads to by then.
core::Result<void> chownCreated(int dirFd, const std::string& name, const std::string& path, int uid) {
  auto fd = fsutil::OpenDirBeneath(dirFd, name, {.links = fsutil::Links::None, .noMounts = true});
  if (!fd) return core::pathError("chown", path, core::errnoOf(fd.error()));
  if (core::retryEintr([&] { return ::fchown(fd->get(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)); }) != 0) {
    return core::pathError("chown", path, errno);
  }
  return core::ok();
}

// The deployment's configuration as the minion reads it: config.json in
// its runtime directory (its working directory), "null" when there is none,
// owned by uid and readable by it alone (0400). The directory is the one
// Start has just made, reached beneath the runtime root without following a
// link; the file is created afresh (O_EXCL), so nothing already there is
// written through.
core::Result<void> writeConfigFile(int rootFd, const Deployment& dep, const std::string& runtimeDir) {
  const std::string rel = dep.DeploymentID + "/" + kConfigFile;
  const std::string path = core::joinPath(runtimeDir, kConfigFile);
  const std::string text = dep.Configuration ? core::json::encode(genericConfiguration(*dep.Configuration)) : "null";
  auto fd = fsutil::OpenBeneath(rootFd, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                {.links = fsutil::Links::None, .noMounts = true}, 0400);
  if (!fd) return fd.error();
  if (const int err = core::writeAll(fd->get(), text); err != 0) return core::pathError("write", path, err);
  const auto uid = static_cast<uid_t>(dep.UID);
  if (core::retryEintr([&] { return ::fchown(fd->get(), uid, static_cast<gid_t>(uid)); }) != 0) {
    return core::pathError("chown", path, errno);
  }
  if (::fchmod(fd->get(), 0400) != 0) return core::pathError("chmod", path, errno);
  return core::ok();
}

// A name that stays one directory entry below its root.
bool simpleName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- LogRing

std::size_t LogRing::Write(std::string_view chunk) {
  const std::size_t n = chunk.size();
  if (n == 0) return 0;
  std::string_view rest = chunk;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string> pieces;
  for (std::string_view piece : core::split(rest, "\n")) pieces.emplace_back(piece);

  std::function<void(const std::string&)> onLine;
  {
    core::MutexLock lock(mu_);
    lines_.insert(lines_.end(), pieces.begin(), pieces.end());
    const std::size_t max = max_ > 0 ? static_cast<std::size_t>(max_) : 0;
    if (lines_.size() > max)
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - max));
    onLine = onLine_;
  }
  if (onLine) {
    for (const std::string& piece : pieces) onLine(piece);
  }
  return n;
}

std::vector<std::string> LogRing::Lines() const {
  core::MutexLock lock(mu_);
  return lines_;
}

void LogRing::SetOnLine(std::function<void(const std::string&)> onLine) {
  core::MutexLock lock(mu_);
  onLine_ = std::move(onLine);
}

// ---------------------------------------------------------------- Process

struct Process::State {
  pid_t pid = 0;
  Fd pidfd;
  Fd wake;  // eventfd: the waiter stops reading output
  Cgroup group;
  std::string runtimeDir;
  std::shared_ptr<LogRing> logs;
  std::thread waiter;

  mutable core::Mutex mu;
  mutable core::CondVar cv;
  bool done VK_GUARDED_BY(mu) = false;
  bool reaped VK_GUARDED_BY(mu) = false;
  std::string exitErr VK_GUARDED_BY(mu);
  std::function<void()> onDone VK_GUARDED_BY(mu);  // called by the waiter once done

  // Reaps the exited child once; before done it would wait for the exit.
  void reapOnce() {
    core::MutexLock lock(mu);
    if (reaped || !done || pidfd.get() < 0) return;
    (void)reap(pidfd.get());
    reaped = true;
  }

  bool waitDoneFor(std::chrono::steady_clock::duration d) const {
    core::MutexLock lock(mu);
    return cv.waitFor(lock, d, [this]() VK_REQUIRES(mu) { return done; });
  }
  void waitDone() const {
    core::MutexLock lock(mu);
    cv.wait(lock, [this]() VK_REQUIRES(mu) { return done; });
  }
  bool isDone() const {
    core::MutexLock lock(mu);
    return done;
  }
  void abandonOutput() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // The waiter thread's body; owns the output pipe.
  void run(Fd out) {
    std::vector<char> buf(kChunkSize);
    bool exited = false;
    std::string outcome;
    while (out.get() >= 0 || !exited) {
      const bool outOpen = out.get() >= 0;
      pollfd fds[3] = {
          {out.get(), POLLIN, 0}, {exited ? -1 : pidfd.get(), POLLIN, 0}, {outOpen ? wake.get() : -1, POLLIN, 0}};
      if (core::retryEintr([&] { return ::poll(fds, 3, -1); }) < 0) {
        // Nothing sensible is left to wait on; fall back to a blocking reap.
        out.reset();
        fds[1].revents = POLLIN;
      }
      if (out.get() >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = core::readSome(out.get(), buf.data(), buf.size());
        if (n > 0) {
          try {
            logs->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          } catch (...) {
            // A failing callback must not end the copier: the minion would
            // block on a full pipe.
          }
        } else if (n == 0 || errno != EAGAIN) {
          out.reset();
        }
      }
      if (out.get() >= 0 && (fds[2].revents & POLLIN) != 0) out.reset();
      if (!exited && (fds[1].revents & POLLIN) != 0) {
        auto info = reap(pidfd.get(), WNOWAIT);
        outcome = info.ok() ? exitText(*info) : info.error().message();
        exited = true;
      }
    }
    std::function<void()> notify;
    {
      core::MutexLock lock(mu);
      exitErr = std::move(outcome);
      done = true;
      notify = std::move(onDone);
    }
    cv.notifyAll();
    if (notify) {
      try {
        notify();
      } catch (...) {
        // Whoever asked to hear of the exit failed at it; the waiter ends.
      }
    }
  }
};

Process::Process() : state_(std::make_shared<State>()) {}

Process::~Process() {
  State& s = *state_;
  if (s.waiter.joinable()) {
    if (!s.isDone()) {
      ::kill(-s.pid, SIGKILL);
      killCgroup(s.group);
      s.abandonOutput();
    }
    s.waiter.join();
    s.reapOnce();
  }
}

bool Process::Done() const {
  return state_->isDone();
}
void Process::WaitDone() const {
  state_->waitDone();
}
void Process::OnDone(std::function<void()> f) {
  {
    core::MutexLock lock(state_->mu);
    if (!state_->done) {
      state_->onDone = std::move(f);
      return;
    }
  }
  f();
}
std::string Process::ExitError() const {
  core::MutexLock lock(state_->mu);
  return state_->exitErr;
}
const Cgroup& Process::cgroup() const {
  return state_->group;
}
const std::string& Process::RuntimeDir() const {
  return state_->runtimeDir;
}
pid_t Process::Pid() const {
  return state_->pid;
}

void Process::terminate() {
  State& s = *state_;
  if (s.pid <= 0 || !s.waiter.joinable()) return;
  ::kill(-s.pid, SIGTERM);
  if (!s.waitDoneFor(kTermGrace)) {
    ::kill(-s.pid, SIGKILL);
    killCgroup(s.group);
    if (!s.waitDoneFor(kOutputGrace)) s.abandonOutput();
    s.waitDone();
  }
  // Whatever left the process group and let go of the output.
  killCgroup(s.group);
  s.reapOnce();
}

core::Result<void> Process::Cleanup() {
  state_->reapOnce();
  if (Control) Control->Close();
  if (!state_->group.Path.empty()) (void)state_->group.Remove();
  if (state_->runtimeDir.empty()) return core::ok();
  return fsutil::RemoveAllNoFollow(state_->runtimeDir);
}

core::Result<void> Process::Stop() {
  terminate();
  return Cleanup();
}

// ---------------------------------------------------------------- launch

core::Result<void> ensureDataDir(const std::string& path, int uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::ok();
    return core::errorf("data dir {} exists and is not a directory", core::quote(path));
  }
  if (errno != ENOENT) return core::wrap("stat data dir", core::pathError("stat", path, errno));
  const std::string clean = core::cleanPath(path);
  const std::size_t slash = clean.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (auto r = fsutil::MkdirAll(parent, 0700); !r.ok()) return core::wrap("create data dir", r.error());
  auto parentFd = fsutil::OpenRoot(parent);
  if (!parentFd) return core::wrap("create data dir", parentFd.error());
  if (::mkdirat(parentFd->get(), name.c_str(), 0700) != 0) {
    // Made by someone else since it was examined: kept as it is.
    if (errno == EEXIST) return core::ok();
    return core::wrap("create data dir", core::pathError("mkdir", path, errno));
  }
  if (auto r = chownCreated(parentFd->get(), name, path, uid); !r.ok()) return core::wrap("chown data dir", r.error());
  return core::ok();
}

namespace {

// The child's descriptors and the parent's ends, all close-on-exec.
struct Pipes {
  Fd devNull, outRead, outWrite, goRead, goWrite, reportRead, reportWrite;
};

core::Result<Pipes> makePipes() {
  Pipes p;
  int fds[2];
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return core::pathError("open", "/dev/null", errno);
  p.devNull = Fd(null);
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::wrap("pipe", core::lastErrno());
  p.outRead = Fd(fds[0]);
  p.outWrite = Fd(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::wrap("pipe", core::lastErrno());
  p.goRead = Fd(fds[0]);
  p.goWrite = Fd(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::wrap("pipe", core::lastErrno());
  p.reportRead = Fd(fds[0]);
  p.reportWrite = Fd(fds[1]);
  return p;
}

// Which step a launch failed at, for the caller's message.
enum class LaunchStep { kStart, kCgroup };
struct LaunchFailure {
  LaunchStep step;
  core::Error err;
};

struct Launched {
  pid_t pid;
  Fd pidfd;
  Fd outRead;
};

// Forks, moves the child into the group, lets it exec and waits for the
// exec's outcome. On failure the child is gone and reaped.
std::variant<Launched, LaunchFailure> launch(ChildPlan plan, int controlChild, const Cgroup& group) {
  auto pipes = makePipes();
  if (!pipes.ok()) return LaunchFailure{LaunchStep::kStart, pipes.error()};
  plan.stdinFd = pipes->devNull.get();
  plan.outFd = pipes->outWrite.get();
  plan.controlFd = controlChild;
  plan.goFd = pipes->goRead.get();
  plan.reportFd = pipes->reportWrite.get();

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return LaunchFailure{LaunchStep::kStart, core::wrap("fork", core::Error::fromErrno(forkErr))};

  pipes->devNull.reset();
  pipes->outWrite.reset();
  pipes->goRead.reset();
  pipes->reportWrite.reset();

  // Nobody else reaps our children, so pid stays ours until we wait.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)core::retryEintr([&] { return ::waitpid(pid, &status, 0); });
    return LaunchFailure{LaunchStep::kStart, core::wrap("pidfd_open", core::Error::fromErrno(err))};
  }
  Launched out{pid, Fd(pidfd), std::move(pipes->outRead)};

  if (auto r = group.AddProcess(pid); !r.ok()) {
    ::kill(pid, SIGKILL);
    (void)reap(pidfd);
    return LaunchFailure{LaunchStep::kCgroup, r.error()};
  }
  (void)core::writeAll(pipes->goWrite.get(), "g");
  pipes->goWrite.reset();

  // Nothing at all (end of file, or a failed read) is a successful exec.
  ChildReport report{};
  const ssize_t got = core::readFull(pipes->reportRead.get(), &report, sizeof report);
  if (got <= 0) return out;
  (void)reap(pidfd);
  if (static_cast<std::size_t>(got) < sizeof report)
    return LaunchFailure{LaunchStep::kStart, core::Error("child failed before exec")};
  return LaunchFailure{LaunchStep::kStart, childError(report, plan)};
}

// Start's steps. Each one that fails leaves nothing behind; what the ones
// before it made is undone by Start's guards.

// The deployment's runtime directory, made afresh (a stale one from an
// earlier run is removed first); the root it was made in, open.
core::Result<Fd> createRuntimeDir(const std::string& root, const std::string& id, const std::string& runtimeDir) {
  if (auto r = fsutil::RemoveAllNoFollow(runtimeDir); !r.ok()) return core::wrap("clear stale runtime dir", r.error());
  if (auto r = fsutil::MkdirAll(root, 0755); !r.ok()) return core::wrap("create runtime root", r.error());
  auto rootFd = fsutil::OpenRoot(root);
  if (!rootFd) return core::wrap("create runtime root", rootFd.error());
  if (::mkdirat(rootFd->get(), id.c_str(), 0700) != 0) {
    return core::wrap("create runtime dir", core::pathError("mkdir", runtimeDir, errno));
  }
  return std::move(*rootFd);
}

// The child's program, arguments and environment, and its plan pointing
// into them; never copied or moved, so the pointers stay valid.
struct ChildCommand {
  ChildCommand(const Manifest& manifest, const std::string& packageDir, const std::string& dataDir,
               const Deployment& dep, const std::string& runtimeDir)
      : program(core::joinPath(packageDir, manifest.Runtime.EntryPoint)),
        env{"HOME=/nonexistent", "PATH=/usr/bin:/bin", "VESKARINE_DEPLOYMENT_ID=" + dep.DeploymentID},
        argv0(program) {
    if (!dataDir.empty()) env.push_back("VESKARINE_DATA_DIR=" + dataDir);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    argv[0] = argv0.data();
    plan.program = program.c_str();
    plan.argv = argv;
    plan.envp = envp.data();
    plan.workDir = runtimeDir.c_str();
    plan.uid = static_cast<uid_t>(dep.UID);
    plan.gid = static_cast<gid_t>(dep.UID);
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  std::string program;
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::string argv0;
  char* argv[2] = {nullptr, nullptr};
  ChildPlan plan;
};

}  // namespace

// The steps of Start that reach into a Process.
struct ProcessStarter {
  // The Process of a launched child, its waiter running. When no thread
  // can be had, the child is killed and reaped here.
  static core::Result<std::unique_ptr<Process>> adopt(Launched child, const std::string& deploymentID,
                                                      std::shared_ptr<LineConn> control, const Cgroup& group,
                                                      const std::string& runtimeDir, Fd wake) {
    std::unique_ptr<Process> proc(new Process());
    proc->DeploymentID = deploymentID;
    proc->Control = std::move(control);
    proc->Logs = std::make_shared<LogRing>(kLogLines);
    Process::State& s = *proc->state_;
    s.pid = child.pid;
    s.pidfd = std::move(child.pidfd);
    s.group = group;
    s.runtimeDir = runtimeDir;
    s.logs = proc->Logs;
    s.wake = std::move(wake);
    try {
      s.waiter =
          std::thread([state = proc->state_, out = std::move(child.outRead)]() mutable { state->run(std::move(out)); });
    } catch (const std::exception& e) {
      ::kill(-s.pid, SIGKILL);
      (void)reap(s.pidfd.get());
      return core::wrap("start minion process", core::Error(e.what()));
    }
    return proc;
  }

  // Readiness: any first line on the control socket, also one too long to
  // be kept. On failure the process is stopped and cleaned up.
  static core::Result<void> awaitReady(Process& proc) {
    LineConn& control = *proc.Control;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    control.setReadDeadline(deadline);
    auto line = control.readLine();
    if (!line.ok() && !core::is(line.error(), ErrLineTooLong)) {
      // The socket can report the end of a dying minion before the waiter
      // has reaped it; give the exit until the deadline to be seen.
      bool exited = proc.Done();
      if (!exited && !core::is(line.error(), ErrTimeout))
        exited = proc.state_->waitDoneFor(deadline - std::chrono::steady_clock::now());
      std::string outcome = exited ? proc.ExitError() : "";
      (void)proc.Stop();
      if (exited) return core::errorf("minion process exited before becoming ready: {}", outcome);
      return core::wrap(fmt::format("minion did not become ready within {}", kReadyTimeoutText), line.error());
    }
    control.setReadDeadline(std::nullopt);
    return core::ok();
  }
};

core::Result<std::unique_ptr<Process>> Start(const Manifest& manifest, const std::string& packageDir,
                                             const LaunchPaths& paths, bool cgroupsAvailable,
                                             const std::string& dataDir, const Deployment& dep) {
  if (!cgroupsAvailable) {
    return core::Error(
        "resource isolation (cgroups v2) is unavailable on this node; refusing to start an unconfined Minion");
  }
  // The id names a directory and a group; it must not reach beyond them.
  if (!simpleName(dep.DeploymentID)) return core::errorf("invalid deployment id {}", core::quote(dep.DeploymentID));
  if (dep.UID <= 0) return core::errorf("invalid isolation uid {}", dep.UID);

  const std::string root = paths.runtimeRoot.empty() ? kDefaultRuntimeRoot : paths.runtimeRoot;
  const std::string runtimeDir = core::joinPath(root, dep.DeploymentID);
  auto rootFd = createRuntimeDir(root, dep.DeploymentID, runtimeDir);
  if (!rootFd) return rootFd.error();
  // What is made from here on is undone by these guards, in reverse order,
  // when a later step fails; once the process runs, Stop undoes it.
  core::ScopeExit removeRuntimeDir([&] { (void)fsutil::RemoveAllNoFollow(runtimeDir); });
  if (auto r = chownCreated(rootFd->get(), dep.DeploymentID, runtimeDir, dep.UID); !r.ok()) {
    return core::wrap("chown runtime dir", r.error());
  }
  if (auto r = writeConfigFile(rootFd->get(), dep, runtimeDir); !r.ok())
    return core::wrap("write configuration", r.error());
  if (!dataDir.empty()) {
    if (auto r = ensureDataDir(dataDir, dep.UID); !r.ok()) return r.error();
  }
  auto group = NewCgroup(paths.cgroupRoot, dep.DeploymentID, manifest.Runtime.RAMLimitBytes);
  if (!group.ok()) return group.error();
  core::ScopeExit removeGroup([&] { (void)group->Remove(); });

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return core::wrap("create control socketpair", core::lastErrno());
  }
  Fd childEnd(pair[1]);  // closed once the child has its copy, on every path
  auto control = std::make_shared<LineConn>(pair[0]);
  core::ScopeExit closeControl([&] { control->Close(); });

  const ChildCommand command(manifest, packageDir, dataDir, dep, runtimeDir);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return core::wrap("start minion process", core::wrap("eventfd", core::lastErrno()));

  auto launched = launch(command.plan, childEnd.get(), *group);
  childEnd.reset();
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) {
    return core::wrap(failure->step == LaunchStep::kCgroup ? "add process to cgroup" : "start minion process",
                      failure->err);
  }
  auto proc = ProcessStarter::adopt(std::move(std::get<Launched>(launched)), dep.DeploymentID, control, *group,
                                    runtimeDir, std::move(wake));
  if (!proc) return proc.error();
  closeControl.dismiss();
  removeGroup.dismiss();
  removeRuntimeDir.dismiss();

  if (auto ready = ProcessStarter::awaitReady(**proc); !ready.ok()) return ready.error();
  return std::move(*proc);
}

}  // namespace veskarine::minion
