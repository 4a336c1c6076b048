/*
 * Runs one table of byte strings through Sanitize and compares each whole result, so a row pins
 * the treatment of escape sequences, controls and invalid bytes together with the final trimming.
 */
#include "internal/audit/sanitize.hpp"

#include <gtest/gtest.h>

namespace veskarine::audit {
namespace {

TEST(Sanitize, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A literal is closed after a hex escape when a hex digit follows, since \x would swallow it. In
  // the OSC row "0;" lies below 64, so 't' ends the sequence, and \x07 turns into the space in
  // "itle rest".
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "minion started", "minion started"},
      {"colour sequence around a word", "\x1b[31mred\x1b[0m", "red"},
      {"tab and line feed become spaces", "a\tb\nc", "a b c"},
      {"other controls and DEL become spaces",
       "a\x01"
       "b\x7f"
       "c\rd",
       "a b c d"},
      {"outer white space trimmed", "  \t padded \n ", "padded"},
      {"ESC before other text loses only the ESC", "\x1bxy", "xy"},
      {"ESC at the end dropped", "end\x1b", "end"},
      {"cut-off sequence dropped from the ESC", "abc\x1b[1", "abc"},
      {"OSC ends at the first code point of 64 or above", "\x1b]0;title\x07rest", "itle rest"},
      {"ESC before ESC [", "\x1b\x1b[1;2Hx", "x"},
      {"invalid byte becomes U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"invalid byte ends a sequence",
       "\x1b[\xff"
       "x",
       "x"},
      {"code points from 128 pass", "gr\xc3\xbc\xc3\x9f \xc2\x85 \xe2\x82\xac",
       "gr\xc3\xbc\xc3\x9f \xc2\x85 \xe2\x82\xac"},
      {"only controls", "\x1b[2J\x1b[H", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace veskarine::audit
