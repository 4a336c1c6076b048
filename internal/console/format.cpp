// Framed lines and the small texts the screens are made of.
//
// Every line of a screen fits a standard 80-column terminal, so none wraps.
// Widths are counted as the terminal shows the text: colour sequences take
// no room, a code point takes the columns its UTF-8 character takes on
// screen (two for the wide East Asian ones, none for combining marks), so a
// cut never splits a character or a colour sequence.
#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "internal/console/console.hpp"
#include "internal/core/text.hpp"

namespace veskarine::console {

namespace {

constexpr char kEsc = '\033';
constexpr std::string_view kColourOff = "\033[0m";
constexpr std::string_view kEllipsis = "...";

// The length of the colour sequence at the front of text (ESC "[" up to
// and including the next "m", or the rest of the text when no "m"
// follows), or 0 when text does not start with one.
std::size_t escapeLength(std::string_view text) {
  if (text.size() < 2 || text[0] != kEsc || text[1] != '[') return 0;
  const std::size_t end = text.find('m', 2);
  return end == std::string_view::npos ? text.size() : end + 1;
}

// Columns a code point takes on a UTF-8 terminal. Characters the C
// library calls unprintable (controls; none reach a screen through the
// sanitizer) count as one, so a width is never under-counted.
std::size_t runeWidth(char32_t c) {
  if (c < 0x80) return 1;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return 1;
  const locale_t previous = ::uselocale(utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(previous);
  return w < 0 ? 1 : static_cast<std::size_t>(w);
}

// Walks text piece by piece: each colour sequence (width 0) and each code
// point with its width. visit returns false to stop.
template <typename Visit>
void walk(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t esc = escapeLength(text.substr(at)); esc > 0) {
      if (!visit(text.substr(at, esc), std::size_t{0}, true)) return;
      at += esc;
      continue;
    }
    std::size_t size = 0;
    const char32_t c = core::decodeRune(text.substr(at), &size);
    if (!visit(text.substr(at, size), runeWidth(c), false)) return;
    at += size;
  }
}

}  // namespace

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(text, [&](std::string_view piece, std::size_t, bool escape) {
    if (!escape) out += piece;
    return true;
  });
  return out;
}

std::size_t visibleWidth(std::string_view text) {
  std::size_t width = 0;
  walk(text, [&](std::string_view, std::size_t w, bool) {
    width += w;
    return true;
  });
  return width;
}

std::string cutToWidth(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t used = 0;
  bool coloured = false;  // a colour is on at the cut
  walk(text, [&](std::string_view piece, std::size_t w, bool escape) {
    if (!escape && used + w > width) return false;
    if (escape) coloured = piece != kColourOff;
    out += piece;
    used += w;
    return true;
  });
  if (coloured && visibleWidth(out) < visibleWidth(text)) out += kColourOff;
  return out;
}

std::string fitToWidth(std::string_view text, std::size_t width) {
  std::string out = visibleWidth(text) > width ? cutToWidth(text, width) : std::string(text);
  out.append(width - visibleWidth(out), ' ');
  return out;
}

std::vector<std::string> wrapToWidth(std::string_view text, std::size_t width, std::size_t maxLines) {
  std::vector<std::string> lines;
  while (lines.size() + 1 < maxLines && visibleWidth(text) > width) {
    // The head ends at the last blank before which it still fits; without
    // one it is cut at width.
    std::size_t used = 0, fits = 0, blank = 0;
    walk(text, [&](std::string_view piece, std::size_t w, bool escape) {
      if (!escape && piece == " " && fits > 0) blank = fits;
      if (!escape && used + w > width) return false;
      used += w;
      fits += piece.size();
      return true;
    });
    if (fits == 0) break;  // not even one character fits
    std::string head = blank > 0 ? std::string(text.substr(0, blank)) : cutToWidth(text, width);
    text.remove_prefix(blank > 0 ? blank : fits);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    lines.push_back(std::move(head));
  }
  lines.emplace_back(text);
  return lines;
}

void consoleLine(Writer& out, std::string_view text) {
  std::string shown(text);
  if (visibleWidth(shown) > kFramedWidth)
    shown = cutToWidth(text, kFramedWidth - kEllipsis.size()) + std::string(kEllipsis);
  std::string line;
  line.reserve(shown.size() + kFramedWidth + 5);
  line += "| ";
  line += shown;
  line.append(kFramedWidth - visibleWidth(shown), ' ');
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
