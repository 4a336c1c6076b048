// The dashboard screen: banner, node facts, minions, activity.
//
// The screen is redrawn whole every time (clear and home first), so the
// lines below are the complete picture, top to bottom. Texts that come from
// outside the agent (names, labels, reasons) are sanitized before they are
// shown, so nothing a peer sends can move the cursor or recolour the
// screen; texts the agent makes itself are shown as they are.
//
// Every line is kScreenWidth columns wide, so the screen never wraps on a
// standard console: a node row too wide for one line goes on under its
// value on a second, and what does not fit there either is cut with "...".
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/audit/sanitize.hpp"
#include "internal/console/console.hpp"
#include "internal/core/text.hpp"

namespace veskarine::console {

namespace {

constexpr std::size_t kMaxMinionRows = 6;
constexpr std::size_t kActivityLines = 8;
constexpr std::string_view kWaitingLine = "--:--:--  Waiting for actions from Kelvarion DM...";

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

// s left-justified in width columns; longer values are kept whole.
std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (const std::size_t w = visibleWidth(s); w < width) out.append(width - w, ' ');
  return out;
}

// A node row: its label (kLabelWidth columns, blanks included) and its
// value, which wraps onto a second line, under the value, when it is too
// wide for one; what does not fit on that is cut.
constexpr std::size_t kLabelWidth = 14;
constexpr std::size_t kRowLines = 2;

void nodeRow(Writer& out, std::string_view label, std::string_view value) {
  const std::vector<std::string> parts = wrapToWidth(value, kFramedWidth - kLabelWidth, kRowLines);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    consoleLine(out, (i == 0 ? std::string(label) : std::string(kLabelWidth, ' ')) + parts[i]);
  }
}

// "-- NAME " rules and plain ones: kScreenWidth columns, cyan.
std::string rule(std::string_view name = {}) {
  std::string line = "+";
  if (!name.empty()) line += fmt::format("-- {} ", name);
  line.append(kScreenWidth - 1 - line.size(), '-');
  return "\033[96m" + line + "+\033[0m\n";
}

void drawBanner(Writer& out, const State& state) {
  const std::string plain = "+" + std::string(kScreenWidth - 2, '-') + "+";
  out.write("\033[2J\033[H\033[96m" + plain + "\n");
  out.write("|                         K E L V A R I O N   D M                              |\n");
  // The title starts in column 22, or further left when a long mode or
  // version needs the room; what even the whole width cannot hold is cut.
  constexpr std::size_t kInner = kScreenWidth - 2, kIndent = 20;
  std::string title = fmt::format("VESKARINE {} v{}", padRight(upper(state.Mode), 9), padRight(state.Version, 12));
  if (visibleWidth(title) > kInner - 2) title = cutToWidth(title, kInner - 5) + "...";
  const std::size_t indent = std::min(kIndent, (kInner - visibleWidth(title)) / 2);
  out.write("|" + fitToWidth(std::string(indent, ' ') + title, kInner) + "|\n");
  out.write(plain + "\033[0m\n");
}

// The controller row, and the code on offer with its time left: a node
// may pair several controllers, so a paired node shows its controller and,
// below it, the code for the next one; an unpaired node shows the code in
// place of its "not paired" row.
void drawControllerRow(Writer& out, const State& state, core::Time now) {
  const bool offer = !state.PairingCode.empty() && now < state.PairingExpires;
  if (state.Paired) {
    nodeRow(out, "Controller    ", audit::Sanitize(state.ControllerLabel));
  } else if (!offer) {
    nodeRow(out, "Controller    ", "not paired -- initiate pairing from Kelvarion DM");
  }
  if (offer) {
    nodeRow(out, "Pairing code  ",
            fmt::format("{}  (expires in {})", state.PairingCode, formatDuration(state.PairingExpires - now)));
  }
}

// Shown while wrong pairing codes hold pairing back: for everyone (the
// node-wide budget is spent), or else for the source addresses that spent
// their own, with the time left until the last of them is free.
void drawPairingHold(Writer& out, const State& state, core::Time now) {
  constexpr std::string_view kLabel = "Pairing       ";
  if (now < state.PairingHeldUntil) {
    nodeRow(out, kLabel,
            "\033[93mHELD BACK\033[0m  too many incorrect codes; none checked for " +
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
  nodeRow(out, kLabel,
          fmt::format("\033[93mHELD BACK\033[0m  for {} {} after incorrect codes, {} left", held,
                      held == 1 ? "address" : "addresses", formatDuration(last - now)));
}

// The storage the node keeps its state on: the data volume of an installed
// node, else the persistent partition of the boot stick.
void drawStorageRow(Writer& out, const State& state) {
  if (!state.DataVolume.empty()) {
    nodeRow(out, "Data volume   ",
            fmt::format("{} mounted, {} free of {}", audit::Sanitize(state.DataVolume),
                        formatBytes(state.DataVolumeFreeBytes), formatBytes(state.DataVolumeCapacityBytes)));
  } else if (state.VesstateMounted) {
    nodeRow(out, "Persistent    ",
            fmt::format("VESSTATE mounted, {} free of {}", formatBytes(state.VesstateFreeBytes),
                        formatBytes(state.VesstateCapacityBytes)));
  } else {
    nodeRow(out, "Persistent    ", fmt::format("\033[91mnot mounted (degraded/recovery)\033[0m  see {}", kRecoveryDoc));
  }
}

void drawNode(Writer& out, const State& state, core::Time now, const std::string& ip) {
  out.write(rule("NODE"));
  if (state.Degraded) {
    nodeRow(out, "Status        ", "\033[91mDEGRADED\033[0m  " + audit::Sanitize(state.DegradedReason));
  } else {
    nodeRow(out, "Status        ", "\033[92mONLINE\033[0m");
  }
  nodeRow(out, "IP address    ", ip);
  nodeRow(out, "Hostname      ", audit::Sanitize(state.Hostname));
  nodeRow(out, "Node ID       ", audit::Sanitize(state.NodeID));
  nodeRow(out, "Fingerprint   ", audit::Sanitize(state.Fingerprint));
  nodeRow(out, "Agent         ", ip != kWaitingForDHCP ? fmt::format("http://{}:{}", ip, state.Port) : "");
  drawStorageRow(out, state);
  drawControllerRow(out, state, now);
  drawPairingHold(out, state, now);
  if (state.DeveloperMode) {
    consoleLine(out, "\033[93mDEVELOPER MODE ENABLED\033[0m  (warning only: package signing trust is unchanged)");
  }
  out.write(rule());
}

// A row: name 13 columns, state 10, persistence 17, host access the rest.
void drawMinions(Writer& out, const std::vector<MinionRow>& minions) {
  out.write(rule("MINIONS"));
  if (minions.empty()) consoleLine(out, "(no Minions deployed)");
  for (std::size_t i = 0; i < minions.size() && i < kMaxMinionRows; ++i) {
    const MinionRow& row = minions[i];
    consoleLine(out, fmt::format("{} {} {} {}", fitToWidth(upper(audit::Sanitize(row.Name)), 13),
                                 fitToWidth(upper(row.State), 10), fitToWidth(row.Persistence, 17), row.HostAccess));
  }
  if (minions.size() > kMaxMinionRows) consoleLine(out, fmt::format("+{} more", minions.size() - kMaxMinionRows));
  out.write(rule());
}

void drawActivity(Writer& out, std::vector<std::string> lines) {
  out.write(rule("ACTIVITY"));
  if (lines.empty()) lines.emplace_back(kWaitingLine);
  while (lines.size() < kActivityLines) lines.emplace_back();
  for (const std::string& line : lines) consoleLine(out, "> " + audit::Sanitize(line));
  out.write(rule());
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
