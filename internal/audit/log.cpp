// The design (single writer, group commit) is described in log.hpp.
#include "internal/audit/log.hpp"

#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/audit/file.hpp"
#include "internal/fsutil/atomic.hpp"

namespace veskarine::audit {

namespace {

constexpr int kDefaultMaxSize = 200;
constexpr std::int64_t kCompactEvery = 64;


}  // namespace

Log::Log(int maxSize, std::string path)
    : maxSize_(maxSize < 1 ? kDefaultMaxSize : maxSize), path_(std::move(path)) {}

Log::~Log() = default;

std::unique_ptr<Log> NewLog(int maxSize) { return std::unique_ptr<Log>(new Log(maxSize, "")); }

Loaded LoadPersistent(int maxSize, const std::string& path) {
  std::unique_ptr<Log> log(new Log(maxSize, path));
  // Rewrites that a crash cut short; the log is not writing yet.
  const std::filesystem::path file(path);
  if (file.has_filename()) {
    fsutil::RemoveTemporaries(file.has_parent_path() ? file.parent_path().string() : ".", file.filename().string());
  }
  auto content = core::readFile(path);
  if (!content) {
    if (core::errnoOf(content.error()) == ENOENT) return {std::move(log), std::nullopt};
    return {std::move(log), core::wrapf(content.error(), "read {}", path)};
  }
  auto records = parseRecords(*content);
  if (!records) return {std::move(log), core::wrapf(records.error(), "parse {}", path)};
  std::size_t keep = std::min(records->size(), static_cast<std::size_t>(log->maxSize_));
  for (auto it = records->end() - static_cast<std::ptrdiff_t>(keep); it != records->end(); ++it) {
    Log::Entry e{std::move(*it), {}};
    if (auto line = encodeLine(e.rec)) e.line = std::move(*line);
    log->ring_.push_back(std::move(e));
  }
  return {std::move(log), std::nullopt};
}

void Log::Record(audit::Record rec) {
  rec.Actor = Sanitize(rec.Actor);
  rec.Action = Sanitize(rec.Action);
  rec.Detail = Sanitize(rec.Detail);
  if (rec.Time.isZero()) rec.Time = core::Time::now();

  Entry entry{std::move(rec), {}};
  if (!path_.empty()) {
    // Encoded before taking the lock; a record that cannot be encoded is
    // kept in memory only.
    if (auto line = encodeLine(entry.rec)) entry.line = std::move(*line);
  }
  Pending op{.line = entry.line};
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    ring_.push_back(std::move(entry));
    while (ring_.size() > static_cast<std::size_t>(maxSize_)) ring_.pop_front();
    ++sinceCompact_;
    if (path_.empty()) return;
    if (sinceCompact_ >= kCompactEvery) {
      // The whole list as marshalJSONLines would write it, from the lines
      // already encoded.
      std::size_t size = 0;
      for (const Entry& e : ring_) size += e.line.size();
      op.content.emplace();
      op.content->reserve(size);
      for (const Entry& e : ring_) *op.content += e.line;
      sinceCompact_ = 0;
    }
    std::lock_guard queueLock(writeMu_);
    op.seq = seq = ++queuedSeq_;
    queue_.push_back(std::move(op));
  }
  waitWritten(seq);
}

// Returns once the operation numbered seq has been carried out, by this
// thread as the writer or by another.
void Log::waitWritten(std::uint64_t seq) {
  std::unique_lock lock(writeMu_);
  while (writtenSeq_ < seq) {
    if (writing_) {
      writtenCv_.wait(lock);
      continue;
    }
    // No writer is active, so operation seq is still queued.
    writing_ = true;
    std::vector<Pending> group;
    group.swap(queue_);
    std::uint64_t last = group.back().seq;
    lock.unlock();
    write(group);
    group.clear();
    lock.lock();
    writtenSeq_ = last;
    writing_ = false;
    writtenCv_.notify_all();
  }
}

void Log::write(std::vector<Pending>& group) noexcept {
  try {
    // Lines queued before a successful rewrite are part of its content,
    // which replaces the file anyway, so they are dropped.
    std::vector<std::string_view> lines;
    for (const Pending& op : group) {
      if (op.content && fsutil::WriteAtomic(path_, *op.content, 0600).ok()) {
        lines.clear();
        continue;
      }
      if (!op.line.empty()) lines.push_back(op.line);
    }
    appendLines(path_, lines);
  } catch (...) {
    // Out of memory while writing: the records stay in memory, and the
    // next rewrite puts them back into the file.
  }
}

std::vector<audit::Record> Log::Recent(int n) const {
  std::lock_guard lock(mu_);
  std::size_t count = ring_.size();
  if (n >= 1 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  std::vector<audit::Record> out;
  out.reserve(count);
  for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(count); it != ring_.end(); ++it) {
    out.push_back(it->rec);
  }
  return out;
}

}  // namespace veskarine::audit
