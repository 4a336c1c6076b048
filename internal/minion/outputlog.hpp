// A deployment's recent output: the lines its processes printed after
// they became ready (those that are also "log_line" events), each with the
// time it arrived. The dispatcher keeps one per deployment for the
// agent's run, across restarts of the deployment, and drops it at the
// deployment's uninstall; the logs route reads and follows it.
//
// Bounded twice, the oldest lines going first: at most kOutputLogLines
// lines and kOutputLogBytes bytes of line text (a line is at most one
// read of the output, 32 KiB, so one always fits). Lines are numbered in
// the order they came, so a follower asks for what came after the last
// one it saw; one that fell behind by more than the log holds gets the
// oldest still kept.
//
// A run is one process of the deployment, from its start (BeginRun) until
// it is gone (EndRun). A follower follows the run it started in and ends
// with it, also when the log is dropped. Followers are counted, per log
// and across every log of a dispatcher (the count they share), so that
// the few threads that follow stay bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/mutex.hpp"
#include "internal/core/time.hpp"

namespace veskarine::minion {

inline constexpr std::size_t kOutputLogLines = 1000;
inline constexpr std::size_t kOutputLogBytes = 256 << 10;  // 256 KiB
// Followers of one deployment's log, and of all logs together.
inline constexpr int kMaxFollowersPerLog = 4;
inline constexpr int kMaxFollowers = 32;

struct OutputLine {
  core::Time Time;
  std::string Line;
};

// The followers of every log of one dispatcher.
struct FollowerCount {
  core::Mutex mu;
  int n VK_GUARDED_BY(mu) = 0;
};

class OutputLog {
 public:
  explicit OutputLog(std::shared_ptr<FollowerCount> all = std::make_shared<FollowerCount>());

  // One line, at the time now.
  void Add(std::string line);
  // A process of the deployment is running from now on / no longer.
  void BeginRun();
  void EndRun();
  // The deployment is gone: its run ends and no other begins.
  void Drop();

  struct Recent {
    std::vector<OutputLine> lines;  // oldest first
    std::uint64_t next = 0;         // the number the next line will get
    std::uint64_t run = 0;          // the current (or last) run
    bool running = false;
  };
  // The last `tail` lines (all without a tail).
  Recent Last(std::optional<std::size_t> tail = std::nullopt) const;

  struct Followed {
    std::vector<OutputLine> lines;  // numbered from `from` (or the oldest kept) on
    std::uint64_t next = 0;
    bool ended = false;  // run `run` is over (its lines all in `lines`)
  };
  // Waits up to `limit` for lines numbered `from` and later or for the end
  // of run `run`, and gives what there is then.
  Followed WaitAfter(std::uint64_t from, std::uint64_t run, std::chrono::milliseconds limit) const;

  // A follower's place: held for as long as it follows. Nothing when this
  // log already has kMaxFollowersPerLog or all logs kMaxFollowers. The
  // log must outlive the place.
  std::shared_ptr<void> TryFollow();
  // How many places of this log are held.
  int Followers() const;

 private:
  struct Place;
  Followed collect(std::uint64_t from, std::uint64_t run) const VK_REQUIRES(mu_);

  const std::shared_ptr<FollowerCount> all_;
  mutable core::Mutex mu_;
  mutable core::CondVar changed_;
  std::deque<OutputLine> lines_ VK_GUARDED_BY(mu_);  // oldest first; numbered up to next_ - 1
  std::size_t bytes_ VK_GUARDED_BY(mu_) = 0;         // of their text
  std::uint64_t next_ VK_GUARDED_BY(mu_) = 0;
  std::uint64_t run_ VK_GUARDED_BY(mu_) = 0;
  bool running_ VK_GUARDED_BY(mu_) = false;
  bool dropped_ VK_GUARDED_BY(mu_) = false;
  int followers_ VK_GUARDED_BY(mu_) = 0;
};

}  // namespace veskarine::minion
