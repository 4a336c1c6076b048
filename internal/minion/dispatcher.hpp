// The runtime supervisor of every deployment on the node.
//
// The Dispatcher starts a deployment (checks its package, launches the
// confined process, opens its control channel), stops, restarts and
// uninstalls it, forwards operation calls and gateway requests to it,
// notices when a process dies, and keeps an in-memory live status per
// deployment. Every status change, every output line after readiness and
// every memory-limit kill is reported through one event callback; the
// output lines are also kept, with their times, in the deployment's
// OutputLog.
//
// One lock guards the tables only; it is never held while a process is
// launched or signalled, files are removed, a call waits or the callback
// runs. Each exit is handled once: a Stop claims its process before it
// signals it, and the crash watcher only takes processes nobody claimed.
//
// A minion whose control channel stalled (a write to it ran past its
// deadline, so the channel closed itself) is failed by the crash watcher:
// it terminates the process as a stop would and then reports it as it
// reports an exit, with the reason "stopped reading its control channel".
//
// The crash watcher is a thread of the dispatcher that sleeps until it is
// told: a process's waiter tells it when the process has exited, a channel
// when it stalled. It then makes one pass (WatchCrashes) over the
// processes, so an exit is handled at once and nothing wakes while every
// minion runs. A process counts only once its start has reported
// "running", so its exit is never reported before that.
//
// Restarts. A deployment whose restart policy (the record's override, else
// the manifest's runtime.restart) is "on-failure" is started again by the
// crash watcher after each failure: an exit nobody asked for (whatever its
// code), a memory kill, a stalled control channel, or an automatic start
// that failed. The policy is read from the store at each failure and again
// before the start, so a change of it holds at once. The start waits out a
// back-off (RestartBackoff) on the watcher's own thread: its wait has a
// deadline, that of the earliest restart due, and no restart has a thread
// of its own. Meanwhile the deployment shows "error" with the failure's
// reason. After too many failures in a while it gives up and stays in
// "error". What the controller does (Start, Stop, Restart, an uninstall's
// or an upgrade's stop) and the shutdown cancel a restart that is due and
// begin the count of failures anew; a stop is never a failure. Reconcile
// is a controller's start too.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/names.hpp"
#include "internal/core/time.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/outputlog.hpp"
#include "internal/minion/procrunner.hpp"
#include "internal/minion/rpc.hpp"

namespace veskarine::minion {

// Where a deployment's process is, and its word in "state" and in the
// "state_changed" event.
enum class RuntimeState { Starting, Running, Stopping, Stopped, Error };
inline constexpr core::Names<RuntimeState> kRuntimeStateNames[] = {
    {RuntimeState::Starting, "starting"}, {RuntimeState::Running, "running"}, {RuntimeState::Stopping, "stopping"},
    {RuntimeState::Stopped, "stopped"},   {RuntimeState::Error, "error"},
};

struct LiveStatus {
  std::optional<RuntimeState> State;  // "state": "" while there is none
  std::string Detail;                 // "detail", omitted when empty
  core::Time LastTransition;          // "last_transition", RFC 3339 UTC
  int RestartCount = 0;               // "restart_count"
  std::string LastExitError;          // "last_exit_error", omitted when empty
  core::json::Value toJSON() const;
};

// deployment id, event name ("state_changed", "log_line",
// "resource_limit_violation"), detail. Called from many threads.
using EventFunc = std::function<void(const std::string&, const std::string&, const std::string&)>;

// The 17th gateway request in flight to one deployment.
inline const core::Sentinel ErrConcurrencyLimit{"deployment has reached its concurrent request limit"};

// The storage broker's part in a deployment's life. Until a broker is
// installed, minions get "no broker available on this node", there are
// no broker mounts to release and no provisioned data to delete.
struct BrokerHooks {
  // The handler for deployment id with user uid.
  std::function<BrokerHandler(const std::string& deploymentID, int uid)> handlerFor;
  // Unmounts what broker operations mounted for the deployment.
  std::function<void(const std::string& deploymentID)> releaseMounts;
  // Deletes the deployment's provisioned directories.
  std::function<core::Result<void>(const Deployment&)> deleteProvisionedData;
  // Makes the provisioned directories an uninstall keeps unreachable for
  // the next deployment given the same uid; called once the process is gone.
  std::function<core::Result<void>(const Deployment&)> keepProvisionedData;
};

// The back-off of automatic restarts. The defaults are the node's: 1 s
// after the first failure, doubling after each further one up to 5 min;
// the 5th failure within 10 min gives up. A run of failures begins anew
// when the process had been running for `window` before it failed.
struct RestartTiming {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{5 * 60 * 1000};
  std::chrono::milliseconds window{10 * 60 * 1000};
  int maxFailures = 5;
};

// The failures of one deployment and what follows each. Given the times,
// so that tests go through the schedule without waiting for it.
class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RestartBackoff(RestartTiming timing = {}) : timing_(timing) {}

  // A failure at `now` of a process that had run for `ran` (zero for a
  // start that failed): the wait before the next start, or nullopt when
  // this failure gives up.
  std::optional<Clock::duration> Failed(Clock::time_point now, Clock::duration ran);

 private:
  RestartTiming timing_;
  std::deque<Clock::time_point> failures_;  // those within the window, oldest first
  int streak_ = 0;                          // failures since the last long run
};

// The detail of a deployment that was given up: "gave up after 5
// failures in 10 minutes: " and the last failure's reason.
std::string gaveUpDetail(const RestartTiming& timing, const std::string& reason);

class Dispatcher {
 public:
  Dispatcher(Store& store, LaunchPaths paths, bool cgroupsAvailable, EventFunc onEvent);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void SetBroker(BrokerHooks hooks);
  // What the channels of processes started from now on may hold (the
  // defaults of ChannelLimits unless set).
  void SetChannelLimits(ChannelLimits limits);
  // The back-off of failures from now on (RestartTiming's defaults unless
  // set; tests and the agent's test setting shorten it).
  void SetRestartTiming(RestartTiming timing);

  // A deployment that is running or being started is refused ("deployment
  // %q is already running" / "... is already starting"): a second launch
  // would clear the runtime directory of the first and leave it
  // unsupervised.
  core::Result<void> Start(const Deployment& dep, bool restart);
  core::Result<void> Stop(const std::string& deploymentID);
  core::Result<void> Restart(const Deployment& dep);
  core::Result<void> StopForUninstall(const Deployment& dep, bool deleteData);

  std::optional<LiveStatus> Status(const std::string& deploymentID) const;
  // Whether an automatic restart of the deployment waits out its back-off
  // or is being started.
  bool RestartPending(const std::string& deploymentID) const;
  // The deployment's output since the agent started (across its restarts;
  // gone with its uninstall); nothing before its first start.
  std::shared_ptr<OutputLog> Output(const std::string& deploymentID) const;
  std::optional<std::int64_t> MemoryUsageBytes(const std::string& deploymentID) const;

  // 30 s. Errors: "deployment %q is not running" and the channel's.
  core::Result<std::string> Call(const std::string& deploymentID, const std::string& operation,
                                 const std::string& payload);
  // At most 16 in flight per deployment; the 17th fails at once with
  // ErrConcurrencyLimit.
  core::Result<GatewayResponse> CallHTTP(const std::string& deploymentID, std::chrono::milliseconds timeout,
                                         const GatewayRequest& request);

  // One pass of the crash watcher (its thread runs one whenever a process
  // exits or a channel stalls): every process that exited, or whose
  // channel stalled, is taken down and its deployment set to "error".
  void WatchCrashes();
  // Brings every deployment into its boot state, in id order.
  std::vector<core::Error> Reconcile();

  // At the agent's shutdown: stops every running deployment as Stop does
  // (all at once, so the whole takes one stop's time: at most 5 s to
  // SIGKILL, then the output grace), releasing its broker mounts, and
  // ends the crash watcher. Deployment records are not touched, so the
  // next start's Reconcile starts again what was enabled for autostart.
  void Shutdown();

 private:
  struct running;  // a supervised process, its channel and reader thread
  struct httpLimit;
  struct watchSignal;  // what wakes the crash watcher
  struct dueRestart;   // an automatic restart waiting out its back-off

  void watchLoop();
  // The controller acts on id (or the shutdown does): a restart that is
  // due is called off, and the count of failures begins anew.
  void cancelRestart(const std::string& id, bool stopping);
  // After a failure of id that had run for `ran`: its next start is
  // planned when its policy asks for one; the detail of giving up when
  // this failure was one too many.
  std::optional<std::string> failed(const std::string& id, std::chrono::steady_clock::duration ran,
                                    const std::string& reason);
  // Starts what is due; the earliest time one is due later.
  std::optional<std::chrono::steady_clock::time_point> runDueRestarts();
  // Whether id's record asks for restarts (nullopt: no record any more).
  std::optional<Deployment> restartableRecord(const std::string& id) const;
  core::Result<void> startDeployment(const Deployment& dep, bool restart);

  void setState(const std::string& id, RuntimeState state, const std::string& detail);
  void event(const std::string& id, const std::string& name, const std::string& detail);
  // Takes id's process out of the tables (nullptr if none or claimed).
  std::shared_ptr<running> claim(const std::string& id);
  // Stop's work on a process it claimed.
  core::Result<void> stopClaimed(const std::string& id, const std::shared_ptr<running>& r);
  void stopWatcher();
  void releaseMounts(const std::string& id);
  // id's output log, made at its first start.
  std::shared_ptr<OutputLog> outputFor(const std::string& id);
  // The run of id's process in its output log is over.
  void endRun(const std::string& id);

  Store& store_;
  const LaunchPaths paths_;
  const bool cgroupsAvailable_;
  const EventFunc onEvent_;

  mutable core::Mutex mu_;
  BrokerHooks broker_ VK_GUARDED_BY(mu_);
  ChannelLimits channelLimits_ VK_GUARDED_BY(mu_);
  std::map<std::string, LiveStatus> live_ VK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<running>> procs_ VK_GUARDED_BY(mu_);  // with their channels
  std::set<std::string> starting_ VK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<httpLimit>> httpSem_ VK_GUARDED_BY(mu_);
  RestartTiming restartTiming_ VK_GUARDED_BY(mu_);
  std::map<std::string, RestartBackoff> backoff_ VK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<dueRestart>> restarts_ VK_GUARDED_BY(mu_);
  bool shuttingDown_ VK_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<OutputLog>> outputs_ VK_GUARDED_BY(mu_);
  const std::shared_ptr<FollowerCount> followers_ = std::make_shared<FollowerCount>();  // of all of outputs_

  // Shared with the waiters and channels that wake it, which may outlive
  // the dispatcher by a moment.
  const std::shared_ptr<watchSignal> watch_;
  std::thread watcher_;
};

std::unique_ptr<Dispatcher> NewDispatcher(Store& store, LaunchPaths paths, bool cgroupsAvailable,
                                          EventFunc onEvent = {});

}  // namespace veskarine::minion
