/*
 * Pins down the exact text and the exact errors of the JSON layer, from single strings and numbers
 * up to whole structs mapped by field tables. Parsed values are mostly checked by encoding them
 * again, so a change in the encoder can also fail the parse and field tests. Typed reads start
 * from a parsed object: read fills a target variable or returns an error and leaves the target as
 * it was. The field tables do the same for a whole struct, and their order decides both the key
 * order written and which error is reported first. Invalid UTF-8 and numbers at the edge of their
 * range recur throughout, because each entry point has to treat them the same way.
 */
#include "internal/core/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veskarine::core::json {
namespace {

// The expected text includes the surrounding quotes. Both members are std::string so that an input
// can hold a NUL byte with an explicit length.
struct QuotedCase {
  std::string in;
  std::string want;
};

TEST(JSONEncode, StringEscapes) {
  const QuotedCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"/", R"("/")"},
      {"\u2028 and \u2029", R"("\u2028 and \u2029")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Each invalid byte becomes one U+FFFD, written as UTF-8.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xc3(", "\"\xEF\xBF\xBD(\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since appendQuoted adds to what is already there.
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

// Doubles switch notation by magnitude: 1e20 is written out in full but 1e21 becomes 1e+21, and
// 1e-6 is 0.000001 but 1e-7 keeps its exponent. A whole double loses its fraction, so 8080.0 and
// 8080 give the same text, while negative zero keeps its sign. The 64-bit limits must come out
// digit for digit, which a detour through double would not manage: 9223372036854775807 would round
// to 9223372036854775808.
TEST(JSONEncode, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(8080), "8080"},
      {Value(8080.0), "8080"},
      {Value(0.5), "0.5"},
      {Value(-2.25), "-2.25"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1.2345678901234568e20), "123456789012345680000"},
      {Value(1e21), "1e+21"},
      {Value(-1e21), "-1e+21"},
      {Value(1.5e300), "1.5e+300"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1e-10), "1e-10"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.want) << c.want;
}

// JSON has no spelling for NaN or infinity, so the formatter falls back to null, which keeps the
// output parseable.
TEST(JSONEncode, NonFiniteDoublesAreNull) {
  EXPECT_EQ(formatDouble(std::nan("")), "null");
  EXPECT_EQ(formatDouble(std::numeric_limits<double>::infinity()), "null");
}

// The shortest text must still identify the double exactly. The literal 9007199254740993.0 is 2^53
// + 1, which a double cannot hold, so d is already 9007199254740992 before formatting; the
// comparison is with d, not with the digits in the source.
TEST(JSONEncode, NumbersReadBackAsTheSameDouble) {
  for (double d : {0.1, 1.0 / 3, 2.5e-8, 123456.789e15, 9007199254740993.0, 4.35e21}) {
    auto back = parse(formatDouble(d));
    ASSERT_TRUE(back.ok()) << formatDouble(d);
    // A whole double is written without a fraction and may read back as an integer, so the value
    // is converted with to_number instead of being fetched as a double.
    EXPECT_EQ(back->to_number<double>(), d) << formatDouble(d);
  }
}

// Keys stay in the order they were added, z before a, and the empty containers shrink to {} and
// [].
TEST(JSONEncode, CompactKeepsInsertionOrder) {
  Object o;
  o["z"] = 1;
  o["a"] = Array{true, nullptr, "x<y"};
  o["m"] = Object{};
  o["e"] = Array{};
  EXPECT_EQ(encode(o), R"({"z":1,"a":[true,null,"x\u003cy"],"m":{},"e":[]})");
  // encodeTo appends, so the text already in the string has to survive in front of the value.
  std::string out = "prefix ";
  encodeTo(out, Value(false));
  EXPECT_EQ(out, "prefix false");
}

TEST(JSONEncode, Indent) {
  Object inner;
  inner["k"] = "v";
  Object o;
  o["name"] = "a&b";
  o["list"] = Array{1, Array{}, Object{}};
  o["inner"] = inner;
  o["empty"] = Object{};
  EXPECT_EQ(encodeIndent(o),
            "{\n"
            "  \"name\": \"a\\u0026b\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(encodeIndent(Array{1, 2}, "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(encodeIndent(Value("s")), "\"s\"");
  EXPECT_EQ(encodeIndent(Object{}), "{}");
}

// An empty string, zero, false and an empty vector add no key at all, which is why s0, i0, b0 and
// v0 are missing from the result. A negative number is not empty, so i2 stays.
TEST(JSONBuild, OmitEmptyAndHelpers) {
  Object o;
  putOmitEmpty(o, "s0", std::string_view());
  putOmitEmpty(o, "s1", "text");  // a literal must stay a string, not become true
  putOmitEmpty(o, "s2", std::string("str"));
  putOmitEmpty(o, "i0", 0);
  putOmitEmpty(o, "i1", 7);
  putOmitEmpty(o, "i2", std::int64_t{-3});
  putOmitEmpty(o, "b0", false);
  putOmitEmpty(o, "b1", true);
  putOmitEmpty(o, "v0", std::vector<std::string>{});
  putOmitEmpty(o, "v1", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(encode(o), R"({"s1":"text","s2":"str","i1":7,"i2":-3,"b1":true,"v1":["a","b"]})");

  // Keys are ordered by byte value, so the upper-case B comes before a.
  EXPECT_EQ(encode(stringMap({{"b", "2"}, {"a", "1"}, {"B", "0"}})), R"({"B":"0","a":"1","b":"2"})");
  EXPECT_EQ(encode(stringArray({})), "[]");
  // A default Time is the first instant of year 1, not the Unix epoch. Below it, 500'000'000
  // nanoseconds print as .5 because trailing zeros of the fraction are dropped.
  EXPECT_EQ(encode(timeValue(Time())), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(encode(timeValue(Time::fromUnix(1, 500'000'000))), R"("1970-01-01T00:00:01.5Z")");

  Object unsorted;
  unsorted["zeta"] = 1;
  unsorted["alpha"] = Object{{"y", 1}, {"x", 2}};
  unsorted["Mid"] = 3;
  // Only the top level is sorted; inner objects are values.
  EXPECT_EQ(encode(sortedKeys(unsorted)), R"({"Mid":3,"alpha":{"y":1,"x":2},"zeta":1})");
}

// Blanks around the value are allowed, but a second value or stray text after it is an error. For
// a repeated key the last value wins. A number too large for a double is refused even deep inside
// an array, whereas one too small, such as 1e-400, quietly becomes 0.
TEST(JSONParse, ExactlyOneValue) {
  struct Case {
    std::string in;
    bool ok;
    std::string reencoded;
  };
  const Case cases[] = {
      {R"({"a":[1,2.5,"x"],"b":null})", true, R"({"a":[1,2.5,"x"],"b":null})"},
      {" \n\t 42 \r\n", true, "42"},
      {"\"\\u003c\\u2028\"", true, R"("\u003c\u2028")"},
      {R"({"a":1,"a":2})", true, R"({"a":2})"},
      {"", false, ""},
      {"   ", false, ""},
      {"{} {}", false, ""},
      {"1 2", false, ""},
      {"[1,]", false, ""},
      {"{\"a\":1", false, ""},
      {"nul", false, ""},
      {"'x'", false, ""},
      {"[1] x", false, ""},
      {"1e400", false, ""},
      {"[-1e400]", false, ""},
      {"1e-400", true, "0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    EXPECT_EQ(v.ok(), c.ok) << c.in;
    // The value is read only when parsing succeeded, and compared only when success was expected;
    // a wrong outcome has already been reported by the check above.
    if (v.ok() && c.ok) {
      EXPECT_EQ(encode(*v), c.reencoded);
    } else if (!v.ok()) {
      // rfind with position 0 can match only at the start, so this tests that the message begins
      // with the prefix.
      EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u) << v.error().message();
    }
  }
}

// Numbers with a fraction or an exponent read as the nearest double, so
// encoding and reading again never drifts.
TEST(JSONParse, NumbersReadAsTheNearestDouble) {
  // Most of these texts are long or sit at the edge of the double range, where accumulating digits
  // in floating point can miss the nearest value by one step. The whole number
  // 55555555555555555550 exceeds the unsigned 64-bit limit of 18446744073709551615, so it has to
  // become a double as well.
  for (std::string text :
       {"55555555555555555550", "55555555555555560000", "0.30000000000000004", "2.2250738585072011e-308",
        "1.7976931348623157e308", "9007199254740993.0", "-123456789012345678901234567890e-10", "4.9e-324"}) {
    // from_chars rounds correctly and serves as the independent reference for the parser.
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    // Both entry points run on the same text, so they cannot drift apart in how they round.
    for (bool first : {false, true}) {
      auto v = first ? parseFirst(text) : parse(text);
      ASSERT_TRUE(v.ok()) << text;
      EXPECT_EQ(v->to_number<double>(), want) << text;
      // Encoding, parsing and encoding again must give the same text; otherwise a stored document
      // would change with each rewrite.
      auto again = parse(encode(*v));
      ASSERT_TRUE(again.ok()) << encode(*v);
      EXPECT_EQ(encode(*again), encode(*v)) << text;
    }
  }
  // The same rounding has to hold for numbers inside containers: the digits ...5550 come back as
  // ...60000, the shortest text for that double.
  auto inside = parse(R"({"payload":[55555555555555555550,0.1]})");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(encode(*inside), R"({"payload":[55555555555555560000,0.1]})");
}

// Pieces of any size read as the whole text does, numbers split across
// pieces included; what follows the value is not taken.
TEST(JSONParse, StreamParserReadsPiecesAsTheWholeText) {
  const std::string withBadUTF8 =
      std::string(R"({"a":[1,2.5,"x\u2028"],"n":55555555555555560000,"k)") + "\xff\":\"v\"}";
  for (const std::string& text : std::vector<std::string>{withBadUTF8, "0.30000000000000004",
                                                          "-12345678901234567890123", "[1e-400, true, null]"}) {
    // The one-shot parser sets the expected result, so this test checks agreement between the two
    // parsers and not the absolute value.
    const std::string want = encode(*parse(text));
    // Step 1 cuts at each byte boundary, and the larger steps shift the cuts to other places in
    // tokens and numbers. The last piece may be shorter, since substr stops at the end of the
    // text.
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      StreamParser p;
      for (std::size_t at = 0; at < text.size(); at += step) {
        auto n = p.write(std::string_view(text).substr(at, step));
        ASSERT_TRUE(n.ok()) << text << " step " << step << ": " << n.error().message();
      }
      // A bare number could go on in the next piece, so only finish can settle that it is
      // complete. The order is write, finish, then release.
      ASSERT_TRUE(p.finish().ok());
      ASSERT_TRUE(p.done());
      auto v = p.release();
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(encode(*v), want) << text << " step " << step;
    }
  }
  StreamParser first;
  auto used = first.write(R"({"a":1} {"b":2})");
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, 8u);  // the value and the blank after it
  EXPECT_TRUE(first.done());
  EXPECT_EQ(encode(*first.release()), R"({"a":1})");

  // After the failed "]" the parser is given "2]", which would have completed "[1," correctly. It
  // must still be refused, and neither done nor release may report a value.
  StreamParser bad;
  EXPECT_TRUE(bad.write("[1,").ok());
  EXPECT_FALSE(bad.write("]").ok());
  EXPECT_FALSE(bad.write("2]").ok()) << "an error stays";
  EXPECT_FALSE(bad.done());
  EXPECT_FALSE(bad.release().ok());
  // Each piece so far was valid, so the missing rest of the object shows only when finish is
  // called.
  StreamParser cut;
  EXPECT_TRUE(cut.write("{\"a\":").ok());
  EXPECT_FALSE(cut.finish().ok());
  // Magnitude is judged late: 1e400 is well-formed, so write and finish accept it, and the range
  // error appears at release. Callers have to check that result too.
  StreamParser huge;
  EXPECT_TRUE(huge.write("1e400").ok());
  EXPECT_TRUE(huge.finish().ok());
  EXPECT_FALSE(huge.release().ok());
}

// Exactly 1000 nested arrays are accepted and 1001 are refused, by both entry points. The limit
// keeps hostile or broken input from nesting without bound.
TEST(JSONParse, DepthLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(1000)).ok());
  EXPECT_FALSE(parse(nested(1001)).ok());
  EXPECT_FALSE(parseFirst(nested(1001)).ok());
}

// Repair applies to keys as well as values. In "a\xc3(" the lone lead byte becomes one U+FFFD and
// the bracket after it is kept, while the three bytes of the encoded surrogate become three
// replacements.
TEST(JSONParse, InvalidUTF8IsRepaired) {
  auto v = parse("{\"k\xff\":\"a\xc3(\",\"list\":[\"\xed\xa0\x80\"]}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const Object& o = v->get_object();
  // The lookup uses the repaired spelling, because the original bytes no longer exist as a key.
  const Value* s = o.if_contains("k\xEF\xBF\xBD");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get_string(), "a\xEF\xBF\xBD(");
  EXPECT_EQ(o.at("list").get_array()[0].get_string(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The count covers blanks before the value but not those after it: two blanks plus [1,2] give 7,
// and "123 456" gives 3. This differs from StreamParser::write, which also counts the blank that
// follows a finished value.
TEST(JSONParse, FirstValueOnly) {
  struct Case {
    std::string in;
    std::string reencoded;
    std::size_t consumed;
  };
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})", 7},
      {R"(  [1,2]{"next":true})", "[1,2]", 7},
      {"123", "123", 3},
      {"123 456", "123", 3},
      {"\"s\"\n", "\"s\"", 3},
      {"true,false", "true", 4},
  };
  for (const auto& c : cases) {
    // Starts at a number that no case expects, so a count that was never written cannot pass.
    std::size_t consumed = 99;
    auto v = parseFirst(c.in, &consumed);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(encode(*v), c.reencoded);
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
  EXPECT_TRUE(parseFirst("{}").ok());  // consumed is optional
  // Text after the value is ignored, yet the value itself must be complete and in range: 1e999
  // fails although the object around it is well-formed.
  for (std::string bad : {"", "  ", "{\"a\":", "[1,}", "\"open", "{\"n\":1e999} x"}) {
    EXPECT_FALSE(parseFirst(bad).ok()) << bad;
  }
}

// A key that is missing and a key set to null are both a success with no effect, so callers can
// preset defaults and then read over them. The starting values differ from the type defaults, so
// that a target reset to empty or zero would be noticed.
TEST(JSONRead, AbsentAndNullLeaveTheTargetUnchanged) {
  auto parsed = parse(R"({"n":null})");
  ASSERT_TRUE(parsed.ok());
  // A reference into the parsed result, which therefore has to outlive the reads.
  const Object& o = parsed->get_object();
  for (std::string_view key : {"n", "absent"}) {
    std::string s = "keep";
    bool b = true;
    std::int64_t i64 = 5;
    int i = 6;
    std::uint64_t u = 7;
    double d = 8.5;
    std::vector<std::string> list{"x"};
    std::map<std::string, std::string> m{{"k", "v"}};
    Time t = Time::fromUnix(100);
    EXPECT_TRUE(read(o, key, s).ok());
    EXPECT_TRUE(read(o, key, b).ok());
    EXPECT_TRUE(read(o, key, i64).ok());
    EXPECT_TRUE(read(o, key, i).ok());
    EXPECT_TRUE(read(o, key, u).ok());
    EXPECT_TRUE(read(o, key, d).ok());
    EXPECT_TRUE(read(o, key, list).ok());
    EXPECT_TRUE(read(o, key, m).ok());
    EXPECT_TRUE(read(o, key, t).ok());
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(b);
    EXPECT_EQ(i64, 5);
    EXPECT_EQ(i, 6);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(d, 8.5);
    EXPECT_EQ(list, std::vector<std::string>{"x"});
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(t, Time::fromUnix(100));
  }
  // A Value takes null as a value, but stays unchanged when the key is absent.
  Value v = "before";
  EXPECT_TRUE(read(o, "absent", v).ok());
  EXPECT_EQ(v, Value("before"));
  EXPECT_TRUE(read(o, "n", v).ok());
  EXPECT_TRUE(v.is_null());
}

// The same number -12 goes into both signed widths, big fits only the unsigned 64-bit target, and
// the whole number 3 is accepted for a double. A time with an offset is normalised to UTC when
// printed: 15:45:07.5 at +02:00 is 13:45:07.5Z.
TEST(JSONRead, Values) {
  auto parsed = parse(R"({"s":"a\u0026b","b":true,"i":-12,"big":18446744073709551615,
    "d":2.5,"di":3,"list":["x","y"],"map":{"k":"v","a":"b"},"t":"2026-12-22T15:45:07.5+02:00",
    "raw":{"nested":[1,{"x":null}]}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Object& o = parsed->get_object();
  std::string s;
  bool b = false;
  std::int64_t i64 = 0;
  int i = 0;
  std::uint64_t u = 0;
  double d = 0;
  double di = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> m;
  Time t;
  Value raw;
  EXPECT_TRUE(read(o, "s", s).ok());
  EXPECT_TRUE(read(o, "b", b).ok());
  EXPECT_TRUE(read(o, "i", i64).ok());
  EXPECT_TRUE(read(o, "i", i).ok());
  EXPECT_TRUE(read(o, "big", u).ok());
  EXPECT_TRUE(read(o, "d", d).ok());
  EXPECT_TRUE(read(o, "di", di).ok());
  EXPECT_TRUE(read(o, "list", list).ok());
  EXPECT_TRUE(read(o, "map", m).ok());
  EXPECT_TRUE(read(o, "t", t).ok());
  EXPECT_TRUE(read(o, "raw", raw).ok());
  EXPECT_EQ(s, "a&b");
  EXPECT_TRUE(b);
  EXPECT_EQ(i64, -12);
  EXPECT_EQ(i, -12);
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(di, 3.0);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "b"}, {"k", "v"}}));
  EXPECT_EQ(t.formatRFC3339Nano(), "2026-12-22T13:45:07.5Z");
  EXPECT_EQ(encode(raw), R"({"nested":[1,{"x":null}]})");
}

// Messages name the JSON kind found, the key and the wanted type. An integer target accepts only
// an integer spelling, so 1e3 is refused although it equals 1000. When an element of a list or map
// is wrong, the message gives the key of the container with the element type, string.
TEST(JSONRead, RefusedValues) {
  auto parsed = parse(R"({"s":"x","n":1,"f":1.5,"e":1e3,"neg":-1,"b":false,"a":["x",2],
    "o":{"k":1},"huge":18446744073709551615,"over":99999999999999999999,
    "i32over":2147483648,"i32under":-2147483649,"t":"2026-13-01T00:00:00Z","tn":5})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Object& o = parsed->get_object();
  std::string s = "keep";
  bool b = true;
  std::int64_t i64 = 5;
  int i = 6;
  std::uint64_t u = 7;
  double d = 8;
  std::vector<std::string> list{"keep"};
  std::map<std::string, std::string> m{{"keep", "1"}};
  Time t = Time::fromUnix(9);

  // The results are collected while the table is being initialised, so all reads have run, in the
  // order listed, before the loop looks at the first message.
  struct Case {
    Result<void> got;
    std::string want;
  };
  const Case cases[] = {
      {read(o, "n", s), R"(json: cannot unmarshal number into field "n" of type string)"},
      {read(o, "s", b), R"(json: cannot unmarshal string into field "s" of type bool)"},
      {read(o, "f", i64), R"(json: cannot unmarshal number into field "f" of type int64)"},
      {read(o, "e", i64), R"(json: cannot unmarshal number into field "e" of type int64)"},
      {read(o, "huge", i64), R"(json: cannot unmarshal number into field "huge" of type int64)"},
      {read(o, "over", i64), R"(json: cannot unmarshal number into field "over" of type int64)"},
      {read(o, "f", i), R"(json: cannot unmarshal number into field "f" of type int)"},
      {read(o, "i32over", i), R"(json: cannot unmarshal number into field "i32over" of type int)"},
      {read(o, "i32under", i), R"(json: cannot unmarshal number into field "i32under" of type int)"},
      {read(o, "neg", u), R"(json: cannot unmarshal number into field "neg" of type uint64)"},
      {read(o, "e", u), R"(json: cannot unmarshal number into field "e" of type uint64)"},
      {read(o, "b", d), R"(json: cannot unmarshal bool into field "b" of type float64)"},
      {read(o, "o", list), R"(json: cannot unmarshal object into field "o" of type []string)"},
      {read(o, "a", list), R"(json: cannot unmarshal number into field "a" of type string)"},
      {read(o, "a", m), R"(json: cannot unmarshal array into field "a" of type map[string]string)"},
      {read(o, "o", m), R"(json: cannot unmarshal number into field "o" of type string)"},
      {read(o, "tn", t), R"(json: cannot unmarshal number into field "tn" of type time.Time)"},
      {read(o, "t", t), R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // None of the failed reads may leave traces. The array ["x",2] fails only at its second element,
  // so the list must not have taken over "x" by then.
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i64, 5);
  EXPECT_EQ(i, 6);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(d, 8);
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
  EXPECT_EQ(m.count("keep"), 1u);
  EXPECT_EQ(t, Time::fromUnix(9));
}

// Both ends of each signed range must be accepted; one step beyond the int limits is covered by
// the refused values. Negative zero is valid for an unsigned target, and z starts at 1 so that a
// skipped read would show.
TEST(JSONRead, IntegerLimits) {
  auto parsed = parse(R"({"min":-9223372036854775808,"max":9223372036854775807,
    "imax":2147483647,"imin":-2147483648,"zero":-0})");
  ASSERT_TRUE(parsed.ok());
  const Object& o = parsed->get_object();
  std::int64_t a = 0;
  std::int64_t b = 0;
  int c = 0;
  int d = 0;
  std::uint64_t z = 1;
  EXPECT_TRUE(read(o, "min", a).ok());
  EXPECT_TRUE(read(o, "max", b).ok());
  EXPECT_TRUE(read(o, "imax", c).ok());
  EXPECT_TRUE(read(o, "imin", d).ok());
  EXPECT_TRUE(read(o, "zero", z).ok());
  EXPECT_EQ(a, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(c, std::numeric_limits<int>::max());
  EXPECT_EQ(d, std::numeric_limits<int>::min());
  EXPECT_EQ(z, 0u);
}

// The read functions do their own repair and do not rely on the parser having done it. This holds
// for list elements and for both the keys and the values of a map.
TEST(JSONRead, StringsAreRepaired) {
  Object o;
  o["s"] = "a\xff";  // built directly, so parse's repair did not run
  o["l"] = Array{"\xc3"};
  o["m"] = Object{{"k\xfe", "v\xfd"}};
  std::string s;
  std::vector<std::string> l;
  std::map<std::string, std::string> m;
  EXPECT_TRUE(read(o, "s", s).ok());
  EXPECT_TRUE(read(o, "l", l).ok());
  EXPECT_TRUE(read(o, "m", m).ok());
  EXPECT_EQ(s, "a\xEF\xBF\xBD");
  EXPECT_EQ(l, std::vector<std::string>{"\xEF\xBF\xBD"});
  EXPECT_EQ(m.at("k\xEF\xBF\xBD"), "v\xEF\xBF\xBD");
}

// Signed, unsigned and floating-point values share the one name "number", so messages do not
// reveal how a number is stored.
TEST(JSONKinds, KindNameAndAsObject) {
  const std::pair<Value, std::string_view> cases[] = {
      {Value(nullptr), "null"}, {Value(true), "bool"},  {Value(1), "number"},      {Value(1u), "number"},
      {Value(1.5), "number"},   {Value("s"), "string"}, {Value(Array{}), "array"}, {Value(Object{}), "object"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(kindName(v), want);

  Value obj = Object{{"a", 1}};
  auto got = asObject(obj);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->size(), 1u);
  // The second argument replaces the word "object" in the message, so a caller can name what it
  // expected.
  auto bad = asObject(Value(Array{}), "manifest");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into manifest");
  EXPECT_EQ(asObject(Value(nullptr)).error().message(), "json: cannot unmarshal null into object");
}

// ---- field tables ----

struct Endpoint {
  std::string Host;
  int Port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Has one member for each kind of field the tables support, including optionals, nested records
// and a custom conversion.
struct Sample {
  std::string ID;
  std::string Note;
  bool Flag = false;
  std::int64_t Size = 0;
  Time At;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::optional<std::string> Alias;
  // Unlike Alias, this can tell an explicit null from a missing key: the optional is then set and
  // holds a null Value.
  std::optional<Value> Extra;
  Endpoint Target;
  Endpoint Backup;
  int Raw = 0;  // written as text
  // Memberwise comparison lets the round-trip tests check the whole struct at once, so a newly
  // added member without a table entry fails as soon as a test gives it a value.
  bool operator==(const Sample&) const = default;
};

// Must stand before the sample table, which takes it as a template argument; that is also why it
// is constexpr at namespace scope.
constexpr Field<Endpoint> kEndpointFields[] = {
    field<&Endpoint::Host, Omit::Empty>("host"),
    field<&Endpoint::Port, Omit::Empty>("port"),
};

// The order of entries is part of the format: keys are written in it, and the first failing entry
// decides the error. Entries without Omit::Empty appear even when empty, which is why an unset
// time, an empty map and a missing alias still produce a key.
constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::ID>("id"),
    field<&Sample::Note, Omit::Empty>("note"),
    field<&Sample::Flag, Omit::Empty>("flag"),
    field<&Sample::Size>("size"),
    field<&Sample::At>("at"),
    field<&Sample::Tags, Omit::Empty>("tags"),
    field<&Sample::Labels>("labels"),
    field<&Sample::Alias>("alias"),
    field<&Sample::Extra, Omit::Empty>("extra"),
    nested<&Sample::Target, kEndpointFields>("target", "core.Endpoint"),
    nested<&Sample::Backup, kEndpointFields, Omit::Empty>("backup", "core.Endpoint"),
    custom<Sample>(
        "raw", [](Object& o, const Field<Sample>& f, const Sample& s) { o[f.key] = std::to_string(s.Raw); },
        [](const Object& o, const Field<Sample>& f, Sample& s) -> Result<void> {
          std::string text;
          // An absent or null key leaves text empty and r successful, so this returns success
          // without touching Raw; a wrong type returns the error from read.
          if (auto r = read(o, f.key, text); !r || text.empty()) return r;
          s.Raw = std::stoi(text);
          return ok();
        }),
};

// Chooses values that are easy to lose: an alias that is set but empty, an extra that is set but
// null, and a backup with no host, of which only the port is written.
Sample fullSample() {
  Sample s;
  s.ID = "s1";
  s.Note = "<n>";
  s.Flag = true;
  s.Size = -7;
  s.At = *parseRFC3339("2026-12-22T13:45:07.5Z");
  s.Tags = {"a", "b"};
  s.Labels = {{"z", "1"}, {"a", "2"}};
  s.Alias = "";
  s.Extra = Value(nullptr);
  s.Target = {"h", 80};
  s.Backup = {"", 1};
  s.Raw = 12;
  return s;
}

// Labels come out sorted because std::map orders them, whatever the order of insertion. Alias is
// set to an empty string and still appears as "", since only an optional without a value counts as
// missing.
TEST(JSONFields, EncodeWritesTheTableInOrderAndLeavesOutEmptyValues) {
  EXPECT_EQ(encode(encodeFields(fullSample(), kSampleFields)),
            R"({"id":"s1","note":"\u003cn\u003e","flag":true,"size":-7,"at":"2026-12-22T13:45:07.5Z",)"
            R"("tags":["a","b"],"labels":{"a":"2","z":"1"},"alias":"","extra":null,)"
            R"("target":{"host":"h","port":80},"backup":{"port":1},"raw":"12"})");
  // Empty: Omit::Empty keys are gone, an empty optional without it is null,
  // a nested record is written even when all its keys are left out.
  EXPECT_EQ(encode(encodeFields(Sample{}, kSampleFields)),
            R"({"id":"","size":0,"at":"0001-01-01T00:00:00Z","labels":{},"alias":null,"target":{},"raw":"0"})");
}

// Keys left out of the text must read back as the member defaults, or the empty sample would not
// compare equal.
TEST(JSONFields, DecodeReadsBackWhatWasWritten) {
  for (const Sample& s : {fullSample(), Sample{}}) {
    auto back = decodeRecord(encodeFields(s, kSampleFields), "core.Sample", kSampleFields);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Sample{} writes "alias": null, which reads back as no alias.
    EXPECT_EQ(*back, s);
  }
}

// Keys that the table does not list are skipped whatever they contain. A null for a nested record
// counts as absent, so Target keeps its defaults.
TEST(JSONFields, AbsentNullAndUnknownKeys) {
  auto s = decodeRecord(*parse(R"({"id":null,"alias":null,"target":null,"unknown":[1,{"x":2}],"size":3})"),
                        "core.Sample", kSampleFields);
  ASSERT_TRUE(s.ok()) << s.error().message();
  Sample want;
  want.Size = 3;
  EXPECT_EQ(*s, want);
  // An optional Value keeps an explicit null apart from an absent key.
  auto withNull = decodeRecord(*parse(R"({"extra":null})"), "core.Sample", kSampleFields);
  ASSERT_TRUE(withNull.ok());
  ASSERT_TRUE(withNull->Extra.has_value());
  EXPECT_TRUE(withNull->Extra->is_null());
  auto nested =
      decodeRecord(*parse(R"({"alias":"x","extra":{"k":[1]},"target":{"port":9}})"), "core.Sample", kSampleFields);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Alias, "x");
  EXPECT_EQ(encode(*nested->Extra), R"({"k":[1]})");
  EXPECT_EQ(nested->Target, (Endpoint{"", 9}));

  // decodeFields leaves what the object does not name as it was.
  Sample kept = fullSample();
  // A nested record is merged rather than replaced: only the port is named, so the host "h" from
  // the full sample stays.
  ASSERT_TRUE(decodeFields(*parse(R"({"id":"s2","target":{"port":81}})")->if_object(), kept, kSampleFields).ok());
  Sample want2 = fullSample();
  want2.ID = "s2";
  want2.Target.Port = 81;
  EXPECT_EQ(kept, want2);
}

// An error inside a nested record names only the inner key, "port", without the path to it. At the
// top level null is refused, although a null field is accepted.
TEST(JSONFields, WrongTypesFailWithTheFirstFieldInTableOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":1})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"flag":"yes"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"size":1.5})", R"(json: cannot unmarshal number into field "size" of type int64)"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday": not an RFC 3339 date-time (2006-01-02T15:04:05Z07:00))"},
      {R"({"tags":["a",1]})", R"(json: cannot unmarshal number into field "tags" of type string)"},
      {R"({"alias":true})", R"(json: cannot unmarshal bool into field "alias" of type string)"},
      {R"({"target":"h:80"})", R"(json: cannot unmarshal string into field "target" of type core.Endpoint)"},
      {R"({"target":{"port":"80"}})", R"(json: cannot unmarshal string into field "port" of type int)"},
      {R"({"raw":5})", R"(json: cannot unmarshal number into field "raw" of type string)"},
      // Two wrong keys: the one earlier in the table is reported, whatever
      // the order in the text.
      {R"({"target":1,"id":2})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {"[]", "json: cannot unmarshal array into core.Sample"},
      {"null", "json: cannot unmarshal null into core.Sample"},
  };
  for (const auto& [text, want] : cases) {
    auto s = decodeRecord(*parse(text), "core.Sample", kSampleFields);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace veskarine::core::json
