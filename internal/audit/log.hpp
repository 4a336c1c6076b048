// The audit log: a bounded list of what happened on the node, newest last,
// kept in memory for the activity and event views and mirrored to a JSON
// Lines file so that it survives restarts.
//
// Memory. The log keeps two lists, one per Retention (record.hpp), each of
// at most maxSize_ records: traffic that a stranger or a minion can cause
// in any number (gateway requests, output lines, failed pairing confirms)
// and everything else. So 600 anonymous gateway requests push out old
// gateway requests, never the pairing or the install before them. Each
// record carries a sequence number in the order it was added; the views
// and the file merge the two lists by it, so they read as one list, oldest
// first, as if nothing were split. Record() appends under mu_, trims its
// list and counts the records since the file was last rewritten; Recent()
// copies under mu_. Neither ever waits on the disk while holding mu_.
//
// File. Each record adds one line to the file, except every 64th since
// start-up, for which the file is instead replaced whole (an atomic write)
// by both lists, merged. So between two rewrites the file holds at most
// twice the maximum plus 63 records, and a crash leaves at most one torn
// last line, which loading skips. The file format is unchanged: loading
// sorts each line into its list by its action and keeps the newest
// maximum of each. Every write failure is ignored: the record stays in
// memory and the next rewrite puts the whole list back.
//
// Size. Every record's line is at most kMaxRecordLineBytes: a longer
// one has its detail (and, if that is not enough, its actor) cut to fit,
// ending in "...", in memory as in the file. A minion's error text or a
// stranger's controller id can otherwise be of any length, and is written
// up to six times as long ("<" becomes \u003c): a single line beyond the
// reader's 1 MiB made the next start read nothing, and 600 gateway
// requests failed with 200 KB texts held half a gigabyte. Now an entry
// holds at most 64 KiB (its line and its texts), 2 x maxSize of them; a
// minion's output line (a read of at most 32 KiB) loses at most its last
// few hundred bytes.
//
// Group commit. A flush to disk costs up to about 0.8 ms on the disks we
// run on, and every gateway request is audited, so one flush per record
// would cap the log near a thousand records per second however many
// requests run at once. So the file has a single writer at a time. While it
// holds mu_, Record() queues its record's line (every 64th record: the
// content of the whole list), so the queue is in list order; then it becomes
// the writer if none is active, or waits for the active one. The writer
// takes everything queued, writes it in order with one flush for the whole
// group and wakes the waiters; a waiter whose record is still queued becomes
// the next writer. So each caller still returns only after its own record
// is on disk (or its write failed), records that arrive during one flush
// share the next, and because the queue keeps list order a rewrite holds
// exactly the records up to its own while the lines appended after it are
// exactly the later ones: nothing is lost or doubled. The writer is always a
// thread inside Record(), so the log has no thread of its own and nothing
// is pending once every Record() call has returned. Each record's line is
// encoded once, outside the lock, and kept with the record, so a rewrite
// only joins lines. A memory-only log (empty path) encodes and queues
// nothing and never touches a file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/record.hpp"
#include "internal/audit/sanitize.hpp"
#include "internal/core/error.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::audit {

class Log;

// The longest line a record takes in the file, line feed included.
inline constexpr std::size_t kMaxRecordLineBytes = 32 << 10;

// A memory-only log keeping at most maxSize records of each Retention (200
// if maxSize < 1).
std::unique_ptr<Log> NewLog(int maxSize);

struct Loaded {
  // Always set and usable; empty when err is set.
  std::unique_ptr<Log> log;
  // "read <path>: <cause>" or "parse <path>: <cause>"; a missing file is
  // not an error.
  std::optional<core::Error> err;
};
// A log bound to the file at path, holding the newest maxSize records of
// each Retention in it. After an error the log is empty but still bound to path: new records
// are appended to the old file and the first rewrite replaces it.
//   auto [log, err] = audit::LoadPersistent(500, path);
Loaded LoadPersistent(int maxSize, const std::string& path);

class Log {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Nothing is pending by then: every Record() returns after its write.
  ~Log();

  // Adds rec: its Actor, Action and Detail are sanitised, a zero Time
  // becomes the current UTC time, and a record whose line would be longer
  // than kMaxRecordLineBytes has its Detail, then its Actor, cut to fit. Never fails towards the caller; with a
  // file, returns once the record is flushed to disk or its write failed.
  void Record(audit::Record rec);
  // Copies of the newest n records of each Retention, together in the
  // order they were added, oldest first; n below 1, or above the number a
  // list holds, means all of that list.
  std::vector<audit::Record> Recent(int n) const;
  // Returns once every record added before the call is on disk (or its
  // write failed), also those whose Record() calls have not returned yet.
  // At shutdown, after the last record.
  void Flush();
  // Calls observer with every record as it is added (sanitised, stamped,
  // cut to fit), on the adding thread, before it is on disk and outside
  // the log's locks. Set it before the log is shared: it is not guarded.
  void SetObserver(std::function<void(const audit::Record&)> observer) { observer_ = std::move(observer); }

 private:
  friend std::unique_ptr<Log> NewLog(int maxSize);
  friend Loaded LoadPersistent(int maxSize, const std::string& path);

  // A record and, for a file-backed log, its line in the file (encoded
  // once, outside the lock, so a rewrite only joins lines).
  struct Entry {
    audit::Record rec;
    std::string line;
    std::uint64_t seq = 0;  // order of adding, across both lists
  };
  using Ring = std::deque<Entry>;
  // One queued file operation: append `line`, or, with `content`, replace
  // the file by it (falling back to appending `line`).
  struct Pending {
    std::uint64_t seq = 0;
    std::string line;
    std::optional<std::string> content;
  };

  Log(int maxSize, std::string path);
  Ring& ringOf(const audit::Record& rec) VK_REQUIRES(mu_) {
    return rings_[RetentionOf(rec.Action) == Retention::Traffic ? 0 : 1];
  }
  // Appends e to its list, numbering it and trimming the list to maxSize_.
  void keep(Entry e) VK_REQUIRES(mu_);
  // Calls f on the last n entries of each list (all with n < 1), in the
  // order they were added.
  template <class F>
  void forEachNewest(int n, F&& f) const VK_REQUIRES(mu_);
  void waitWritten(std::uint64_t seq) VK_EXCLUDES(writeMu_);
  void write(std::vector<Pending>& group) noexcept;

  mutable core::Mutex mu_ VK_ACQUIRED_BEFORE(writeMu_);
  Ring rings_[2] VK_GUARDED_BY(mu_);            // traffic, lasting
  std::uint64_t added_ VK_GUARDED_BY(mu_) = 0;  // seq of the last entry kept
  const int maxSize_;
  const std::string path_;
  std::int64_t sinceCompact_ VK_GUARDED_BY(mu_) = 0;
  std::function<void(const audit::Record&)> observer_;

  // The file queue.
  core::Mutex writeMu_;
  core::CondVar writtenCv_;
  std::vector<Pending> queue_ VK_GUARDED_BY(writeMu_);
  std::uint64_t queuedSeq_ VK_GUARDED_BY(writeMu_) = 0;   // seq of the last queued operation
  std::uint64_t writtenSeq_ VK_GUARDED_BY(writeMu_) = 0;  // every operation up to this seq is done
  bool writing_ VK_GUARDED_BY(writeMu_) = false;          // a writer is working on a group
};

}  // namespace veskarine::audit
