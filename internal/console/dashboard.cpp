// The dashboard screen: banner, node facts, minions, activity.
//
// The screen is redrawn whole every time (clear and home first), so the
// lines below are the complete picture, top to bottom. Texts that come from
// outside the agent (names, labels, reasons) are sanitized before they are
// shown, so nothing a peer sends can move the cursor or recolour the
// screen; texts the agent makes itself are shown as they are.
#include <locale.h>
#include <wctype.h>

#include <string>

#include <fmt/format.h>

#include "internal/audit/sanitize.hpp"
#include "internal/console/console.hpp"
#include "internal/core/text.hpp"

namespace veskarine::console {

namespace {

constexpr std::size_t kMaxMinionRows = 6;
constexpr std::size_t kActivityLines = 8;
constexpr std::string_view kWaitingLine = "--:--:--  Waiting for actions from Kelvarion DM...";

constexpr std::string_view kPlainRule =
    "\033[96m+------------------------------------------------------------------------------+\033[0m\n";

// Upper case of every code point (simple case mapping; invalid bytes become
// U+FFFD), so that names in any script show upper-cased, not only ASCII.
std::string upper(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return core::toUpper(s);
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return core::toUpper(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t size = 0;
    char32_t c = core::decodeRune(s, &size);
    s.remove_prefix(size);
    core::appendRune(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8)));
  }
  return out;
}

// s left-justified in width columns, one column per code point; longer
// values are kept whole and widen the line.
std::string padRight(std::string_view s, std::size_t width) {
  std::size_t runes = 0;
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// A minion column: exactly width bytes, cut or padded with blanks.
std::string fit(std::string_view s, std::size_t width) {
  if (s.size() >= width) return std::string(s.substr(0, width));
  std::string out(s);
  out.append(width - s.size(), ' ');
  return out;
}

void drawBanner(Writer& out, const State& state) {
  out.write("\033[2J\033[H\033[96m+------------------------------------------------------------------------------+\n");
  out.write("|                         K E L V A R I O N   D M                              |\n");
  out.write(fmt::format("|                    VESKARINE {} v{}                     |\n", padRight(upper(state.Mode), 9),
                        padRight(state.Version, 12)));
  out.write("+------------------------------------------------------------------------------+\033[0m\n");
}

void drawControllerRow(Writer& out, const State& state, core::Time now) {
  if (state.Paired) {
    consoleLine(out, "Controller    " + audit::Sanitize(state.ControllerLabel));
  } else if (!state.PairingCode.empty() && now < state.PairingExpires) {
    consoleLine(out, fmt::format("Pairing code  {}  (expires in {})", state.PairingCode,
                                 formatDuration(state.PairingExpires - now)));
  } else {
    consoleLine(out, "Controller    not paired -- initiate pairing from Kelvarion DM");
  }
}

// Shown while wrong pairing codes hold pairing back: for everyone (the
// node-wide budget is spent), or else for the source addresses that spent
// their own, with the time left until the last of them is free.
void drawPairingHold(Writer& out, const State& state, core::Time now) {
  if (now < state.PairingHeldUntil) {
    consoleLine(out, "Pairing       \033[93mHELD BACK\033[0m  too many incorrect codes; none checked for " +
                         formatDuration(state.PairingHeldUntil - now));
    return;
  }
  std::size_t held = 0;
  core::Time last;
  for (const core::Time& until : state.PairingSourcesHeldUntil) {
    if (now >= until) continue;
    ++held;
    if (last < until) last = until;
  }
  if (held == 0) return;
  consoleLine(out, fmt::format("Pairing       \033[93mHELD BACK\033[0m  for {} {} after incorrect codes, {} left", held,
                               held == 1 ? "address" : "addresses", formatDuration(last - now)));
}

void drawNode(Writer& out, const State& state, core::Time now, const std::string& ip) {
  out.write("\033[96m+-- NODE ------------------------------------------------------------------------+\033[0m\n");
  if (state.Degraded) {
    consoleLine(out, "Status        \033[91mDEGRADED\033[0m  " + audit::Sanitize(state.DegradedReason));
  } else {
    consoleLine(out, "Status        \033[92mONLINE\033[0m");
  }
  consoleLine(out, "IP address    " + ip);
  consoleLine(out, "Hostname      " + audit::Sanitize(state.Hostname));
  consoleLine(out, "Node ID       " + audit::Sanitize(state.NodeID));
  consoleLine(out, "Fingerprint   " + audit::Sanitize(state.Fingerprint));
  if (ip != kWaitingForDHCP) {
    consoleLine(out, fmt::format("Agent         http://{}:{}", ip, state.Port));
  } else {
    consoleLine(out, "Agent         ");
  }
  if (state.VesstateMounted) {
    consoleLine(out, fmt::format("Persistent    VESSTATE mounted, {} free of {}", formatBytes(state.VesstateFreeBytes),
                                 formatBytes(state.VesstateCapacityBytes)));
  } else {
    consoleLine(out, "Persistent    \033[91mnot mounted (degraded/recovery)\033[0m");
  }
  drawControllerRow(out, state, now);
  drawPairingHold(out, state, now);
  if (state.DeveloperMode) {
    consoleLine(out, "\033[93mDEVELOPER MODE ENABLED\033[0m  (Minion signing trust is relaxed)");
  }
  out.write(kPlainRule);
}

void drawMinions(Writer& out, const std::vector<MinionRow>& minions) {
  out.write("\033[96m+-- MINIONS ---------------------------------------------------------------------+\033[0m\n");
  if (minions.empty()) consoleLine(out, "(no Minions deployed)");
  for (std::size_t i = 0; i < minions.size() && i < kMaxMinionRows; ++i) {
    const MinionRow& row = minions[i];
    consoleLine(out, fmt::format("{} {} {} {}", fit(upper(audit::Sanitize(row.Name)), 13), fit(upper(row.State), 10),
                                 fit(row.Persistence, 17), row.HostAccess));
  }
  if (minions.size() > kMaxMinionRows) consoleLine(out, fmt::format("+{} more", minions.size() - kMaxMinionRows));
  out.write(kPlainRule);
}

void drawActivity(Writer& out, std::vector<std::string> lines) {
  out.write("\033[96m+-- ACTIVITY ---------------------------------------------------------------------+\033[0m\n");
  if (lines.empty()) lines.emplace_back(kWaitingLine);
  while (lines.size() < kActivityLines) lines.emplace_back();
  for (const std::string& line : lines) consoleLine(out, "> " + audit::Sanitize(line));
  out.write(kPlainRule);
}

}  // namespace

void drawDashboard(Writer& out, const std::vector<std::string>& activity, const State& state, core::Time now,
                   const AddressSource& address) {
  const std::string ip = address ? address() : primaryIPv4();
  drawBanner(out, state);
  drawNode(out, state, now, ip);
  drawMinions(out, state.Minions);
  drawActivity(out, activity);
}

}  // namespace veskarine::console
