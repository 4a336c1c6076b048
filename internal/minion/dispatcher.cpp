/*
 * Starts, stops and restarts the confined process of each deployment, and keeps its live status,
 * output log and request counters in tables under one lock. A start registers a process in procs_;
 * from then on a stop, the shutdown, the destructor or the watcher thread takes it down, whichever
 * sets its claimed flag first. Exits and stalled channels wake the watcher, which tears the
 * process down, asks the back-off for a delay and later launches the restart itself. Slow work
 * follows one pattern: copy shared pointers or hooks under the lock, release it, then act. The
 * watcher has a lock of its own, so waking it needs none of the tables.
 */
#include "internal/minion/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/core/log.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/scopeexit.hpp"
#include "internal/core/text.hpp"

namespace veskarine::minion {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// Compared with the count before a request is added, so counts 0 to 15 are let in and 16 is
// refused.
constexpr int kMaxHTTPInFlight = 16;

core::Error notRunning(const std::string& id) {
  return core::errorf("deployment {} is not running", core::quote(id));
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Two counts work side by side: failures_ holds those inside the window and decides on giving up,
// while streak_ sets the delay. With the defaults, failures in quick succession give 1 s, 2 s, 4 s
// and 8 s, and the fifth gives nullopt. A process that fails after nine minutes each time stays
// below five in the window, yet its streak keeps growing and so does its delay.
std::optional<RestartBackoff::Clock::duration> RestartBackoff::Failed(Clock::time_point now, Clock::duration ran) {
  // A run of at least the window ends the streak, so this failure is again the first and waits
  // only firstDelay.
  if (ran >= timing_.window) streak_ = 0;
  while (!failures_.empty() && now - failures_.front() >= timing_.window) failures_.pop_front();
  failures_.push_back(now);
  ++streak_;
  if (static_cast<int>(failures_.size()) >= timing_.maxFailures) return std::nullopt;
  Clock::duration delay = timing_.firstDelay;
  // Doubling stops once the cap is reached, so a long streak cannot overflow the duration. With
  // the defaults the tenth failure in a streak goes from 256 s to 512 s, and the min below brings
  // it to 300 s.
  for (int i = 1; i < streak_ && delay < timing_.maxDelay; ++i) delay *= 2;
  return std::min<Clock::duration>(delay, timing_.maxDelay);
}

// Whole minutes are written as minutes, other windows as seconds: 600 s gives "10 minutes" and 90
// s gives "90 seconds".
std::string gaveUpDetail(const RestartTiming& timing, const std::string& reason) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.window).count();
  const std::string window =
      seconds % 60 == 0 ? fmt::format("{} minutes", seconds / 60) : fmt::format("{} seconds", seconds);
  return fmt::format("gave up after {} failures in {}: {}", timing.maxFailures, window, reason);
}

core::json::Value LiveStatus::toJSON() const {
  core::json::Object o;
  o["state"] = State ? core::nameOf(kRuntimeStateNames, *State) : "";
  core::json::putOmitEmpty(o, "detail", Detail);
  o["last_transition"] = core::json::timeValue(LastTransition);
  o["restart_count"] = RestartCount;
  core::json::putOmitEmpty(o, "last_exit_error", LastExitError);
  return o;
}

// A supervised process with its channel and the thread reading it.
// `claimed` is set, under the dispatcher's lock, by whoever takes the
// process down (a Stop or the crash watcher), so exactly one does.
struct Dispatcher::running {
  std::shared_ptr<Process> proc;
  std::shared_ptr<ControlChannel> channel;
  std::thread serve;
  bool claimed = false;
  bool supervised = false;        // its start has reported "running"
  SteadyClock::time_point since;  // when it was registered

  // After Cleanup closed the connection, Serve has returned or soon will.
  void joinServe() {
    if (serve.joinable()) serve.join();
  }
};

// Held by shared pointer, so a request still in flight when its process is taken down can lower
// the counter it raised, although the table has dropped it.
struct Dispatcher::httpLimit {
  std::atomic<int> inFlight{0};
};

// Called off by the controller (stopped: by a stop, which must also take
// down what the restart may have started meanwhile) or taken by the
// watcher (launching) once it is due.
struct Dispatcher::dueRestart {
  SteadyClock::time_point due;
  bool launching = false;
  bool cancelled = false;
  bool stopped = false;
};

// The flags make a wake lasting: one that comes while the watcher is busy is found at its next
// wait instead of being lost, and several that come together cost a single pass.
struct Dispatcher::watchSignal {
  core::Mutex mu;
  core::CondVar cv;
  bool due VK_GUARDED_BY(mu) = false;       // a pass is wanted
  bool stopping VK_GUARDED_BY(mu) = false;  // the watcher ends

  void wake() {
    {
      core::MutexLock lock(mu);
      due = true;
    }
    cv.notifyOne();
  }
};

Dispatcher::Dispatcher(Store& store, LaunchPaths paths, bool cgroupsAvailable, EventFunc onEvent)
    : store_(store),
      paths_(std::move(paths)),
      cgroupsAvailable_(cgroupsAvailable),
      onEvent_(onEvent ? std::move(onEvent) : [](const std::string&, const std::string&, const std::string&) {}),
      watch_(std::make_shared<watchSignal>()) {
  // Started in the body, when every member has been built, because the loop uses the tables and
  // the watch signal at once.
  watcher_ = std::thread([this] { watchLoop(); });
}

// Each turn waits for a wake or the next restart's deadline, handles exits and stalls, then
// launches what is due. With no restart planned it waits without a deadline.
void Dispatcher::watchLoop() {
  std::optional<SteadyClock::time_point> next;  // the earliest restart due
  for (;;) {
    {
      core::MutexLock lock(watch_->mu);
      auto woken = [this]() VK_REQUIRES(watch_->mu) { return watch_->due || watch_->stopping; };
      if (next) {
        watch_->cv.waitUntil(lock, *next, woken);
      } else {
        watch_->cv.wait(lock, woken);
      }
      if (watch_->stopping) return;
      // Cleared before the pass, not after it: a process that exits during the pass sets the flag
      // again and gets a pass of its own.
      watch_->due = false;
    }
    // What a crashed minion left behind is outside input: a failure in
    // handling it skips this pass, never the watcher.
    try {
      // Crashes come first, so a restart planned for one of them is already counted in the
      // deadline that runDueRestarts returns.
      WatchCrashes();
      next = runDueRestarts();
    } catch (const std::exception& e) {
      core::logf("crash watcher: {}", e.what());
      // The pass may have broken off before it reached the planned restarts, so another is made in
      // a second even if nobody wakes the watcher.
      next = SteadyClock::now() + std::chrono::seconds(1);
    } catch (...) {
      core::logLine("crash watcher: unknown exception");
      next = SteadyClock::now() + std::chrono::seconds(1);
    }
  }
}

// The flag is read only between passes, so the join waits for a pass under way, including a start
// it is making. A second call, as when the destructor follows Shutdown, finds the thread no longer
// joinable and does nothing more.
void Dispatcher::stopWatcher() {
  {
    core::MutexLock lock(watch_->mu);
    watch_->stopping = true;
  }
  watch_->cv.notifyOne();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

Dispatcher::~Dispatcher() {
  // The watcher goes first, so that no restart can add a process after the table has been walked
  // below.
  stopWatcher();
  // Nothing may outlive the dispatcher: take every process down.
  std::vector<std::shared_ptr<running>> all;
  {
    core::MutexLock lock(mu_);
    for (auto& [id, r] : procs_) {
      if (!r->claimed) {
        r->claimed = true;
        all.push_back(r);
      }
    }
  }
  for (auto& r : all) {
    (void)r->proc->Stop();
    r->joinServe();
  }
  // Whoever still follows a log learns that no more comes.
  core::MutexLock lock(mu_);
  for (auto& [id, log] : outputs_) log->EndRun();
}

// A running minion keeps the handler it got at its start; the other hooks are looked up at each
// use, so a new broker's apply from the next call.
void Dispatcher::SetBroker(BrokerHooks hooks) {
  core::MutexLock lock(mu_);
  broker_ = std::move(hooks);
}

void Dispatcher::SetChannelLimits(ChannelLimits limits) {
  core::MutexLock lock(mu_);
  channelLimits_ = limits;
}

void Dispatcher::SetRestartTiming(RestartTiming timing) {
  core::MutexLock lock(mu_);
  restartTiming_ = timing;
  // Each RestartBackoff copied the timing when it was made, so the old ones are dropped for the
  // new values to apply. Restarts already planned keep their due time.
  backoff_.clear();
}

void Dispatcher::event(const std::string& id, const std::string& name, const std::string& detail) {
  onEvent_(id, name, detail);
}

// The event goes out after the lock is released, so the callback may ask for the status and finds
// the new state there. It carries the state's word, not the detail. The restart count and the last
// exit error are left as they were.
void Dispatcher::setState(const std::string& id, RuntimeState state, const std::string& detail) {
  {
    core::MutexLock lock(mu_);
    LiveStatus& s = live_[id];
    s.State = state;
    s.Detail = detail;
    s.LastTransition = core::Time::now();
  }
  event(id, "state_changed", std::string(core::nameOf(kRuntimeStateNames, state)));
}

// Only sets the flag: the entry stays in procs_ until its taker has finished the teardown, and a
// new start is refused as "already running" for that long. A nullptr means that there is no
// process or that another taker has it.
std::shared_ptr<Dispatcher::running> Dispatcher::claim(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end() || it->second->claimed) return nullptr;
  it->second->claimed = true;
  return it->second;
}

void Dispatcher::releaseMounts(const std::string& id) {
  std::function<void(const std::string&)> release;
  {
    core::MutexLock lock(mu_);
    release = broker_.releaseMounts;
  }
  if (release) release(id);
}

// One log serves all runs of a deployment, which is how its output carries over a restart.
std::shared_ptr<OutputLog> Dispatcher::outputFor(const std::string& id) {
  core::MutexLock lock(mu_);
  auto& log = outputs_[id];
  if (!log) log = std::make_shared<OutputLog>(followers_);
  return log;
}

void Dispatcher::endRun(const std::string& id) {
  if (auto log = Output(id)) log->EndRun();
}

std::shared_ptr<OutputLog> Dispatcher::Output(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = outputs_.find(id);
  return it == outputs_.end() ? nullptr : it->second;
}

core::Result<void> Dispatcher::Start(const Deployment& dep, bool restart) {
  // A planned restart would otherwise launch a second time later. If the watcher is launching it
  // at this moment, the start below is refused and the watcher's process stays, since false marks
  // the restart as called off but not stopped.
  cancelRestart(dep.DeploymentID, false);
  return startDeployment(dep, restart);
}

core::Result<void> Dispatcher::startDeployment(const Deployment& dep, bool restart) {
  const std::string& id = dep.DeploymentID;
  {
    // Both tables are checked and the id reserved under one lock, so of two simultaneous starts
    // only one gets through.
    core::MutexLock lock(mu_);
    if (procs_.contains(id)) return core::errorf("deployment {} is already running", core::quote(id));
    if (!starting_.insert(id).second) return core::errorf("deployment {} is already starting", core::quote(id));
  }
  // Drops the reservation on every way out. On success the process is in procs_ by then, so there
  // is no gap in which a second start could slip in.
  core::ScopeExit notStarting([this, &id] {
    core::MutexLock lock(mu_);
    starting_.erase(id);
  });

  setState(id, RuntimeState::Starting, "");
  LoadedManifest loaded = store_.LoadManifest(dep.PackageID, dep.Version);
  if (!loaded.manifest) {
    setState(id, RuntimeState::Error, "package manifest unreadable: " + loaded.manifest.error().message());
    return loaded.manifest.error();
  }
  const Manifest& m = *loaded.manifest;
  if (auto valid = Validate(m, store_.Policy, loaded.dir); !valid) {
    setState(id, RuntimeState::Error, "package manifest invalid: " + valid.error().message());
    return valid.error();
  }
  const std::string dataDir = m.Storage.PersistentVolume ? store_.DeploymentDataDir(id) : "";

  auto launched = minion::Start(m, loaded.dir, paths_, cgroupsAvailable_, dataDir, dep);
  if (!launched) {
    setState(id, RuntimeState::Error, launched.error().message());
    return launched.error();
  }
  auto r = std::make_shared<running>();
  r->proc = std::move(*launched);
  auto output = outputFor(id);
  // The run is opened before the callback is set, so the first line delivered already belongs to
  // it.
  output->BeginRun();
  r->proc->Logs->SetOnLine([this, id, output](const std::string& line) {
    output->Add(line);
    event(id, "log_line", line);
  });

  BrokerHandler handler;
  ChannelLimits limits;
  {
    core::MutexLock lock(mu_);
    // This hook runs with the lock held, unlike the others, which are copied out first; it must
    // not call back into methods that take the lock.
    if (broker_.handlerFor) handler = broker_.handlerFor(id, dep.UID);
    limits = channelLimits_;
  }
  r->channel = std::make_shared<ControlChannel>(r->proc->Control, r->proc->RuntimeDir(), m.Permissions,
                                                std::move(handler), limits);
  // Both may fire before the process is registered; the pass made for
  // them then skips it, and the wake below comes after.
  r->proc->OnDone([w = watch_] { w->wake(); });
  r->channel->OnStall([w = watch_] { w->wake(); });
  r->serve = std::thread([ch = r->channel] { ch->Serve(); });

  {
    core::MutexLock lock(mu_);
    r->since = SteadyClock::now();
    procs_[id] = r;
    LiveStatus& s = live_[id];
    // Raised before "running" is reported, so whoever reacts to that event reads the new count. A
    // start that fails earlier does not count.
    if (restart) ++s.RestartCount;
  }
  setState(id, RuntimeState::Running, "");
  {
    core::MutexLock lock(mu_);
    // Set only after the event above; if it were set at registration, the watcher could report
    // "error" first and "running" would then overwrite it.
    r->supervised = true;
  }
  // For an exit or a stall that came before: its pass did not count it.
  watch_->wake();
  return core::ok();
}

// The restart is called off before the process is claimed, so none can follow the stop. With
// nothing to claim, the deployment is just marked stopped, which makes stopping an idle one a
// success.
core::Result<void> Dispatcher::Stop(const std::string& id) {
  cancelRestart(id, true);
  if (auto r = claim(id)) return stopClaimed(id, r);
  setState(id, RuntimeState::Stopped, "");
  return core::ok();
}

// The caller must have claimed r. The reader thread is joined only after Cleanup, which closes the
// connection it reads from, and the table entry goes last, so that a new start cannot overlap the
// teardown. The entry goes even when Cleanup fails, so a later start is not refused as already
// running.
core::Result<void> Dispatcher::stopClaimed(const std::string& id, const std::shared_ptr<running>& r) {
  setState(id, RuntimeState::Stopping, "");
  r->proc->terminate();
  endRun(id);
  releaseMounts(id);
  auto cleaned = r->proc->Cleanup();
  r->joinServe();
  {
    core::MutexLock lock(mu_);
    if (auto it = procs_.find(id); it != procs_.end() && it->second == r) procs_.erase(it);
    httpSem_.erase(id);
  }
  if (!cleaned) {
    setState(id, RuntimeState::Error, "stop failed: " + cleaned.error().message());
    return cleaned.error();
  }
  setState(id, RuntimeState::Stopped, "");
  return core::ok();
}

// The shutdown flag, the cancelled restarts and the claims are set under one hold of the lock, so
// failed() either planned its restart before and has it cancelled here, or sees the flag and plans
// none.
void Dispatcher::Shutdown() {
  std::vector<std::pair<std::string, std::shared_ptr<running>>> all;
  {
    core::MutexLock lock(mu_);
    // No restart from now on; one being launched is stopped by the
    // watcher when its start returns.
    shuttingDown_ = true;
    // Erasing alone would not reach a restart being launched: the watcher holds its own pointer to
    // it and reads these flags when the start returns.
    for (auto& [id, due] : restarts_) {
      due->cancelled = true;
      due->stopped = true;
    }
    restarts_.clear();
    backoff_.clear();
    for (auto& [id, r] : procs_) {
      if (!r->claimed) {
        r->claimed = true;
        all.emplace_back(id, r);
      }
    }
  }
  auto stop = [this](const std::string& id, const std::shared_ptr<running>& r) {
    // An exception that left a thread's function would end the whole program, so each stop keeps
    // its own.
    try {
      (void)stopClaimed(id, r);
    } catch (const std::exception& e) {
      core::logf("shutdown: stop {}: {}", id, e.what());
    } catch (...) {
      core::logf("shutdown: stop {} failed", id);
    }
  };
  // One thread per running deployment, for the few seconds of its stop.
  std::vector<std::thread> stops;
  for (auto& [id, r] : all) {
    try {
      stops.emplace_back(stop, id, r);
    } catch (const std::system_error&) {
      stop(id, r);  // no thread to be had: this one, in turn
    }
  }
  for (std::thread& t : stops) t.join();
  // Joined last, because the watcher may still have to take down a process it was launching.
  stopWatcher();
}

core::Result<void> Dispatcher::Restart(const Deployment& dep) {
  if (auto stopped = Stop(dep.DeploymentID); !stopped) return stopped;
  return Start(dep, true);
}

// Deleting data comes before the stop, so when it fails the deployment is left running and the
// uninstall can be tried again. Keeping data comes after the stop. A failed stop ends the
// uninstall with the output log still there.
core::Result<void> Dispatcher::StopForUninstall(const Deployment& dep, bool deleteData) {
  std::function<core::Result<void>(const Deployment&)> remove, keep;
  {
    core::MutexLock lock(mu_);
    remove = broker_.deleteProvisionedData;
    keep = broker_.keepProvisionedData;
  }
  if (deleteData && remove) {
    if (auto removed = remove(dep); !removed) return core::wrap("delete provisioned data", removed.error());
  }
  if (auto stopped = Stop(dep.DeploymentID); !stopped) return stopped;
  {
    core::MutexLock lock(mu_);
    if (auto it = outputs_.find(dep.DeploymentID); it != outputs_.end()) {
      it->second->Drop();
      outputs_.erase(it);
    }
  }
  // Only now that nothing of the deployment runs can what it keeps be made
  // root's for good.
  if (!deleteData && keep) {
    if (auto kept = keep(dep); !kept) return core::wrap("keep provisioned data", kept.error());
  }
  return core::ok();
}

std::optional<LiveStatus> Dispatcher::Status(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

bool Dispatcher::RestartPending(const std::string& id) const {
  core::MutexLock lock(mu_);
  return restarts_.contains(id);
}

// The copied pointer keeps the process object alive if a stop removes it meanwhile, and lets the
// cgroup file be read without the lock.
std::optional<std::int64_t> Dispatcher::MemoryUsageBytes(const std::string& id) const {
  std::shared_ptr<Process> proc;
  {
    core::MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return std::nullopt;
    proc = it->second->proc;
  }
  std::int64_t bytes = 0;
  if (!proc->cgroup().MemoryCurrentBytes(bytes)) return std::nullopt;
  return bytes;
}

core::Result<std::string> Dispatcher::Call(const std::string& id, const std::string& operation,
                                           const std::string& payload) {
  std::shared_ptr<ControlChannel> channel;
  {
    core::MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return notRunning(id);
    channel = it->second->channel;
  }
  return channel->Call(operation, payload, kCallTimeout);
}

// The counter belongs to one run of the process: a teardown drops it from the table, and the next
// run begins at zero while older requests finish on the old one.
core::Result<GatewayResponse> Dispatcher::CallHTTP(const std::string& id, std::chrono::milliseconds timeout,
                                                   const GatewayRequest& request) {
  std::shared_ptr<ControlChannel> channel;
  std::shared_ptr<httpLimit> limit;
  {
    core::MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return notRunning(id);
    channel = it->second->channel;
    auto& slot = httpSem_[id];
    if (!slot) slot = std::make_shared<httpLimit>();
    limit = slot;
  }
  // Refused, not queued: a busy minion sheds load at once.
  if (limit->inFlight.fetch_add(1) >= kMaxHTTPInFlight) {
    limit->inFlight.fetch_sub(1);
    return core::Error(ErrConcurrencyLimit);
  }
  auto answer = channel->CallHTTP(timeout, request);
  limit->inFlight.fetch_sub(1);
  return answer;
}

// Works on a copy of the table, since a teardown takes the lock several times and erases entries.
// Each process is claimed again under the lock before it is touched.
void Dispatcher::WatchCrashes() {
  std::vector<std::pair<std::string, std::shared_ptr<running>>> seen;
  {
    core::MutexLock lock(mu_);
    for (const auto& [id, r] : procs_) {
      if (!r->claimed && r->supervised) seen.emplace_back(id, r);
    }
  }
  for (auto& [id, r] : seen) {
    const bool stalled = r->channel->Stalled();
    if (!stalled && !r->proc->Done()) continue;
    {
      // A Stop may have claimed it since the copy: then the exit is its.
      core::MutexLock lock(mu_);
      if (r->claimed) continue;
      r->claimed = true;
    }
    std::string reason;
    if (stalled) {
      // A minion that stopped reading its channel can no longer be served:
      // it is taken down as by a stop (it may well exit by itself now that
      // its channel is closed) and reported as failed.
      r->proc->terminate();
      reason = ErrStoppedReading.text();
    } else {
      reason = r->proc->ExitError();
      if (reason.empty()) reason = "process exited unexpectedly";
      // The group's own count decides, whatever the exit error says, and the memory limit then
      // replaces it as the reason.
      if (r->proc->cgroup().OOMKilled()) {
        reason = "killed for exceeding its memory limit";
        event(id, "resource_limit_violation", reason);
      }
    }
    endRun(id);
    releaseMounts(id);
    (void)r->proc->Cleanup();
    r->joinServe();
    {
      core::MutexLock lock(mu_);
      if (auto it = procs_.find(id); it != procs_.end() && it->second == r) procs_.erase(it);
      httpSem_.erase(id);
      // Keeps the plain reason, even where the status detail below becomes the "gave up" text.
      if (auto it = live_.find(id); it != live_.end()) it->second.LastExitError = reason;
    }
    // failed() is evaluated first, so a restart is already planned when "error" is reported. The
    // table entry is gone by now; otherwise that restart would be refused as already running.
    setState(id, RuntimeState::Error, failed(id, SteadyClock::now() - r->since, reason).value_or(reason));
  }
}

// The watcher may hold the same object while launching, so the flags are set as well as the entry
// erased: "stopped" tells it to take its new process down again.
void Dispatcher::cancelRestart(const std::string& id, bool stopping) {
  core::MutexLock lock(mu_);
  backoff_.erase(id);
  auto it = restarts_.find(id);
  if (it == restarts_.end()) return;
  it->second->cancelled = true;
  it->second->stopped = stopping;
  restarts_.erase(it);
}

std::optional<Deployment> Dispatcher::restartableRecord(const std::string& id) const {
  auto rec = store_.LoadDeployment(id);
  if (!rec || !*rec) return std::nullopt;
  LoadedManifest loaded = store_.LoadManifest((*rec)->PackageID, (*rec)->Version);
  const Manifest none;
  // With an unreadable manifest an empty one stands in, so that an override in the record still
  // counts.
  const Manifest& m = loaded.manifest ? *loaded.manifest : none;
  if (effectiveRestartPolicy(**rec, m) != RestartPolicy::OnFailure) return std::nullopt;
  return std::move(**rec);
}

// Returns text only on giving up; nullopt covers both a planned restart and a policy that wants
// none, and the caller then shows the plain reason.
std::optional<std::string> Dispatcher::failed(const std::string& id, SteadyClock::duration ran,
                                              const std::string& reason) {
  // Read outside the lock: the store's files.
  if (!restartableRecord(id)) return std::nullopt;
  const SteadyClock::time_point now = SteadyClock::now();
  {
    core::MutexLock lock(mu_);
    if (shuttingDown_) return std::nullopt;
    // An existing entry is kept with its history; only a first failure makes one, from the current
    // timing.
    auto [it, added] = backoff_.try_emplace(id, restartTiming_);
    const auto delay = it->second.Failed(now, ran);
    if (!delay) {
      // The count goes too, so failures after a later manual start are counted from one.
      backoff_.erase(it);
      restarts_.erase(id);
      return gaveUpDetail(restartTiming_, reason);
    }
    auto due = std::make_shared<dueRestart>();
    due->due = now + *delay;
    restarts_[id] = std::move(due);
  }
  watch_->wake();  // its wait gets the new deadline
  return std::nullopt;
}

// Launches one due restart per turn and looks again, since others may have come due during a slow
// start. It returns when none is due, with the earliest deadline among the rest, or nullopt when
// there is none.
std::optional<SteadyClock::time_point> Dispatcher::runDueRestarts() {
  for (;;) {
    std::string id;
    std::shared_ptr<dueRestart> due;
    std::optional<SteadyClock::time_point> next;
    {
      core::MutexLock lock(mu_);
      const SteadyClock::time_point now = SteadyClock::now();
      for (const auto& [rid, r] : restarts_) {
        if (r->launching) continue;
        if (r->due <= now && !due) {
          id = rid;
          due = r;
        } else if (!next || r->due < *next) {
          next = r->due;
        }
      }
      if (!due) return next;
      due->launching = true;
    }
    // One after the other, on this thread; each start may take its
    // readiness limit, and no lock is held meanwhile.
    std::optional<Deployment> rec = restartableRecord(id);
    core::Result<void> started = core::ok();
    if (rec) started = startDeployment(*rec, true);
    bool stopAgain = false, count = false;
    {
      core::MutexLock lock(mu_);
      if (auto it = restarts_.find(id); it != restarts_.end() && it->second == due) restarts_.erase(it);
      if (!rec && !due->cancelled) backoff_.erase(id);  // uninstalled, or no longer "on-failure"
      if (due->cancelled) {
        // A stop or the shutdown came while it started: it wins.
        stopAgain = started.ok() && rec && (due->stopped || shuttingDown_);
      } else {
        count = rec && !started;
      }
    }
    if (stopAgain) {
      // The stop may already have claimed the process once it was registered; then claim gives
      // nullptr and there is nothing left to do.
      if (auto r = claim(id)) (void)stopClaimed(id, r);
    }
    // A failed start is a failure like an exit; the start has set "error"
    // with its reason, which stays unless this failure gives up.
    if (count) {
      // Zero running time keeps the streak going. With the defaults, an exit followed by quickly
      // failing starts waits 1, 2, 4 and 8 s, and the fourth failed start, being the fifth
      // failure, gives up.
      if (auto gaveUp = failed(id, SteadyClock::duration::zero(), started.error().message())) {
        setState(id, RuntimeState::Error, *gaveUp);
      }
    }
  }
}

// A broken deployment is set to "error" and its error collected, and the loop goes on to the next.
// Packages are checked even for deployments that are not to be started, so a damaged one shows at
// boot. A start that fails here plans no restart.
std::vector<core::Error> Dispatcher::Reconcile() {
  auto listed = store_.ListDeployments();
  if (!listed) return {core::wrap("load deployments", listed.error())};
  std::vector<Deployment> deps = std::move(*listed);
  std::sort(deps.begin(), deps.end(),
            [](const Deployment& a, const Deployment& b) { return a.DeploymentID < b.DeploymentID; });
  std::vector<core::Error> errs;
  for (const Deployment& d : deps) {
    LoadedManifest loaded = store_.LoadManifest(d.PackageID, d.Version);
    if (!loaded.manifest) {
      setState(d.DeploymentID, RuntimeState::Error,
               "package missing or unreadable: " + loaded.manifest.error().message());
      errs.push_back(loaded.manifest.error());
      continue;
    }
    if (auto valid = Validate(*loaded.manifest, store_.Policy, loaded.dir); !valid) {
      setState(d.DeploymentID, RuntimeState::Error, "package manifest invalid: " + valid.error().message());
      errs.push_back(valid.error());
      continue;
    }
    if (d.Enabled && d.Autostart) {
      if (auto started = Start(d, false); !started) errs.push_back(started.error());
    } else {
      setState(d.DeploymentID, RuntimeState::Stopped, "");
    }
  }
  return errs;
}

std::unique_ptr<Dispatcher> NewDispatcher(Store& store, LaunchPaths paths, bool cgroupsAvailable, EventFunc onEvent) {
  return std::make_unique<Dispatcher>(store, std::move(paths), cgroupsAvailable, std::move(onEvent));
}

}  // namespace veskarine::minion
