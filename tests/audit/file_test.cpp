/*
 * Tests how audit records turn into JSON and back, one at a time and as whole file contents. The
 * first tests fix the exact bytes a record encodes to and which values decoding refuses. The rest
 * feed text to parseRecords, mostly built with line(), and compare the details that come back in
 * order. Together they separate damage that is skipped, such as a torn line, from damage that
 * fails the whole parse.
 */
#include "internal/audit/file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/json.hpp"

namespace veskarine::audit {
namespace {

core::Time at(std::string_view text) {
  auto t = core::parseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  // EXPECT_TRUE above does not stop the test, so an unparsable time falls back to a default one.
  return t.valueOr(core::Time());
}

TEST(RecordJSON, KeysInOrderAndEmptyOptionalsOmitted) {
  Record full{.Time = at("2026-12-22T13:45:07.5Z"),
              .Actor = "ctl-1",
              .Action = "minion.installed",
              .Detail = "<a&b>",
              .DeployID = "dep-1",
              .PackageID = "pkg-1",
              .Successful = true};
  EXPECT_EQ(core::json::encode(full.toJSON()),
            R"({"time":"2026-12-22T13:45:07.5Z","actor":"ctl-1","action":"minion.installed",)"
            R"("detail":"\u003ca\u0026b\u003e","deployment_id":"dep-1","package_id":"pkg-1",)"
            R"("successful":true})");
  // A false result is still written out, while the three empty texts lose their keys altogether.
  Record bare{.Time = at("2026-12-22T13:45:07Z"), .Actor = "system", .Action = "minion.stopped"};
  EXPECT_EQ(core::json::encode(bare.toJSON()),
            R"({"time":"2026-12-22T13:45:07Z","actor":"system","action":"minion.stopped",)"
            R"("successful":false})");
}

TEST(RecordJSON, DecodeIgnoresUnknownKeysAndRefusesWrongTypes) {
  // The offset is taken off on reading: 15:45:07.25 at +02:00 equals 13:45:07.25Z below.
  auto ok = core::json::parse(R"({"extra":[1],"time":"2026-12-22T15:45:07.25+02:00","actor":"a","action":"b",)"
                              R"("detail":"d","deployment_id":"x","package_id":"y","successful":true})");
  ASSERT_TRUE(ok.ok());
  auto rec = Record::fromJSON(*ok);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(*rec, (Record{at("2026-12-22T13:45:07.25Z"), "a", "b", "d", "x", "y", true}));

  for (const char* bad :
       {R"({"successful":"yes"})", R"({"time":"yesterday"})", R"({"actor":5})", R"([{"actor":"a"}])", R"("text")"}) {
    auto v = core::json::parse(bad);
    // Each text must be valid JSON, so that the refusal below comes from fromJSON and not from the
    // parser.
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(Record::fromJSON(*v).ok()) << bad;
  }
}

// The detail is inserted without escaping, so callers must pass text that needs none. Each byte of
// detail adds one byte to the line, which the length tests rely on.
std::string line(std::string_view detail) {
  return R"({"time":"2026-12-22T13:45:07Z","actor":"a","action":"b","detail":")" + std::string(detail) +
         R"(","successful":true})";
}

std::vector<std::string> details(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.Detail);
  return out;
}

TEST(ParseRecords, Forms) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string content;
    V want;
  };
  // The torn case keeps 40 bytes of the third line, which end just after the opening quote of the
  // actor's value.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\r\n\t \n", {}},
      {"lines in order", line("1") + "\n" + line("2") + "\n", {"1", "2"}},
      {"no final line feed", line("1") + "\n" + line("2"), {"1", "2"}},
      {"CR LF and padded lines", line("1") + "\r\n  " + line("2") + "  \r\n\r\n\n", {"1", "2"}},
      {"damaged lines skipped",
       line("1") + "\nnot json\n[1,2]\n{\"successful\":\"no\"}\n" + line("2") + "\n",
       {"1", "2"}},
      {"torn last line skipped", line("1") + "\n" + line("2") + "\n" + line("3").substr(0, 40), {"1", "2"}},
      {"older array form", "[" + line("1") + ",\n " + line("2") + "]\n", {"1", "2"}},
      {"empty array", "  [ ]  ", {}},
      {"lines appended after an array", "[" + line("1") + "]" + line("2") + "\n" + line("3"), {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    auto got = parseRecords(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(details(*got), c.want) << c.name;
  }
}

TEST(ParseRecords, DamagedArrayFails) {
  // An array cut off after a comma, one holding a record with a wrong type, and one holding a
  // number: unlike bad lines, a bad element is not skipped.
  for (std::string content : {"[" + line("1") + ",", "[" + line("1") + R"(,{"actor":1}])", std::string("[1]")}) {
    EXPECT_FALSE(parseRecords(content).ok()) << content;
  }
}

TEST(ParseRecords, LineLengthLimit) {
  // A valid record line of exactly the limit is read, one byte more fails.
  std::string exact = line(std::string(kMaxLineBytes - line("").size(), 'x'));
  ASSERT_EQ(exact.size(), kMaxLineBytes);
  // The line feed does not count towards the limit, and the limit holds for each line, not for the
  // content as a whole.
  auto ok = parseRecords(line("1") + "\n" + exact + "\n" + line("2") + "\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 3u);

  std::string over = line(std::string(kMaxLineBytes + 1 - line("").size(), 'x'));
  // The valid records around the long line do not save the parse.
  auto tooLong = parseRecords(line("1") + "\n" + over + "\n" + line("2") + "\n");
  ASSERT_FALSE(tooLong.ok());
  // Also when the long line is not valid JSON, and when it is the last.
  EXPECT_FALSE(parseRecords(line("1") + "\n" + std::string(kMaxLineBytes + 1, 'z')).ok());
}

TEST(MarshalJSONLines, OneObjectPerLineReadsBack) {
  std::vector<Record> records{
      {at("2026-12-22T13:45:07Z"), "a", "b", "line\nfeed", "", "", true},
      {at("2026-12-22T13:45:08.123456789Z"), "c", "d", "", "dep", "pkg", false},
  };
  auto content = marshalJSONLines(records);
  ASSERT_TRUE(content.ok());
  // The line feed inside the first detail is escaped by the encoder, so it cannot split the record
  // over two lines.
  EXPECT_EQ(*content, core::json::encode(records[0].toJSON()) + "\n" + core::json::encode(records[1].toJSON()) + "\n");
  auto back = parseRecords(*content);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, records);
  EXPECT_EQ(*marshalJSONLines({}), "");
}

}  // namespace
}  // namespace veskarine::audit
