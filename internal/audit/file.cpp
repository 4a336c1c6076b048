/*
 * Converts between records and the text of the audit file, and appends to that file. parseRecords
 * sends content that starts with a bracket through parseArray first and whatever is left through
 * parseLines. encodeLine alone decides how a record looks as a line, so marshalJSONLines and
 * appendJSONLine give the same bytes. Exceptions from decoding or encoding are turned into error
 * results.
 */
#include "internal/audit/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"

namespace veskarine::audit {

namespace json = core::json;

namespace {

// Lines that do not decode are skipped; only an overlong line is an error.
core::Result<void> parseLines(std::string_view content, std::vector<Record>& out) {
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // When the last line has no line feed, end is npos: the line is all that remains, and the
    // emptied content ends the loop.
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    // Checked before the carriage return and outer spaces are removed, so they count: 1048576
    // bytes pass, 1048577 fail.
    if (line.size() > kMaxLineBytes) return core::errorf("line longer than {} bytes", kMaxLineBytes);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trimSpace(line);
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value) continue;
    auto rec = Record::fromJSON(*value);
    if (!rec) continue;
    out.push_back(std::move(*rec));
  }
  return core::ok();
}

core::Result<void> parseArray(const json::Value& v, std::vector<Record>& out) {
  if (!v.is_array()) {
    return core::errorf("json: cannot unmarshal {} into []audit.Record", json::kindName(v));
  }
  for (const json::Value& item : v.get_array()) {
    auto rec = Record::fromJSON(item);
    // Stricter than parseLines: one bad element fails the whole array, and parseRecords then drops
    // the records already gathered.
    if (!rec) return rec.error();
    out.push_back(std::move(*rec));
  }
  return core::ok();
}

// Whether the file is non-empty and its last byte is not a line feed.
bool endsInTornLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

core::Result<std::vector<Record>> parseRecords(std::string_view content) {
  content = core::trimSpace(content);
  std::vector<Record> records;
  try {
    if (content.empty()) return records;
    if (content.front() == '[') {
      std::size_t consumed = 0;
      auto value = json::parseFirst(content, &consumed);
      if (!value) return value.error();
      if (auto r = parseArray(*value, records); !r) return r.error();
      // The rest is read as lines: after "[...]" a line feed and an object may remain, and the
      // empty first line is skipped.
      content.remove_prefix(consumed);
    }
    if (auto r = parseLines(content, records); !r) return r.error();
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
  return records;
}

core::Result<std::string> encodeLine(const Record& rec) {
  try {
    std::string line = json::encode(rec.toJSON());
    line += '\n';
    return line;
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
}

core::Result<std::string> marshalJSONLines(std::span<const Record> records) {
  std::string out;
  for (const Record& rec : records) {
    auto line = encodeLine(rec);
    if (!line) return line.error();
    out += *line;
  }
  return out;
}

void appendLines(const std::string& path, std::span<const std::string_view> lines) {
  // Returning before the open means that an empty group, as Log::write has after a rewrite, does
  // not create or touch the file.
  if (lines.empty()) return;
  // Read access only for the torn-line check.
  const core::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  bool wrote = false;
  if (!endsInTornLine(fd.get()) || core::writeAll(fd.get(), "\n") == 0) {
    for (std::string_view line : lines) {
      // A line that cannot be written whole leaves the file as it is;
      // writing on would glue the next line to a torn one.
      if (core::writeAll(fd.get(), line) != 0) break;
      wrote = true;
    }
  }
  // Also reached when a later line failed, so the whole lines before it are still flushed.
  if (wrote) ::fdatasync(fd.get());
}

void appendJSONLine(const std::string& path, const Record& rec) {
  auto line = encodeLine(rec);
  if (!line) return;
  std::string_view view = *line;
  appendLines(path, {&view, 1});
}

}  // namespace veskarine::audit
