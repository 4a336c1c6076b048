/*
 * Draws dashboards from State values into a StringWriter and checks the text. Nearly all tests
 * start from representative(), change the fields under test and call render(), which passes a
 * fixed time and address to drawDashboard so that countdowns and URLs come out the same on any
 * machine. WholeScreen pins the complete layout as a literal; other tests look up rows by prefix,
 * section or index and compare them with framed text. The ScreenWidth tests feed extreme values to
 * the dashboard and the boot progress screen and measure the columns of the lines drawn.
 */
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/console/console.hpp"
#include "tests/testutil/screen.hpp"

namespace veskarine::console {
namespace {

using namespace std::chrono_literals;

// The present moment for the tests. Expiry and hold times are set relative to it, so a countdown
// depends on the offset a test picks and not on the clock.
const core::Time kNow = core::Time::fromUnix(1798000000, 250'000'000);

// An unpaired node with a pairing code on offer, mounted storage, developer mode on and two
// Minions. The row numbers used by tests further down count on this set of rows, so a field that
// adds or removes a row here shifts them.
State representative() {
  State s;
  s.Mode = "bootstrap";
  s.Version = "1.4.2";
  s.Hostname = "ves-node-07";
  s.NodeID = "n-7f3a9c2e41d0";
  s.Fingerprint = "SHA256:9b7e2c41a0d35f68";
  s.Port = 8443;
  s.VesstateMounted = true;
  // Exactly 11.5 GiB. The capacity below is about 14.65 GiB and shows as 14.6 GiB.
  s.VesstateFreeBytes = 12348030976;
  s.VesstateCapacityBytes = 15728640000;
  s.DeveloperMode = true;
  s.PairingCode = "482913";
  // The 299.4 seconds left are shown to the nearest second, as 4m59s.
  s.PairingExpires = kNow + 299s + 400ms;
  s.Minions = {{"photo-vault", "running", "PERSISTENT DATA", "HOST WRITE"},
               {"clock", "stopped", "EPHEMERAL", "NO STORAGE"}};
  return s;
}

std::string render(const State& s, const std::vector<std::string>& activity = {}, core::Time now = kNow,
                   std::string ip = "192.168.1.42") {
  StringWriter w;
  // The lambda holds its own copy of the address and stands in for the lookup of the machine's
  // real one.
  drawDashboard(w, activity, s, now, [ip] { return ip; });
  return w.text;
}

// The lines keep their newline, which lets them be compared directly with framed() and with
// literals that end in one.
std::vector<std::string> lines(const std::string& screen) {
  return testutil::screenLines(screen);
}

// The line of the screen that starts with prefix, or "" when there is none.
std::string lineStarting(const std::string& screen, std::string_view prefix) {
  for (const std::string& line : lines(screen)) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// The lines between the head of a section and the rule that closes it.
std::vector<std::string> section(const std::string& screen, std::string_view head) {
  std::vector<std::string> all = lines(screen);
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : all) {
    // The order of the three checks matters. A rule ends the section only once its head was seen,
    // so the rules of earlier sections are passed over, and the head is tested last so that it is
    // not collected itself. An unknown head gives an empty list.
    if (in && line.starts_with("\033[96m+---")) break;
    if (in) out.push_back(line);
    if (line.find(head) != std::string::npos) in = true;
  }
  return out;
}

// Takes its border and padding from consoleLine, so expected rows contain only content. Colour
// codes may be part of the text, as they take no room in the padding.
std::string framed(std::string_view text) {
  StringWriter w;
  consoleLine(w, text);
  return w.text;
}

TEST(Dashboard, WholeScreen) {
  // The banner is a single coloured block: the colour starts before its first rule and is reset
  // after its fourth line, while other section heads and rules switch it on and off by themselves.
  // The model's lower-case mode, Minion names and states appear in upper case. With no activity
  // given, the last section has a waiting line and seven empty prompts.
  const std::string want =
      "\033[2J\033[H\033[96m+------------------------------------------------------------------------------+\n"
      "|                         K E L V A R I O N   D M                              |\n"
      "|                    VESKARINE BOOTSTRAP v1.4.2                                |\n"
      "+------------------------------------------------------------------------------+\033[0m\n"
      "\033[96m+-- NODE ----------------------------------------------------------------------+\033[0m\n"
      "| Status        \033[92mONLINE\033[0m                                                         |\n"
      "| IP address    192.168.1.42                                                   |\n"
      "| Hostname      ves-node-07                                                    |\n"
      "| Node ID       n-7f3a9c2e41d0                                                 |\n"
      "| Fingerprint   SHA256:9b7e2c41a0d35f68                                        |\n"
      "| Agent         http://192.168.1.42:8443                                       |\n"
      "| Persistent    VESSTATE mounted, 11.5 GiB free of 14.6 GiB                    |\n"
      "| Pairing code  482913  (expires in 4m59s)                                     |\n"
      "| \033[93mDEVELOPER MODE ENABLED\033[0m  (warning only: package signing trust is unchanged)   |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n"
      "\033[96m+-- MINIONS -------------------------------------------------------------------+\033[0m\n"
      "| PHOTO-VAULT   RUNNING    PERSISTENT DATA   HOST WRITE                        |\n"
      "| CLOCK         STOPPED    EPHEMERAL         NO STORAGE                        |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n"
      "\033[96m+-- ACTIVITY ------------------------------------------------------------------+\033[0m\n"
      "| > --:--:--  Waiting for actions from Kelvarion DM...                         |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "| >                                                                            |\n"
      "\033[96m+------------------------------------------------------------------------------+\033[0m\n";
  EXPECT_EQ(render(representative()), want);
}

// Long values move the title left, still within the 80 columns; what even
// the whole width cannot hold is cut.
TEST(Dashboard, BannerMakesRoomForLongValues) {
  struct Case {
    std::string mode, version, want;
  };
  // The first title is 47 columns wide and starts after 15 blanks, where the shorter one in
  // WholeScreen starts after 20. In the second case "VESKARINE BOOTSTRAP v" takes 21 of the 76
  // text columns, so 52 digits and the three dots fill the rest.
  const Case cases[] = {
      {"vesstate-init", "2026.12.22-rc1+g1a2b3c",
       "|               VESKARINE VESSTATE-INIT v2026.12.22-rc1+g1a2b3c                |\n"},
      {"bootstrap", std::string(90, '9'), "| VESKARINE BOOTSTRAP v" + std::string(52, '9') + "... |\n"},
  };
  for (const Case& c : cases) {
    State s = representative();
    s.Mode = c.mode;
    s.Version = c.version;
    EXPECT_EQ(lines(render(s))[2], c.want) << c.version;
  }
}

// The controller row, and below it the code on offer whenever one is in
// progress, paired or not (a second controller needs its code too); an
// unpaired node shows the code in place of its "not paired" row.
TEST(Dashboard, ControllerRow) {
  struct Case {
    const char* name;
    bool paired;
    std::string label;
    std::string code;
    core::Duration expiresIn;
    std::vector<std::string> want;  // the rows from the controller row on
  };
  const std::string notPaired = "Controller    not paired -- initiate pairing from Kelvarion DM";
  // An offer ends at its expiry time exactly: with 300ms left the code is still shown, as 0s, but
  // at 0s it is gone. The time is rounded to the nearest second, so 59.4 seconds read 59s.
  const Case cases[] = {
      {"code on offer", false, "", "123456", 59s + 400ms, {"Pairing code  123456  (expires in 59s)"}},
      {"an hour left", false, "", "123456", 1h, {"Pairing code  123456  (expires in 1h0m0s)"}},
      {"under half a second left", false, "", "123456", 300ms, {"Pairing code  123456  (expires in 0s)"}},
      {"expires right now", false, "", "123456", 0s, {notPaired}},
      {"expired", false, "", "123456", -5s, {notPaired}},
      {"no code", false, "", "", 10min, {notPaired}},
      {"paired, code on offer for the next controller",
       true,
       "Ops laptop",
       "123456",
       4min + 59s + 400ms,
       {"Controller    Ops laptop", "Pairing code  123456  (expires in 4m59s)"}},
      {"paired, code expired", true, "Ops laptop", "123456", -1s, {"Controller    Ops laptop"}},
      {"paired, no code", true, "Ops laptop", "", 10min, {"Controller    Ops laptop"}},
      {"label sanitized", true, "  \033[31mOps\nlaptop\033[0m ", "", 0s, {"Controller    Ops laptop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = representative();
    // Developer mode would put its own row after these, and the check below expects the closing
    // rule there.
    s.DeveloperMode = false;
    s.Paired = c.paired;
    s.ControllerLabel = c.label;
    s.PairingCode = c.code;
    s.PairingExpires = kNow + c.expiresIn;
    const auto screen = lines(render(s));
    // Stops before the indexing below could run past the end of a screen that is too short.
    ASSERT_GT(screen.size(), 13 + c.want.size());
    // Rows 0 to 3 are the banner, 4 is the NODE head and 5 to 11 run from Status to Persistent, so
    // the controller row is number 12.
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(screen[12 + i], framed(c.want[i]));
    // The closing rule straight after the wanted rows proves that no extra row was drawn, such as
    // a code that has expired.
    EXPECT_EQ(screen[12 + c.want.size()], "\033[96m+" + std::string(78, '-') + "+\033[0m\n");
  }
}

// While wrong pairing codes hold pairing back the row after the controller
// row says so: for everyone while the node-wide budget is spent, else for
// the addresses that spent their own, with the time until the last is free.
TEST(Dashboard, PairingHeldBackRow) {
  struct Case {
    const char* name;
    core::Duration nodeLeft;                  // PairingHeldUntil - now
    std::vector<core::Duration> sourcesLeft;  // PairingSourcesHeldUntil - now
    bool paired;
    std::string want;  // "" for no row
  };
  const std::string held = "Pairing       \033[93mHELD BACK\033[0m  ";
  // Holds at or before the present are left out of both the count and the time: of -2s, 30s and
  // 2m1s two addresses remain, and the later gives 2m1s. Times are rounded to the nearest second,
  // so 4m59.6s reads 5m0s. A hold on the whole node replaces the address wording even when an
  // address is held for longer.
  const Case cases[] = {
      {"nothing held", 0s, {}, false, ""},
      {"holds that ended", -1s, {-1s, 0s}, false, ""},
      {"one address", 0s, {4min + 59s + 600ms}, false, held + "for 1 address after incorrect codes, 5m0s left"},
      {"two addresses, the later decides",
       0s,
       {-2s, 30s, 2min + 1s},
       false,
       held + "for 2 addresses after incorrect codes, 2m1s left"},
      {"everyone", 59min + 3s, {}, false, held + "too many incorrect codes; none checked for 59m3s"},
      {"everyone wins over addresses", 10s, {4min}, false, held + "too many incorrect codes; none checked for 10s"},
      {"also when paired", 0s, {1min}, true, held + "for 1 address after incorrect codes, 1m0s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = representative();
    s.DeveloperMode = false;
    s.PairingCode.clear();  // a code on offer would come between
    s.Paired = c.paired;
    // Here 0s means that no hold was ever set, so the field gets a default Time and not the
    // present moment.
    s.PairingHeldUntil = c.nodeLeft == 0s ? core::Time() : kNow + c.nodeLeft;
    for (core::Duration d : c.sourcesLeft) s.PairingSourcesHeldUntil.push_back(kNow + d);
    const auto screen = lines(render(s));
    if (c.want.empty()) {
      // With no hold, no code and developer mode off, the rule that closes the section comes right
      // after the controller row.
      EXPECT_EQ(screen[13],
                "\033[96m+------------------------------------------------------------------------------+\033[0m\n");
    } else {
      EXPECT_EQ(screen[13], framed(c.want));
      // The line still has its newline, which visibleWidth counts as one more column.
      EXPECT_EQ(visibleWidth(screen[13]), 80u + 1);
    }
  }
}

TEST(Dashboard, StatusRows) {
  State s = representative();
  const std::string online = lineStarting(render(s), "| Status");
  EXPECT_EQ(online, framed("Status        \033[92mONLINE\033[0m"));
  s.Degraded = true;
  // The clear-screen sequence in the middle and the blank and newline at the ends must all
  // disappear, leaving "VESSTATE missing".
  s.DegradedReason = " VESSTATE \033[2Jmissing\n";
  const std::string row = lineStarting(render(s), "| Status");
  EXPECT_EQ(row, framed("Status        \033[91mDEGRADED\033[0m  VESSTATE missing"));
  // Coloured rows are as wide on screen as plain ones: 80 columns.
  EXPECT_EQ(stripANSI(row), "| Status        DEGRADED  VESSTATE missing" + std::string(36, ' ') + " |\n");
  EXPECT_EQ(visibleWidth(online), 80u + 1);
  // The reason start-up gives a degraded node goes on under itself.
  s.DegradedReason = "VESSTATE did not mount; run vesstate-init or reflash the USB";
  const std::string screen = render(s);
  const auto at = screen.find("| Status");
  ASSERT_NE(at, std::string::npos);
  // Cuts out exactly two rows: the sizes of the first two lines from Status on, newlines included.
  // "DEGRADED  " leaves 52 columns for the reason, which "VESSTATE did not mount; run
  // vesstate-init or reflash" fills completely. The rest starts at column 14 of the text, where
  // values begin, and not under the reason's own first word.
  EXPECT_EQ(screen.substr(at, lines(screen.substr(at))[0].size() + lines(screen.substr(at))[1].size()),
            framed("Status        \033[91mDEGRADED\033[0m  VESSTATE did not mount; run vesstate-init or reflash") +
                framed("              the USB"));
}

TEST(Dashboard, PersistentRow) {
  State s = representative();
  s.VesstateMounted = false;
  EXPECT_EQ(lineStarting(render(s), "| Persistent"),
            framed("Persistent    \033[91mnot mounted (degraded/recovery)\033[0m  see docs/recovery.md"));
  s.VesstateMounted = true;
  s.VesstateFreeBytes = 0;
  // The largest size still written in plain bytes, as KiB starts at 1024. Zero free space is
  // printed as 0 B and is not taken for a missing figure.
  s.VesstateCapacityBytes = 1023;
  EXPECT_EQ(lineStarting(render(s), "| Persistent"), framed("Persistent    VESSTATE mounted, 0 B free of 1023 B"));
  // An installed node has a data volume instead, whatever the partition's
  // fields say.
  s.VesstateMounted = false;
  // A non-empty path is what switches the row over. The partition is unmounted at this point, yet
  // no red "not mounted" row may appear.
  s.DataVolume = "/srv/data";
  s.DataVolumeFreeBytes = 1536;
  s.DataVolumeCapacityBytes = 1048576;
  const std::string screen = render(s);
  EXPECT_EQ(lineStarting(screen, "| Data volume"), framed("Data volume   /srv/data mounted, 1.5 KiB free of 1.0 MiB"));
  EXPECT_EQ(lineStarting(screen, "| Persistent"), "");
}

TEST(Dashboard, DeveloperModeLineOnlyWhenOn) {
  State s = representative();
  s.DeveloperMode = false;
  // The words must be absent from the entire screen, not merely from their usual row.
  const std::string off = render(s);
  EXPECT_EQ(off.find("DEVELOPER MODE"), std::string::npos);
  // The row after the controller row is the node section's closing rule.
  EXPECT_EQ(lines(off)[13],
            "\033[96m+------------------------------------------------------------------------------+\033[0m\n");
}

TEST(Dashboard, AddressAndAgentRows) {
  State s = representative();
  s.Port = 7443;
  std::string screen = render(s, {}, kNow, "10.1.2.3");
  EXPECT_EQ(lineStarting(screen, "| IP address"), framed("IP address    10.1.2.3"));
  EXPECT_EQ(lineStarting(screen, "| Agent"), framed("Agent         http://10.1.2.3:7443"));

  // The waiting text is no address to build a URL from, so the Agent row keeps its label but stays
  // blank, and the port set above does not show either.
  screen = render(s, {}, kNow, std::string(kWaitingForDHCP));
  EXPECT_EQ(lineStarting(screen, "| IP address"), framed("IP address    waiting for DHCP..."));
  EXPECT_EQ(lineStarting(screen, "| Agent"), framed("Agent         "));
}

TEST(Dashboard, AddressAskedOncePerDraw) {
  int calls = 0;
  StringWriter w;
  // Two rows need the address, IP address and Agent. A single call per draw means that both show
  // the same one even if it changes meanwhile.
  drawDashboard(w, {}, representative(), kNow, [&] {
    ++calls;
    return std::string("10.0.0.1");
  });
  EXPECT_EQ(calls, 1);
}

TEST(Dashboard, NodeTextsSanitized) {
  State s = representative();
  // Printed raw, this host name would move the cursor home and wipe the screen. The last check
  // searches from position 1 to skip the one clear sequence that the dashboard itself begins with.
  s.Hostname = "\033[H\033[2Jowned";
  s.NodeID = "id\twith\ttabs";
  s.Fingerprint = "  fp\r\n";
  const std::string screen = render(s);
  EXPECT_EQ(lineStarting(screen, "| Hostname"), framed("Hostname      owned"));
  EXPECT_EQ(lineStarting(screen, "| Node ID"), framed("Node ID       id with tabs"));
  EXPECT_EQ(lineStarting(screen, "| Fingerprint"), framed("Fingerprint   fp"));
  EXPECT_EQ(screen.find("\033[2J", 1), std::string::npos);
}

TEST(Dashboard, MinionCount) {
  auto rows = [](int n) {
    std::vector<MinionRow> out;
    for (int i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), "running", "EPHEMERAL", "NO STORAGE"});
    return out;
  };
  // "M" and one digit take 2 columns, and 11 blanks fill the name column to 13. That holds for i
  // from 0 to 9, which is enough because no more than six rows are listed.
  auto row = [](int i) {
    return framed("M" + std::to_string(i) + std::string(11, ' ') + " RUNNING    EPHEMERAL         NO STORAGE");
  };
  struct Case {
    int minions;
    std::vector<std::string> want;
  };
  // Six is the limit: exactly six Minions get no extra row, the seventh turns into "+1 more", and
  // 20 give six rows and "+14 more".
  const Case cases[] = {
      {0, {framed("(no Minions deployed)")}},
      {1, {row(0)}},
      {6, {row(0), row(1), row(2), row(3), row(4), row(5)}},
      {7, {row(0), row(1), row(2), row(3), row(4), row(5), framed("+1 more")}},
      {20, {row(0), row(1), row(2), row(3), row(4), row(5), framed("+14 more")}},
  };
  for (const Case& c : cases) {
    State s = representative();
    s.Minions = rows(c.minions);
    EXPECT_EQ(section(render(s), "+-- MINIONS "), c.want) << c.minions;
  }
}

TEST(Dashboard, MinionColumns) {
  struct Case {
    const char* name;
    MinionRow row;
    std::string want;
  };
  // Name, state and persistence get 13, 10 and 17 columns with a blank between them. They are cut
  // without dots, and only the first two are put in upper case. The last case has eight characters
  // of two columns each: six fill 12 columns, a seventh would need 14, so one blank pads the
  // column and the separator follows.
  const Case cases[] = {
      {"name and persistence cut, host access whole while it fits",
       {"a-very-long-minion-name", "restarting-now", "PERSISTENT DATA PLUS", "HOST READ-ONLY AND A LOT MORE TEXT"},
       "A-VERY-LONG-M RESTARTING PERSISTENT DATA P HOST READ-ONLY AND A LOT MORE TEXT"},
      {"exactly 13 and 17 bytes kept",
       {"thirteen-char", "running", "seventeen-bytes!!", "HOST WRITE"},
       "THIRTEEN-CHAR RUNNING    seventeen-bytes!! HOST WRITE"},
      {"short columns padded",
       {"x", "", "", ""},
       "X" + std::string(12, ' ') + " " + std::string(10, ' ') + " " + std::string(17, ' ') + " "},
      {"name sanitized before it is cut",
       {"\033[31m  evil\nname-that-is-long", "stopped", "EPHEMERAL", "NO STORAGE"},
       "EVIL NAME-THA STOPPED    EPHEMERAL         NO STORAGE"},
      {"upper case beyond ASCII, fitted by columns",
       {"caf\xc3\xa9", "running", "EPHEMERAL", "NO STORAGE"},
       "CAF\xc3\x89" + std::string(9, ' ') + " RUNNING    EPHEMERAL         NO STORAGE"},
      {"a long name cut between characters, never inside one",
       {"\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9", "running", "EPHEMERAL",
        "NO STORAGE"},
       "\xc3\x89T\xc3\x89-\xc3\x89T\xc3\x89-\xc3\x89T\xc3\x89-\xc3\x89 RUNNING    EPHEMERAL         NO STORAGE"},
      {"wide characters take two columns each",
       {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xa7\xe3\x81\x99", "running",
        "EPHEMERAL", "NO STORAGE"},
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d  RUNNING    EPHEMERAL         NO "
       "STORAGE"},
  };
  for (const Case& c : cases) {
    State s = representative();
    s.Minions = {c.row};
    // Comparing the whole section means that a Minion whose text spilled over into a second row
    // would fail.
    EXPECT_EQ(section(render(s), "+-- MINIONS "), std::vector<std::string>{framed(c.want)}) << c.name;
  }
}

TEST(Dashboard, ActivityLines) {
  const std::string empty = framed("> ");
  struct Case {
    const char* name;
    std::vector<std::string> activity;
    std::vector<std::string> want;
  };
  // Eight is a minimum and not a limit: two lines are followed by six empty prompts, while nine
  // are all drawn. Order and number of entries are taken as given.
  const Case cases[] = {
      {"empty list: waiting line and 7 empty lines",
       {},
       {framed("> --:--:--  Waiting for actions from Kelvarion DM..."), empty, empty, empty, empty, empty, empty,
        empty}},
      {"lines in stored order, sanitized, then padded to 8",
       {"12:00:01  minion \033[31mstarted", "12:00:02  second\n"},
       {framed("> 12:00:01  minion started"), framed("> 12:00:02  second"), empty, empty, empty, empty, empty, empty}},
      {"more than 8 all shown",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       {framed("> 1"), framed("> 2"), framed("> 3"), framed("> 4"), framed("> 5"), framed("> 6"), framed("> 7"),
        framed("> 8"), framed("> 9")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(section(render(representative(), c.activity), "+-- ACTIVITY "), c.want) << c.name;
  }
}

// The worst a node can be given: every line of the dashboard, whatever is
// in the model, is 80 columns on screen (escape sequences none, characters
// by the columns they take), so nothing wraps on a standard console.
TEST(ScreenWidth, EveryDashboardLineIs80Columns) {
  // Three bytes but two columns, so counting bytes or characters in place of columns would give a
  // wrong width.
  const std::string wide = "\xe6\x97\xa5";  // two columns
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 360 characters with blanks, for rows that can wrap between words. The long runs of a single
  // letter in other cases force a break inside a word.
  const std::string words = repeat("lorem ipsum dolor ", 20);
  const std::uint64_t most = UINT64_MAX;
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    // The defaults let a case that only changes the model leave out the address and the activity.
    std::string ip = "192.168.1.42";
    std::vector<std::string> activity = {};
  };
  const Case cases[] = {
      {"as usual", [](State&) {}},
      {"longest host name the kernel has (64)", [](State& s) { s.Hostname = std::string(64, 'h'); }},
      {"host name of wide characters", [&](State& s) { s.Hostname = repeat(wide, 70); }},
      {"long node id and fingerprint",
       [](State& s) {
         s.NodeID = std::string(200, 'n');
         s.Fingerprint = std::string(200, 'f');
       }},
      {"start-up's degraded reason",
       [](State& s) {
         s.Degraded = true;
         s.DegradedReason = "VESSTATE did not mount; run vesstate-init or reflash the USB";
         s.VesstateMounted = false;
       }},
      {"long degraded reason",
       [&](State& s) {
         s.Degraded = true;
         s.DegradedReason = words;
       }},
      {"long controller label, accented",
       [&](State& s) {
         s.Paired = true;
         // Each piece is 6 bytes but 5 columns wide, so byte counts would break or pad the row too
         // early.
         s.ControllerLabel = repeat("Caf\xc3\xa9 ", 60);
       }},
      {"long controller label without blanks",
       [](State& s) {
         s.Paired = true;
         s.ControllerLabel = std::string(300, 'L');
       }},
      {"long pairing code, long expiry",
       [](State& s) {
         s.PairingCode = std::string(100, '7');
         s.PairingExpires = kNow + std::chrono::hours(99999);
       }},
      {"many held addresses for long",
       [](State& s) { s.PairingSourcesHeldUntil.assign(123456, kNow + std::chrono::hours(99999)); }},
      {"pairing held for everyone for long", [](State& s) { s.PairingHeldUntil = kNow + std::chrono::hours(99999); }},
      {"biggest storage figures",
       [=](State& s) {
         s.VesstateFreeBytes = most;
         s.VesstateCapacityBytes = most;
       }},
      {"long data volume path, biggest figures",
       [=](State& s) {
         s.DataVolume = "/" + std::string(200, 'd');
         s.DataVolumeFreeBytes = most;
         s.DataVolumeCapacityBytes = most;
       }},
      {"data volume path with blanks",
       [&](State& s) {
         s.DataVolume = "/srv/" + words;
         s.DataVolumeFreeBytes = most;
         s.DataVolumeCapacityBytes = most;
       }},
      {"biggest port", [](State& s) { s.Port = INT_MAX; }},
      {"long mode and version",
       [](State& s) {
         s.Mode = std::string(50, 'm');
         s.Version = std::string(50, 'v');
       }},
      {"long minion texts, wide names, more than six",
       [&](State& s) {
         // So many Minions also make the number in the "more" row long, on top of texts that are
         // too wide for their columns.
         s.Minions.assign(
             123456, MinionRow{repeat(wide, 40), std::string(40, 's'), std::string(40, 'p'), std::string(100, 'H')});
       }},
      {"a minion name of 12 columns then a wide character",
       [&](State& s) {
         // The wide character would end in column 14 of a name column of 13. It has to go, and a
         // blank must take the place of the column left over.
         s.Minions = {{std::string(12, 'n') + wide, "running", "EPHEMERAL", "NO STORAGE"}};
       }},
      {"long activity lines",
       [](State&) {},
       "192.168.1.42",
       {std::string(300, 'a'), "12:00:00  " + std::string(66, 'b')}},
      {"no address", [](State&) {}, std::string(kWaitingForDHCP)},
      {"long address", [](State&) {}, std::string(100, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = representative();
    c.change(s);
    const std::vector<std::string> all = lines(render(s, c.activity, kNow, c.ip));
    // Keeps the loop below from passing on a screen that is nearly empty. The representative
    // screen has 29 lines, and the case with a single Minion has 28.
    ASSERT_GE(all.size(), 28u);
    for (const std::string& line : all) {
      ASSERT_TRUE(line.ends_with("\n")) << line;
      // The newline is taken off first because it would be counted as a column.
      EXPECT_EQ(visibleWidth(std::string_view(line).substr(0, line.size() - 1)), kScreenWidth) << line;
    }
  }
}

TEST(ScreenWidth, EveryBootProgressLineIs80Columns) {
  BootProgress b;
  b.DeviceModel = std::string(200, 'M');
  b.DeviceCapacityBytes = UINT64_MAX;
  b.Steps = {{std::string(200, 'S'), StepStatus::Done}, {"Formatting", StepStatus::Active}};
  b.Failed = true;
  b.FailureSummary = std::string(500, 'F');
  b.RecoveryHint = "Reflash the USB using the documented Rufus/DD-mode workflow, or consult docs/recovery.md.";
  // The created capacity is set in both rounds, so Failed alone decides which closing rows are
  // measured.
  for (bool failed : {true, false}) {
    b.Failed = failed;
    b.CreatedCapacity = UINT64_MAX;
    StringWriter w;
    drawBootProgress(w, b);
    for (const std::string& line : lines(w.text)) {
      EXPECT_EQ(visibleWidth(stripANSI(line).substr(0, stripANSI(line).size() - 1)), kScreenWidth) << line;
    }
  }
}

// Rows too wide for one line go on under their value; the second line
// holds the rest, cut when even that is too wide.
TEST(Dashboard, LongNodeRowsWrapUnderTheirValue) {
  State s = representative();
  // Labels take 14 of the 76 text columns, leaving 62 for the value: 62 letters stay on the first
  // row and two move to the next.
  s.Hostname = std::string(64, 'h');
  s.Paired = true;
  s.ControllerLabel = "Operations laptop of the night shift at the north gate, second floor, desk 4";
  s.Fingerprint = std::string(200, 'f');
  const std::string screen = render(s);
  // Returns the row that matches and the one below it, or nothing when there is no match. The
  // bound i + 1 keeps the second lookup inside the list.
  auto after = [&](std::string_view prefix) {
    const auto all = lines(screen);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].starts_with(prefix)) return std::vector<std::string>{all[i], all[i + 1]};
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(after("| Hostname"),
            (std::vector<std::string>{framed("Hostname      " + std::string(62, 'h')), framed("              hh")}));
  // A value with blanks breaks between words; the part up to "second" is exactly 62 columns wide.
  EXPECT_EQ(
      after("| Controller"),
      (std::vector<std::string>{framed("Controller    Operations laptop of the night shift at the north gate, second"),
                                framed("              floor, desk 4")}));
  // Of the 200 letters the first row shows 62 and the second 59 plus three dots. There is no third
  // row, so the remaining 79 are dropped.
  EXPECT_EQ(after("| Fingerprint"),
            (std::vector<std::string>{framed("Fingerprint   " + std::string(62, 'f')),
                                      framed("              " + std::string(59, 'f') + "...")}));
}

}  // namespace
}  // namespace veskarine::console
