/*
 * Checks the text helpers of the console by comparing exact output strings, escape sequences and
 * padding included. Most tests walk a table of inputs and wanted results, and print the row's name
 * or input when it fails. The framing tests hand consoleLine a Writer that keeps what it is given;
 * the other helpers return their result directly. Widths are counted in terminal columns, not
 * bytes, which is why many rows mix colour sequences, multi-byte characters and combining marks.
 * The tests share no mutable state, so they can run in any order.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/console/console.hpp"

namespace veskarine::console {
namespace {

using namespace std::chrono_literals;

// Starts with a fresh StringWriter on each call, so the result holds just this one line, with its
// frame and line end.
std::string framed(std::string_view text) {
  StringWriter w;
  consoleLine(w, text);
  return w.text;
}

// Repeats a whole byte sequence, which std::string's count constructor can't do for a multi-byte
// character. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// A framed line is 80 columns: "| ", 76 of text, " |". Widths are what the
// terminal shows: colour sequences none, wide characters two, combining
// marks none; a cut never splits a character or a sequence.
TEST(ConsoleLine, WidthPadAndCut) {
  // Exactly fills the text area; the rows around the limit are cut from it or add to it, so
  // substr(1) is 75 columns and x76 + "y" is 77.
  const std::string x76(76, 'x');
  const std::string e = "\xc3\xa9";         // é, one column
  const std::string wide = "\xe6\x97\xa5";  // 日, two columns
  const std::string acute = "e\xcc\x81";    // e and a combining acute: one column
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A cut keeps at most 73 columns because the dots take the other 3 of the 76. With 39 wide
  // characters (78 columns), 36 of them fill 72 columns and a 37th would reach 74, so the dots
  // follow at 72 and one blank pads 75 to 76. A colour still on at the cut is reset before the
  // dots, so that it reaches neither them nor the frame.
  const Case cases[] = {
      {"empty text is all pad", "", "| " + std::string(76, ' ') + " |\n"},
      {"short text padded to 76", "abc", "| abc" + std::string(73, ' ') + " |\n"},
      {"75 visible: one blank", x76.substr(1), "| " + x76.substr(1) + " " + " |\n"},
      {"76 visible: no pad", x76, "| " + x76 + " |\n"},
      {"77 visible: first 73 columns and dots", x76 + "y", "| " + x76.substr(0, 73) + "... |\n"},
      {"far too long: cut the same way", std::string(300, 'q'), "| " + std::string(73, 'q') + "... |\n"},
      {"escape sequences do not count", "\033[92m" + x76 + "\033[0m", "| \033[92m" + x76 + "\033[0m |\n"},
      {"escape sequence with parameters", "\033[1;91m" + x76.substr(2) + "\033[0m",
       "| \033[1;91m" + x76.substr(2) + "\033[0m   |\n"},
      {"cut inside a colour: the sequence kept whole, the colour turned off", "\033[91m" + std::string(90, 'a'),
       "| \033[91m" + std::string(73, 'a') + "\033[0m... |\n"},
      {"cut after a colour ended: nothing added", "\033[91mred\033[0m" + std::string(90, 'a'),
       "| \033[91mred\033[0m" + std::string(70, 'a') + "... |\n"},
      {"an unterminated sequence takes the rest, invisibly", std::string(70, 'b') + "\033[91" + "cccc",
       "| " + std::string(70, 'b') + "\033[91cccc" + std::string(6, ' ') + " |\n"},
      // ESC plus x is two visible columns: 2 + 74 fits, 2 + 75 does not.
      {"ESC not followed by [ counts", "\033x" + x76.substr(2), "| \033x" + x76.substr(2) + " |\n"},
      {"ESC not followed by [ can push past 76", "\033x" + x76.substr(1), "| \033x" + x76.substr(0, 71) + "... |\n"},
      {"two-byte characters count one column", repeat(e, 76), "| " + repeat(e, 76) + " |\n"},
      {"two-byte characters cut between characters", repeat(e, 77), "| " + repeat(e, 73) + "... |\n"},
      {"wide characters count two", repeat(wide, 38), "| " + repeat(wide, 38) + " |\n"},
      {"a wide character that does not fit the cut leaves a blank", repeat(wide, 39),
       "| " + repeat(wide, 36) + "...  |\n"},
      {"combining marks take no column", repeat(acute, 76), "| " + repeat(acute, 76) + " |\n"},
      {"invalid bytes count one each", std::string(76, '\xff'), "| " + std::string(76, '\xff') + " |\n"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it.
    EXPECT_EQ(framed(c.in), c.want) << c.name;
    // (An unterminated sequence would take the frame's end with it.)
    if (c.in.find("\033[91c") == std::string::npos) {
      // The extra one is the line end, which visibleWidth counts as a column. This also checks the
      // wanted strings themselves: a row with a miscounted pad would fail here even if consoleLine
      // agreed with it.
      EXPECT_EQ(visibleWidth(framed(c.in)), 80u + 1) << c.name;
    }
  }
}

TEST(ConsoleLine, WritesOneWholeLine) {
  // Keeps each write call as its own entry, where joined text would hide a line sent in pieces.
  // Each piece is copied into a string, so it stays valid after the caller's buffer is gone.
  struct Counting : Writer {
    void write(std::string_view piece) override { pieces.emplace_back(piece); }
    std::vector<std::string> pieces;
  } w;
  consoleLine(w, "hello");
  // Must be an ASSERT: with no piece recorded, the index below would be out of range.
  ASSERT_EQ(w.pieces.size(), 1u);
  EXPECT_EQ(w.pieces[0].size(), 80u + 1);  // 80 columns and the line end
}

TEST(FitToWidth, CutsOrPads) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t width;
    std::string want;
  };
  // Unlike consoleLine, a cut here adds no dots. The reset after a cut colour comes on top of the
  // width, since it takes no column: "abc" fills all 3 and the sequence still follows.
  const Case cases[] = {
      {"padded", "ab", 5, "ab   "},
      {"exact", "abcde", 5, "abcde"},
      {"cut", "abcdefg", 5, "abcde"},
      {"colour closed at the cut", "\033[93mabcdefg", 3, "\033[93mabc\033[0m"},
      {"colour sequences are no columns", "\033[93mab\033[0m", 3, "\033[93mab\033[0m "},
      {"a wide character over the edge becomes a blank", "a\xe6\x97\xa5", 2, "a "},
      {"zero width", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitToWidth(c.in, c.width), c.want) << c.name;
  }
}

TEST(WrapToWidth, BreaksAtBlanksElseInsideWords) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string in;
    // The width is in columns. maxLines wins over it: once the last allowed line is reached, the
    // rest goes there uncut, however wide.
    std::size_t width, maxLines;
    Lines want;
  };
  // In "one two three" at width 7, the first seven columns end exactly before a blank, so "two"
  // stays whole. Breaking at a leading blank would give an empty first line, so " abcdef" is split
  // inside the word instead. The coloured row has 16 visible columns up to "reason" but 25 bytes,
  // so counting bytes against 18 would break it too early. A character wider than the whole width
  // can't be split and comes back as it is.
  const Case cases[] = {
      {"fits: one line", "one two", 7, 3, {"one two"}},
      {"empty", "", 7, 3, {""}},
      {"at the last blank that fits", "one two three", 8, 3, {"one two", "three"}},
      {"a blank right after the edge still breaks", "one two three", 7, 3, {"one two", "three"}},
      {"blanks at the break go", "one    two", 5, 3, {"one", "two"}},
      {"no blank: inside the word", "abcdefghij", 4, 3, {"abcd", "efgh", "ij"}},
      {"the last line holds the rest", "abcdefghij", 4, 2, {"abcd", "efghij"}},
      {"one line allowed: untouched", "one two three", 4, 1, {"one two three"}},
      {"a leading blank is no break", " abcdef", 3, 2, {" ab", "cdef"}},
      {"colour sequences take no room",
       "\033[91mDEGRADED\033[0m  reason text",
       18,
       3,
       {"\033[91mDEGRADED\033[0m  reason", "text"}},
      {"wide characters by their columns",
       "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
       4,
       3,
       {"\xe6\x97\xa5\xe6\x97\xa5", "\xe6\x97\xa5"}},
      {"nothing fits: given back whole", "\xe6\x97\xa5", 1, 3, {"\xe6\x97\xa5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapToWidth(c.in, c.width, c.maxLines), c.want) << c.name;
  }
}

TEST(StripANSI, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The letter m alone ends a sequence. In the row with 2J and H, neither letter stops the
  // removal, so the "b " after them goes too, up to and including the m.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "plain text", "plain text"},
      {"colour around a word", "\033[91mred\033[0m!", "red!"},
      {"parameters", "a\033[1;4;96mb", "ab"},
      {"runs to the next m whatever is between", "a\033[2J\033[Hb m!", "a!"},
      {"unterminated takes the rest", "keep\033[91 gone", "keep"},
      {"ESC [ at the very end", "keep\033[", "keep"},
      {"ESC not followed by [ stays", "a\033xb", "a\033xb"},
      {"lone ESC at the end stays", "a\033", "a\033"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripANSI(c.in), c.want) << c.name;
  }
}

TEST(FormatBytes, Table) {
  struct Case {
    std::uint64_t in;
    const char* want;
  };
  // Because the unit is picked before rounding, a value just under a limit shows as 1024.0 of the
  // smaller unit: 1048575 / 1024 is 1023 in integers, so it stays KiB, and 1023.999 then rounds
  // up.
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // unit chosen on the integer quotient
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {15728640000, "14.6 GiB"},
      {1099511627776, "1.0 TiB"},
      {1152921504606846975ULL, "1024.0 PiB"},
      {1152921504606846976ULL, "1.0 EiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatBytes(c.in), c.want) << c.in;
  }
}

TEST(FormatDuration, RoundedCompact) {
  struct Case {
    core::Duration in;
    const char* want;
  };
  // Rounding to whole seconds comes before the split into units, so 59.5 s becomes 60 s and prints
  // as "1m0s", not "60s". Halves go away from zero, as -1500ms shows, and a negative value that
  // rounds to zero loses its sign. Once a larger unit appears, the smaller ones are printed even
  // when zero.
  const Case cases[] = {
      {0s, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {59s, "59s"},
      {59s + 499ms, "59s"},
      {59s + 500ms, "1m0s"},
      {4min + 59s, "4m59s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1s, "1h1m1s"},
      {100h + 2s, "100h0m2s"},
      {-1500ms, "-2s"},
      {-400ms, "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace veskarine::console
