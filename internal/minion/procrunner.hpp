// Launching a deployment as a confined process, and taking it down again.
//
// Start makes the deployment's private runtime directory (and data
// directory, if the package keeps data), config.json in the runtime
// directory (the deployment's configuration, "null" without one, 0400 and
// the deployment's), a cgroup capping its memory and
// task count, and a control socket pair; starts the package's entry point
// as the deployment's own user in its own process group with a fixed
// minimal environment, its output into a LogRing and the control socket on
// descriptor 3; and waits for the readiness line. Stop is the reverse.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/mutex.hpp"
#include "internal/minion/cgroup.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/lineconn.hpp"
#include "internal/minion/manifest.hpp"

namespace veskarine::minion {

// The last `max` lines of a process's output.
class LogRing {
 public:
  explicit LogRing(int max) : max_(max) {}
  // One chunk of output: trailing line feeds dropped, the rest split at
  // every line feed, each piece one line; OnLine (if set) is called per
  // piece after the lock is released. Always "succeeds".
  std::size_t Write(std::string_view chunk);
  std::vector<std::string> Lines() const;
  void SetOnLine(std::function<void(const std::string&)> onLine);

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> lines_ VK_GUARDED_BY(mu_);  // oldest first
  int max_;
  std::function<void(const std::string&)> onLine_ VK_GUARDED_BY(mu_);
};

// Where the fixed paths of a launch live; production values by default.
struct LaunchPaths {
  std::string runtimeRoot;  // "" means "/run/kelvarion-veskarine/minions"
  std::string cgroupRoot = "/sys/fs/cgroup";
};

class Process {
 public:
  std::string DeploymentID;
  std::shared_ptr<LineConn> Control;  // also the buffered reader
  std::shared_ptr<LogRing> Logs;

  // A process still running is killed (SIGKILL to its group and its
  // cgroup) and reaped; its directories stay (Cleanup's work).
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Whether the process has exited, been reaped and its output drained.
  bool Done() const;
  // Blocks until Done().
  void WaitDone() const;
  // Calls f once Done(), on the waiter thread right after `done` fired, or
  // at once on this thread when it already has. f must not block (the
  // waiter ends only after it) and must not drop the Process. A later call
  // replaces an f not yet called.
  void OnDone(std::function<void()> f);
  // "" for exit code 0, "exit status N", or "signal: <description>" with
  // " (core dumped)"; valid once Done().
  std::string ExitError() const;
  const Cgroup& cgroup() const;
  const std::string& RuntimeDir() const;
  pid_t Pid() const;

  // SIGTERM to the process group, SIGKILL to it (and cgroup.kill to the
  // cgroup) after 5 s; returns once Done(). A descendant that left the
  // process group and still holds the output after a further 5 s no
  // longer delays Done(): its output is dropped. At the end whatever is
  // left in the cgroup is killed. cgroup.kill needs Linux 5.14; where the
  // file is missing that step does nothing.
  void terminate();
  // Closes Control, removes the cgroup (ignoring errors) and the runtime
  // directory (never entering another file system, never following a
  // link); the removal's error.
  core::Result<void> Cleanup();
  // terminate, then Cleanup.
  core::Result<void> Stop();

 private:
  Process();
  friend core::Result<std::unique_ptr<Process>> Start(const Manifest&, const std::string&, const LaunchPaths&, bool,
                                                      const std::string&, const Deployment&);
  friend struct ProcessStarter;  // Start's steps
  struct State;
  std::shared_ptr<State> state_;
};

// Errors: "data dir %q exists and is not a directory", "stat data dir: %w",
// "create data dir: %w", "chown data dir: %w".
core::Result<void> ensureDataDir(const std::string& path, int uid);

// Launches dep's package (entry point under packageDir) and waits up to
// 10 s for its readiness line. dataDir empty: no data directory. Every
// failure undoes what the launch did before returning. A control socket
// that ends before the line is reported as an exit before readiness if the
// process ends by the 10 s deadline, else as the timeout. The process joins
// its cgroup before the entry point runs. A deployment id that is not one
// plain path component ("invalid deployment id %q") and a uid that is not
// positive ("invalid isolation uid %d") are refused before anything is
// touched.
core::Result<std::unique_ptr<Process>> Start(const Manifest& manifest, const std::string& packageDir,
                                             const LaunchPaths& paths, bool cgroupsAvailable,
                                             const std::string& dataDir, const Deployment& dep);

}  // namespace veskarine::minion
