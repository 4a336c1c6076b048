/*
 * Weighs a request's conditional headers against one optional modification time and reduces them
 * to a verdict; nothing is written to the response here. Tag lists are consumed from the front,
 * each scan handing back the unread rest, while dates become a three-way result in which None lets
 * the request pass. An absent header and an empty one look the same to these checks.
 */
#include "internal/httpfiles/conditional.hpp"

#include <utility>

#include "internal/httpfiles/date.hpp"
#include "internal/httpfiles/syntax.hpp"

namespace veskarine::httpfiles {

namespace {

enum class Cond { None, True, False };

// A date condition: None when absent, unparsable or the file has no time;
// otherwise whether the file (to the second) is no newer than the date.
Cond notNewerThan(std::string_view header, std::optional<std::time_t> mtime) {
  if (header.empty() || !mtime) return Cond::None;
  auto t = ParseDate(header);
  if (!t) return Cond::None;
  return *mtime <= *t ? Cond::True : Cond::False;
}

}  // namespace

// The tag keeps its quotes and any W/ prefix, so even a tag with no text has two characters and
// cannot be mistaken for the empty failure result.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool listMatchesNoETag(std::string_view list) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

Precondition CheckPreconditions(const core::http::Request& r, std::optional<std::time_t> mtime) {
  const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  Cond match = Cond::None;
  if (std::string_view im = r.header("If-Match"); !im.empty()) {
    match = listMatchesNoETag(im) ? Cond::True : Cond::False;
  } else {
    match = notNewerThan(r.header("If-Unmodified-Since"), mtime);
  }
  if (match == Cond::False) return Precondition::Failed;
  if (std::string_view inm = r.header("If-None-Match"); !inm.empty()) {
    // Returns even without a match, so If-Modified-Since is not consulted once If-None-Match is
    // present.
    if (!listMatchesNoETag(inm)) return Precondition::Proceed;
    return getOrHead ? Precondition::NotModified : Precondition::Failed;
  }
  if (getOrHead && notNewerThan(r.header("If-Modified-Since"), mtime) == Cond::True) return Precondition::NotModified;
  return Precondition::Proceed;
}

bool RangeApplies(const core::http::Request& r, std::optional<std::time_t> mtime) {
  const std::string_view ir = r.header("If-Range");
  if (ir.empty() || (r.method() != "GET" && r.method() != "HEAD")) return true;
  if (!scanETag(ir).first.empty() || !mtime) return false;
  auto t = ParseDate(ir);
  // Equality, not the no-newer test used above: a file older than the date is also a different
  // version, and its bytes must not be joined to a client's partial copy.
  return t && *t == *mtime;
}

}  // namespace veskarine::httpfiles
