// The design (single writer, group commit) is described in log.hpp.
#include "internal/audit/log.hpp"

#include "internal/core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/audit/file.hpp"
#include "internal/fsutil/atomic.hpp"

namespace veskarine::audit {

namespace {

constexpr int kDefaultMaxSize = 200;
constexpr std::int64_t kCompactEvery = 64;
constexpr std::string_view kCut = "...";

// Cuts text, a field of rec, to its longest start (on a character
// boundary, followed by kCut) with which rec's line fits
// kMaxRecordLineBytes, and sets line to that line. The text's bytes take
// one to six bytes each in the line, so the length is found by bisection,
// starting from at most kMaxRecordLineBytes bytes of text.
void cutToFit(audit::Record& rec, std::string& text, std::optional<std::string>& line) {
  const std::string full = std::exchange(text, {});
  auto attempt = [&](std::size_t n) {
    while (n > 0 && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
    text.assign(full, 0, n);
    text += kCut;
    auto encoded = encodeLine(rec);
    const bool fits = encoded && encoded->size() <= kMaxRecordLineBytes;
    line = encoded ? std::optional<std::string>(std::move(*encoded)) : std::nullopt;
    return fits;
  };
  std::size_t lo = 0, hi = std::min(full.size() - 1, kMaxRecordLineBytes);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (attempt(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  attempt(lo);
}

// rec's line, with its Detail and then its Actor cut as far as needed for
// the line to fit kMaxRecordLineBytes; nothing when the record cannot be
// encoded.
std::optional<std::string> fittedLine(audit::Record& rec) {
  // No more of a text fits than the line's length: what lies beyond is
  // dropped before anything is encoded (and the cut below marks it).
  for (std::string* text : {&rec.Detail, &rec.Actor}) {
    std::size_t n = text->size();
    if (n <= kMaxRecordLineBytes) continue;
    for (n = kMaxRecordLineBytes; n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80;) --n;
    text->resize(n);
  }
  std::optional<std::string> line;
  if (auto encoded = encodeLine(rec)) line = std::move(*encoded);
  for (std::string* text : {&rec.Detail, &rec.Actor}) {
    if (!line || line->size() <= kMaxRecordLineBytes) break;
    if (text->size() > kCut.size()) cutToFit(rec, *text, line);
  }
  return line;
}

}  // namespace

Log::Log(int maxSize, std::string path) : maxSize_(maxSize < 1 ? kDefaultMaxSize : maxSize), path_(std::move(path)) {}

Log::~Log() = default;

std::unique_ptr<Log> NewLog(int maxSize) {
  return std::unique_ptr<Log>(new Log(maxSize, ""));
}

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
  // Every record goes through its list, which keeps the newest maxSize_.
  // Nobody else has the log yet; the lock is for the analysis.
  core::MutexLock lock(log->mu_);
  for (audit::Record& rec : *records) log->keep(Log::Entry{std::move(rec), {}});
  for (Log::Ring& ring : log->rings_) {
    for (Log::Entry& e : ring) {
      if (auto line = encodeLine(e.rec)) e.line = std::move(*line);
    }
  }
  return {std::move(log), std::nullopt};
}

void Log::Record(audit::Record rec) {
  rec.Actor = Sanitize(rec.Actor);
  rec.Action = Sanitize(rec.Action);
  rec.Detail = Sanitize(rec.Detail);
  if (rec.Time.isZero()) rec.Time = core::Time::now();

  // Encoded before taking the lock, also for a memory-only log, whose
  // records are cut to the same size; a record that cannot be encoded is
  // kept in memory only.
  Entry entry{std::move(rec), {}};
  auto line = fittedLine(entry.rec);
  if (observer_) observer_(entry.rec);
  if (line && !path_.empty()) entry.line = std::move(*line);
  Pending op{.line = entry.line};
  std::uint64_t seq = 0;
  {
    core::MutexLock lock(mu_);
    keep(std::move(entry));
    ++sinceCompact_;
    if (path_.empty()) return;
    if (sinceCompact_ >= kCompactEvery) {
      // Both lists merged, as marshalJSONLines would write them, from the
      // lines already encoded.
      std::size_t size = 0;
      forEachNewest(0, [&](const Entry& e) { size += e.line.size(); });
      op.content.emplace();
      op.content->reserve(size);
      forEachNewest(0, [&](const Entry& e) { *op.content += e.line; });
      sinceCompact_ = 0;
    }
    core::MutexLock queueLock(writeMu_);
    op.seq = seq = ++queuedSeq_;
    queue_.push_back(std::move(op));
  }
  waitWritten(seq);
}

void Log::Flush() {
  std::uint64_t seq = 0;
  {
    core::MutexLock lock(writeMu_);
    seq = queuedSeq_;
  }
  waitWritten(seq);
}

// Returns once the operation numbered seq has been carried out, by this
// thread as the writer or by another.
void Log::waitWritten(std::uint64_t seq) {
  core::MutexLock lock(writeMu_);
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
    writtenCv_.notifyAll();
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

void Log::keep(Entry e) {
  e.seq = ++added_;
  Ring& ring = ringOf(e.rec);
  ring.push_back(std::move(e));
  while (ring.size() > static_cast<std::size_t>(maxSize_)) ring.pop_front();
}

template <class F>
void Log::forEachNewest(int n, F&& f) const VK_REQUIRES(mu_) {
  auto newest = [n](const Ring& ring) {
    std::size_t count = ring.size();
    if (n >= 1 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
    return ring.end() - static_cast<std::ptrdiff_t>(count);
  };
  auto a = newest(rings_[0]), b = newest(rings_[1]);
  const auto aEnd = rings_[0].end(), bEnd = rings_[1].end();
  while (a != aEnd || b != bEnd) {
    if (b == bEnd || (a != aEnd && a->seq < b->seq)) {
      f(*a++);
    } else {
      f(*b++);
    }
  }
}

std::vector<audit::Record> Log::Recent(int n) const {
  core::MutexLock lock(mu_);
  std::vector<audit::Record> out;
  forEachNewest(n, [&](const Entry& e) { out.push_back(e.rec); });
  return out;
}

}  // namespace veskarine::audit
