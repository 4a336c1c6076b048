// The audit file: JSON Lines, one record object per line, oldest first.
//
// Internal to the package (the Log and its tests use it).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/record.hpp"
#include "internal/core/error.hpp"

namespace veskarine::audit {

// Longest line the reader accepts, line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Records from file content. Empty (or all-white-space) content is an
// empty list. Lines that do not decode as a record are skipped; a line
// longer than kMaxLineBytes fails the whole parse. Content that starts
// with "[" is the older form, one JSON array of records; JSON Lines
// appended after such an array (as happens until the first rewrite
// after loading one) are read as well.
core::Result<std::vector<Record>> parseRecords(std::string_view content);

// The whole list as file content: each record's object and a line feed.
core::Result<std::string> marshalJSONLines(std::span<const Record> records);

// One record's object and a line feed.
core::Result<std::string> encodeLine(const Record& rec);

// Appends each line (line feed included) with one write per line and, if
// anything was written, one flush to disk. The file is created with mode
// 0600 if missing; its parent directory is not. If the file ends in a
// torn line (an append cut off by a crash), a line feed is written first,
// so the torn line does not swallow the next record. Failures are ignored:
// the lines not written are simply not in the file.
void appendLines(const std::string& path, std::span<const std::string_view> lines);

// appendLines for one record.
void appendJSONLine(const std::string& path, const Record& rec);

}  // namespace veskarine::audit
