/*
 * Feeds tables of byte strings to the text helpers: quoting, hex and base64, space handling,
 * splitting, case mapping and UTF-8. Encoders are compared with fixed text and their output is
 * decoded again, so the two directions are held to each other as well as to the expected bytes.
 * Malformed UTF-8 recurs in the tables, since quoting, trimming, field splitting, decoding and
 * repair each have to deal with bytes that form no character.
 */
#include "internal/core/text.hpp"

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

TEST(Quote, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"<>&'/", R"("<>&'/")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\u0085\u009f", R"("\u0085\u009f")"},  // C1 controls
      {"a\u00a0b\u2028\u2029\u200b\ufeff", R"("a\u00a0b\u2028\u2029\u200b\ufeff")"},
      {"\ue000\uffff", R"("\ue000\uffff")"},  // private use, noncharacter
      {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate's encoding
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\ufffd", "\"\ufffd\""},                       // a real U+FFFD is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string bytes("\x00\x01\x7f\x80\xfe\xff", 6);
  EXPECT_EQ(hexEncode(bytes), "00017f80feff");
  EXPECT_EQ(hexEncode(""), "");
  // Decoding takes both letter cases, while encoding gives lower case.
  auto back = hexDecode("00017F80FEff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(*hexDecode(""), "");
  // Refused are odd lengths, a bad digit in either half of a pair, blanks at either end and a 0x
  // prefix.
  for (std::string bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00"}) {
    EXPECT_FALSE(hexDecode(bad).ok()) << bad;
  }
}

TEST(Base64, Standard) {
  // The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, so they use just the two
  // characters in which the standard and the URL alphabet differ.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64Encode(raw), enc);
    auto back = base64Decode(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.error().message();
    EXPECT_EQ(*back, raw);
  }
  // Padding must be complete and come last: Zg==Zg== is refused although each half would decode
  // alone. The URL alphabet, blanks and tabs are refused too, and a line break does not excuse a
  // surplus padding character.
  for (std::string bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm9v=", "Zm=v", "-_-_", "Zm 9v", "Zm9v\t",
                          "Zg=\x80", "Zm9v\n="}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
  // Line breaks of wrapped output are skipped.
  EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  // A line break may even stand between the two padding characters.
  EXPECT_EQ(*base64Decode("Zg=\n="), "f");
}

TEST(Base64, URLRaw) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64URLEncode(raw), enc);
    auto back = base64URLDecode(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.error().message();
    EXPECT_EQ(*back, raw);
  }
  // Padding is refused in this form, and so is one character left over after the groups of four:
  // the Z in Zm9vZ carries six bits, too few for a byte. Line breaks do not count, so the last
  // input is the same case again.
  for (std::string bad : {"Zg==", "Zm8=", "Z", "Zm9vZ", "+/+/", "Zm9v.", "Zm9v\n\nZ"}) {
    EXPECT_FALSE(base64URLDecode(bad).ok()) << bad;
  }
  EXPECT_EQ(*base64URLDecode("Zm9v\nYg"), "foob");
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256 down to 249 cover each remainder modulo 3, so the last group is tried with one,
  // two and three bytes.
  for (std::size_t n = 0; n < 8; ++n) {
    const std::string s = all.substr(0, all.size() - n);
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
    EXPECT_EQ(*base64URLDecode(base64URLEncode(s)), s);
  }
}

TEST(Space, IsSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isSpace(c)) << static_cast<std::uint32_t>(c);
  }
  // Invalid bytes decode to kReplacementChar, so counting it as space would make them look like
  // blanks.
  for (char32_t c : {U'a', U'\0', U'\x1c', U'\u200b', U'\ufeff', U'\u180e', kReplacementChar}) {
    EXPECT_FALSE(isSpace(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Space, TrimAndFields) {
  // The last case puts a stray 80 before U+3000 (e3 80 80): trimming from the end must take
  // exactly those three bytes and leave the stray one.
  const std::pair<std::string, std::string> trims[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2003\u0085", "x"},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {" \xc2", "\xc2"},
      {"\xe3\x80\x80", ""},
      {"x\x80\xe3\x80\x80", "x\x80"},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trimSpace(in), want) << in;

  using V = std::vector<std::string_view>;
  // A run of space is one separator, and space at either end gives no empty field.
  EXPECT_EQ(fields("  a  b\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(fields("one\u00a0two\u2028three"), (V{"one", "two", "three"}));
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \u3000 "), V{});
  EXPECT_EQ(fields("solo"), V{"solo"});
  EXPECT_EQ(fields("\xff \xfe"), (V{"\xff", "\xfe"}));
}

TEST(Split, AndJoin) {
  using V = std::vector<std::string_view>;
  // Unlike fields, split keeps empty pieces: n separators give n + 1 pieces, so empty text gives
  // one empty piece.
  EXPECT_EQ(split("", ","), V{""});
  EXPECT_EQ(split("a", ","), V{"a"});
  EXPECT_EQ(split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(split("a::b::c", "::"), (V{"a", "b", "c"}));
  // Matches are taken from the left without overlap, which leaves a single colon.
  EXPECT_EQ(split(":::", "::"), (V{"", ":"}));
  // An empty separator splits into characters, not bytes: the second piece is two bytes long.
  EXPECT_EQ(split("a\u00e9", ""), (V{"a", "\u00e9"}));

  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  // Case mapping changes ASCII letters and leaves the accented ones alone.
  EXPECT_EQ(toLower("MiXeD \u00c9 123"), "mixed \u00c9 123");
  EXPECT_EQ(toUpper("MiXeD \u00e9 123"), "MIXED \u00e9 123");
}

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // The valid cases take the first and last code point of each encoded length and both edges of
  // the surrogate gap. A real U+FFFD differs from a failed decoding by its size alone, 3 against
  // 1; empty input gives size 0.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kReplacementChar, 3},
      {"\xe2\x82\xacrest", 0x20AC, 3},
      // Invalid: each gives U+FFFD with size 1.
      {"\x80", kReplacementChar, 1},
      {"\xbf", kReplacementChar, 1},
      {"\xc0\x80", kReplacementChar, 1},      // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1},      // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1},  // overlong
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1},
      {"\xed\xa0\x80", kReplacementChar, 1},      // U+D800
      {"\xed\xbf\xbf", kReplacementChar, 1},      // U+DFFF
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // U+110000
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xff", kReplacementChar, 1},
      {"\xc2", kReplacementChar, 1},          // truncated
      {"\xe2\x82", kReplacementChar, 1},      // truncated
      {"\xf0\x9f\x98", kReplacementChar, 1},  // truncated
      {"\xc2\x41", kReplacementChar, 1},      // bad continuation
      {"\xe2\x28\xa1", kReplacementChar, 1},
      {"\xf0\x9f\x98\x28", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    // Starts from a size that no case expects, so a call that leaves it unset is noticed.
    std::size_t size = 99;
    EXPECT_EQ(decodeRune(c.in, &size), c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(size, c.size) << ::testing::PrintToString(c.in);
  }
}

TEST(UTF8, AppendRuneRoundTrips) {
  for (char32_t c : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
                     char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    appendRune(s, c);
    std::size_t size = 0;
    EXPECT_EQ(decodeRune(s, &size), c);
    EXPECT_EQ(size, s.size());
  }
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD is appended in their place.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    appendRune(s, bad);
    EXPECT_EQ(s, "\ufffd");
  }
}

TEST(UTF8, ValidateAndRepair) {
  // One literal breaks off after \xff because a hex escape would take the following b as another
  // digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ascii", "ascii"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe2\x82", "\ufffd\ufffd"},  // each byte of a truncated sequence
      {"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"},
      {"\xc0\xaf", "\ufffd\ufffd"},
      {"\xf0\x9f\x98\x80\xf0", "\U0001F600\ufffd"},
  };
  for (const auto& [in, want] : cases) {
    // Valid text must come back unchanged, so comparing the input with the wanted output also
    // tells whether the input is valid.
    EXPECT_EQ(validUTF8(in), in == want) << ::testing::PrintToString(in);
    EXPECT_EQ(toValidUTF8(in), want) << ::testing::PrintToString(in);
    EXPECT_TRUE(validUTF8(toValidUTF8(in)));
  }
}

}  // namespace
}  // namespace veskarine::core
