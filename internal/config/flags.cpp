#include "internal/config/flags.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "internal/core/text.hpp"

namespace veskarine::config {
namespace {

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Go's rule for digit separators: each "_" sits between digits (a base
// prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "0x_1f" passes; "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumError { None, Syntax, Range };

// An unsigned number with base detection, at most maxVal.
NumError parseUintBase0(std::string_view s, std::uint64_t maxVal, std::uint64_t& out) {
  if (s.empty()) return NumError::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal, so "010" is 8 and "08" is a syntax error. "0" leaves no
      // digits and gives 0; "0x" also lands here and fails on the 'x'.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; in base 16 it is 2^60. Testing n
  // against it before multiplying avoids a silent wrap.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    if (n >= cutoff) return NumError::Range;
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n || next > maxVal) return NumError::Range;
    n = next;
  }
  // The digit loop only skips underscores, so their positions are checked here on the text with
  // its base prefix. out is written only on success.
  if (underscores && !underscoreOK(s0)) return NumError::Syntax;
  out = n;
  return NumError::None;
}

}  // namespace

bool parseIntFlag(std::string_view text, int& out, std::string& reason) {
  constexpr unsigned kBits = std::numeric_limits<unsigned>::digits;  // the width of int
  NumError err = NumError::Syntax;
  std::uint64_t un = 0;
  bool neg = false;
  if (!text.empty()) {
    std::string_view s = text;
    if (s[0] == '+') {
      s.remove_prefix(1);
    } else if (s[0] == '-') {
      neg = true;
      s.remove_prefix(1);
    }
    err = parseUintBase0(s, (std::uint64_t{1} << kBits) - 1, un);
  }
  const std::uint64_t cutoff = std::uint64_t{1} << (kBits - 1);
  if (err == NumError::None && ((!neg && un >= cutoff) || (neg && un > cutoff))) err = NumError::Range;
  switch (err) {
    case NumError::Syntax: reason = "parse error"; return false;
    case NumError::Range: reason = "value out of range"; return false;
    case NumError::None: break;
  }
  out = neg ? static_cast<int>(-static_cast<std::int64_t>(un)) : static_cast<int>(un);
  return true;
}

bool parseBoolFlag(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

void FlagSet::add(Kind kind, void* target, std::string name, std::string defValue, std::string usage, Shown shown) {
  if (!flags_.contains(name)) order_.push_back(name);
  flags_.insert_or_assign(std::move(name), Flag{kind, std::move(usage), std::move(defValue), target, std::move(shown)});
}

void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage,
                        Shown shown) {
  *target = defaultValue;
  add(Kind::String, target, std::move(name), std::move(defaultValue), std::move(usage), std::move(shown));
}

void FlagSet::intVar(int* target, std::string name, int defaultValue, std::string usage, Shown shown) {
  *target = defaultValue;
  add(Kind::Int, target, std::move(name), std::to_string(defaultValue), std::move(usage), std::move(shown));
}

void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string usage, Shown shown) {
  *target = defaultValue;
  add(Kind::Bool, target, std::move(name), defaultValue ? "true" : "false", std::move(usage), std::move(shown));
}

void FlagSet::describe(std::string head, std::string tail) {
  head_ = std::move(head);
  tail_ = std::move(tail);
}

void FlagSet::version(std::string line) {
  version_ = std::move(line);
}

bool FlagSet::set(const Flag& flag, std::string_view value, std::string& reason) {
  switch (flag.kind) {
    case Kind::String: *static_cast<std::string*>(flag.target) = std::string(value); return true;
    case Kind::Int: return parseIntFlag(value, *static_cast<int*>(flag.target), reason);
    case Kind::Bool:
      if (parseBoolFlag(value, *static_cast<bool*>(flag.target))) return true;
      reason = "parse error";
      return false;
  }
  return false;
}

FlagSet::Outcome FlagSet::fail(const std::string& message) const {
  return Outcome{true, 2, fmt::format("{}\nsee '{} -h'\n", message, program_), false};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag ("-" alone included) ends the flags
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome{true, 0, usage(), true};
      if (name == "version" && !version_.empty()) return Outcome{true, 0, version_ + "\n", true};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const Flag& flag = it->second;
    std::string reason;
    if (flag.kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (!set(flag, value, reason)) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", core::quote(value), name, reason));
      }
      continue;
    }
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (!set(flag, value, reason)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", core::quote(value), name, reason));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome{};
}

namespace {

// The column the descriptions start at, and the width they wrap to.
constexpr std::size_t kDescColumn = 25;
constexpr std::size_t kWidth = 79;

// One entry of the listing: the flag's spelling, then its description
// from kDescColumn on (on the next line when the spelling is too wide),
// wrapped at blanks to kWidth; `note` (the default) is never split unless
// it is wider than a line on its own, and then only at ", ".
std::string entry(const std::string& spelling, std::string_view desc, std::string_view note = {}) {
  std::vector<std::string_view> units = core::split(desc, " ");
  if (!note.empty()) {
    if (note.size() <= kWidth - kDescColumn) {
      units.push_back(note);
    } else {
      const std::size_t comma = note.find(", ");
      units.push_back(note.substr(0, comma == std::string_view::npos ? note.size() : comma + 1));
      if (comma != std::string_view::npos) units.push_back(note.substr(comma + 2));
    }
  }
  std::string out = "  " + spelling;
  std::size_t col = out.size();
  if (col + 2 > kDescColumn) {
    out += "\n";
    col = 0;
  }
  out.append(kDescColumn - col, ' ');
  col = kDescColumn;
  bool lineStart = true;
  for (std::string_view unit : units) {
    if (!lineStart && col + 1 + unit.size() > kWidth) {
      out += "\n";
      out.append(kDescColumn, ' ');
      col = kDescColumn;
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++col;
    }
    out += unit;
    col += unit.size();
    lineStart = false;
  }
  return out + "\n";
}

}  // namespace

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage: {} [flags]\n", program_);
  out += head_;
  out += "Options:\n";
  for (const std::string& name : order_) {
    const Flag& flag = flags_.find(name)->second;
    std::string spelling = "-" + name;
    std::string value = flag.shown.value;
    if (value.empty()) value = flag.kind == Kind::String ? "string" : flag.kind == Kind::Int ? "int" : "";
    if (!value.empty()) spelling += " " + value;
    std::string note = "(default " + (flag.kind == Kind::String ? core::quote(flag.defValue) : flag.defValue);
    if (!flag.shown.env.empty()) note += ", env " + flag.shown.env;
    note += ")";
    out += entry(spelling, flag.usage, note);
  }
  out += entry("-h, -help", "show this help and exit");
  if (!version_.empty()) out += entry("-version", "print the version and the build's commit and exit");
  out += tail_;
  return out;
}

}  // namespace veskarine::config
