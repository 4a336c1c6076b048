// Framed lines and the small texts the screens are made of.
//
// Widths are counted in bytes of the text as written, without its colour
// sequences: the terminals we draw on are mostly ASCII, and cutting by
// bytes keeps a framed line's length bounded whatever a caller passes in.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "internal/console/console.hpp"

namespace veskarine::console {

namespace {

constexpr char kEsc = '\033';
// Visible columns between "| " and " |".
constexpr std::ptrdiff_t kFramedWidth = 82;
// Bytes of an over-long text kept before the "...".
constexpr std::size_t kCutWidth = 78;

std::ptrdiff_t visibleWidth(std::string_view text) {
  return static_cast<std::ptrdiff_t>(stripANSI(text).size());
}

}  // namespace

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = text.find('m', i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

void consoleLine(Writer& out, std::string_view text) {
  std::string shown(text);
  std::ptrdiff_t pad = kFramedWidth - visibleWidth(shown);
  if (pad < 0) {
    shown = std::string(text.substr(0, kCutWidth)) + "...";
    pad = std::max<std::ptrdiff_t>(kFramedWidth - visibleWidth(shown), 0);
  }
  std::string line;
  line.reserve(shown.size() + static_cast<std::size_t>(pad) + 5);
  line += "| ";
  line += shown;
  line.append(static_cast<std::size_t>(pad), ' ');
  line += " |\n";
  out.write(line);
}

std::string formatDuration(core::Duration d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t ns = d.count();
  bool negative = ns < 0;
  // Magnitude in unsigned arithmetic, so the most negative value has one.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::uint64_t secs = mag / kSecond;
  if (mag % kSecond >= kSecond / 2) ++secs;  // halves away from zero
  if (secs == 0) return "0s";
  std::uint64_t h = secs / 3600;
  std::uint64_t m = secs / 60 % 60;
  std::uint64_t s = secs % 60;
  char text[64];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%s%" PRIu64 "h%" PRIu64 "m%" PRIu64 "s", negative ? "-" : "", h, m, s);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%s%" PRIu64 "m%" PRIu64 "s", negative ? "-" : "", m, s);
  } else {
    std::snprintf(text, sizeof text, "%s%" PRIu64 "s", negative ? "-" : "", s);
  }
  return text;
}

}  // namespace veskarine::console
