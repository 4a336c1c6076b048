#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/console/console.hpp"

namespace veskarine::console {
namespace {

using namespace std::chrono_literals;

std::string framed(std::string_view text) {
  StringWriter w;
  consoleLine(w, text);
  return w.text;
}

TEST(ConsoleLine, WidthPadAndCut) {
  const std::string x80(80, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty text is all pad", "", "| " + std::string(82, ' ') + " |\n"},
      {"short text padded to 82", "abc", "| abc" + std::string(79, ' ') + " |\n"},
      {"81 visible: one blank", x80 + "y", "| " + x80 + "y" + " " + " |\n"},
      {"82 visible: no pad", x80 + "yz", "| " + x80 + "yz |\n"},
      {"83 visible: first 78 bytes, dots, one blank", x80 + "yz!", "| " + x80.substr(0, 78) + "... " + " |\n"},
      {"far too long: cut the same way", std::string(300, 'q'), "| " + std::string(78, 'q') + "... " + " |\n"},
      {"escape sequences do not count", "\033[92m" + x80 + "yz\033[0m", "| \033[92m" + x80 + "yz\033[0m |\n"},
      {"escape sequence with parameters", "\033[1;91m" + x80 + "\033[0m", "| \033[1;91m" + x80 + "\033[0m   |\n"},
      // ESC plus x is two visible bytes: 2 + 80 = 82 fits, 2 + 81 does not.
      {"ESC not followed by [ counts", "\033x" + x80, "| \033x" + x80 + " |\n"},
      {"ESC not followed by [ can push past 82", "\033x" + x80 + "y", "| \033x" + x80.substr(0, 76) + "... " + " |\n"},
      // The cut is by bytes, sequences included: 5 + 73 bytes kept.
      {"cut counts escape bytes", "\033[91m" + std::string(90, 'a'),
       "| \033[91m" + std::string(73, 'a') + "..." + std::string(6, ' ') + " |\n"},
      // A sequence cut open swallows the rest, dots included, from the width.
      {"cut inside a sequence", std::string(76, 'b') + "\033[91m" + std::string(10, 'c'),
       "| " + std::string(76, 'b') + "\033[..." + std::string(6, ' ') + " |\n"},
      // Non-ASCII counts by bytes: 41 two-byte characters fill 82 columns.
      {"UTF-8 counts its bytes",
       [] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s = "| ";
         for (int i = 0; i < 41; ++i) s += "\xc3\xa9";
         return s + " |\n";
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(framed(c.in), c.want) << c.name;
  }
}

TEST(ConsoleLine, WritesOneWholeLine) {
  struct Counting : Writer {
    void write(std::string_view piece) override { pieces.emplace_back(piece); }
    std::vector<std::string> pieces;
  } w;
  consoleLine(w, "hello");
  ASSERT_EQ(w.pieces.size(), 1u);
  EXPECT_EQ(w.pieces[0].size(), 86u + 1);  // 86 columns and the line end
}

TEST(StripANSI, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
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
