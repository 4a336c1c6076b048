// The audit log: a bounded list of what happened on the node, newest last,
// kept in memory for the activity and event views and mirrored to a JSON
// Lines file so that it survives restarts.
//
// Memory. Record() appends under mu_, trims the list to maxSize_ and counts
// the records since the file was last rewritten; Recent() copies under
// mu_. Neither ever waits on the disk while holding mu_.
//
// File. Each record adds one line to the file, except every 64th since
// start-up, for which the file is instead replaced whole (an atomic write)
// by the list in memory. So between two rewrites the file holds at most the
// maximum plus 63 records, and a crash leaves at most one torn last line,
// which loading skips. Every write failure is ignored: the record stays in
// memory and the next rewrite puts the whole list back.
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

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/record.hpp"
#include "internal/audit/sanitize.hpp"
#include "internal/core/error.hpp"

namespace veskarine::audit {

class Log;

// A memory-only log keeping at most maxSize records (200 if maxSize < 1).
std::unique_ptr<Log> NewLog(int maxSize);

struct Loaded {
  // Always set and usable; empty when err is set.
  std::unique_ptr<Log> log;
  // "read <path>: <cause>" or "parse <path>: <cause>"; a missing file is
  // not an error.
  std::optional<core::Error> err;
};
// A log bound to the file at path, holding the newest maxSize records of
// it. After an error the log is empty but still bound to path: new records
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
  // becomes the current UTC time. Never fails towards the caller; with a
  // file, returns once the record is flushed to disk or its write failed.
  void Record(audit::Record rec);
  // Copies of the newest n records, oldest first; n below 1 or above the
  // number held means all.
  std::vector<audit::Record> Recent(int n) const;

 private:
  friend std::unique_ptr<Log> NewLog(int maxSize);
  friend Loaded LoadPersistent(int maxSize, const std::string& path);

  // A record and, for a file-backed log, its line in the file (encoded
  // once, outside the lock, so a rewrite only joins lines).
  struct Entry {
    audit::Record rec;
    std::string line;
  };
  // One queued file operation: append `line`, or, with `content`, replace
  // the file by it (falling back to appending `line`).
  struct Pending {
    std::uint64_t seq = 0;
    std::string line;
    std::optional<std::string> content;
  };

  Log(int maxSize, std::string path);
  void waitWritten(std::uint64_t seq);
  void write(std::vector<Pending>& group) noexcept;

  mutable std::mutex mu_;
  std::deque<Entry> ring_;
  const int maxSize_;
  const std::string path_;
  std::int64_t sinceCompact_ = 0;

  // The file queue. Lock order: mu_, then writeMu_.
  std::mutex writeMu_;
  std::condition_variable writtenCv_;
  std::vector<Pending> queue_;
  std::uint64_t queuedSeq_ = 0;   // seq of the last queued operation
  std::uint64_t writtenSeq_ = 0;  // every operation up to this seq is done
  bool writing_ = false;          // a writer is working on a group
};

}  // namespace veskarine::audit
