/*
 * Tests how conditional request headers are judged for a resource that has a modification time, or
 * none, but never an entity tag. The scanner and list matcher are tested on bare text first, then
 * CheckPreconditions and RangeApplies on in-memory requests. Nothing touches a file or the clock:
 * the outcome depends on method, headers and the time passed in. The tables encode the order in
 * which the headers take precedence, so a changed row means changed behaviour for clients.
 */
#include "internal/httpfiles/conditional.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veskarine::httpfiles {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The three dates are tied to this number: kAtMtime is the same second, kBefore is 1699999999, and
// kAfter is 1 hour, 46 minutes and 40 seconds later. Change them together.
constexpr std::time_t kMtime = 1700000000;
constexpr const char* kAtMtime = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kAfter = "Wed, 15 Nov 2023 00:00:00 GMT";

core::http::MemoryRequest request(const std::string& method, const Headers& headers) {
  core::http::MemoryRequest r(method, "/f");
  for (const auto& [k, v] : headers) r.mutableHeaders().add(k, v);
  return r;
}

TEST(Conditional, EntityTagsOfAResourceWithoutOne) {
  struct Case {
    const char* text;
    // Both are empty when the text does not begin with a valid tag. Otherwise tag keeps its quotes
    // and any W/ prefix, and rest starts right after the closing quote, with its blanks and commas
    // still in place.
    std::string tag, rest;  // what scanETag finds
    bool listMatches;       // what listMatchesNoETag says of the text as a list
  } cases[] = {
      {"\"abc\"", "\"abc\"", "", false},
      {"W/\"abc\"", "W/\"abc\"", "", false},
      {"  \"abc\" , \"d\"", "\"abc\"", " , \"d\"", false},
      {"\"\"", "\"\"", "", false},
      {"W/\"\"", "W/\"\"", "", false},
      {"\"a\xc3\xa9\"", "\"a\xc3\xa9\"", "", false},  // bytes above 0x7f are tag characters
      {"\"a b\"", "", "", false},                     // a space is not
      {"\"abc", "", "", false},
      {"abc", "", "", false},
      {"w/\"abc\"", "", "", false},
      {"W/abc", "", "", false},
      {"W/", "", "", false},
      {"\"", "", "", false},
      {"", "", "", false},
      // Only "*" matches, wherever the list reaches it.
      {"*", "", "", true},
      {" * ", "", "", true},
      {"\"a\", *", "\"a\"", ", *", true},
      {"W/\"a\",,*", "W/\"a\"", ",,*", true},
      {"\"a\" *", "\"a\"", " *", true},
      {"foo, *", "", "", false},  // a list stops at an element that is not a tag
      {", , ", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [tag, rest] = scanETag(c.text);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(rest, c.rest);
    // The list is walked with tags stepped over, not compared: for "W/"a",,*" the tag is passed,
    // then the empty element, and the star matches. In "foo, *" the walk ends at foo and never
    // sees the star.
    EXPECT_EQ(listMatchesNoETag(c.text), c.listMatches);
  }
}

// If-Match is judged first, and If-Unmodified-Since only in its absence. If these let the request
// through, If-None-Match follows, and If-Modified-Since only in its absence. Rows with two headers
// pin this order.
TEST(Conditional, PreconditionsInTheirOrder) {
  using P = Precondition;
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    // A matching If-None-Match gives NotModified for GET and Failed for DELETE, so the method is
    // part of the result.
    P want;
    // Comes last with a default so that most rows can leave it out. std::nullopt stands for a file
    // without a time: the date conditions are then ignored, as they are for an unreadable date,
    // while the star still matches.
    std::optional<std::time_t> mtime = kMtime;
  } cases[] = {
      {"no conditions", "GET", {}, P::Proceed},
      // If-Modified-Since: not modified unless the file is newer, to the second.
      {"If-Modified-Since the file's time", "GET", {{"If-Modified-Since", kAtMtime}}, P::NotModified},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", kAfter}}, P::NotModified},
      {"If-Modified-Since a second earlier", "GET", {{"If-Modified-Since", kBefore}}, P::Proceed},
      {"If-Modified-Since in RFC 850 form",
       "GET",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       P::NotModified},
      {"If-Modified-Since in asctime form",
       "HEAD",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       P::NotModified},
      {"If-Modified-Since not a date", "GET", {{"If-Modified-Since", "yesterday"}}, P::Proceed},
      {"If-Modified-Since, a file without time", "GET", {{"If-Modified-Since", kAfter}}, P::Proceed, std::nullopt},
      {"If-Modified-Since, not GET or HEAD", "POST", {{"If-Modified-Since", kAfter}}, P::Proceed},
      // If-None-Match: only "*" matches, weak or strong tags never.
      {"If-None-Match any", "GET", {{"If-None-Match", "*"}}, P::NotModified},
      {"If-None-Match any, not GET or HEAD", "DELETE", {{"If-None-Match", "*"}}, P::Failed},
      {"If-None-Match a strong tag", "GET", {{"If-None-Match", "\"abc\""}}, P::Proceed},
      {"If-None-Match a weak tag", "GET", {{"If-None-Match", "W/\"abc\""}}, P::Proceed},
      {"If-None-Match a list reaching *", "GET", {{"If-None-Match", "W/\"a\", \"b\", *"}}, P::NotModified},
      {"If-None-Match, a file without time", "GET", {{"If-None-Match", "*"}}, P::NotModified, std::nullopt},
      // If-None-Match present: If-Modified-Since is not looked at.
      {"If-None-Match a tag, date ignored",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAtMtime}},
       P::Proceed},
      {"If-None-Match any, date ignored",
       "GET",
       {{"If-None-Match", "*"}, {"If-Modified-Since", kBefore}},
       P::NotModified},
      // If-Unmodified-Since and If-Match come first.
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kBefore}}, P::Failed},
      {"If-Unmodified-Since the file's time", "GET", {{"If-Unmodified-Since", kAtMtime}}, P::Proceed},
      {"If-Unmodified-Since not a date", "GET", {{"If-Unmodified-Since", "now"}}, P::Proceed},
      {"If-Unmodified-Since, a file without time", "GET", {{"If-Unmodified-Since", kBefore}}, P::Proceed, std::nullopt},
      {"If-Unmodified-Since earlier, then If-None-Match",
       "GET",
       {{"If-Unmodified-Since", kBefore}, {"If-None-Match", "*"}},
       P::Failed},
      {"If-Match a strong tag", "GET", {{"If-Match", "\"abc\""}}, P::Failed},
      {"If-Match a weak tag", "GET", {{"If-Match", "W/\"abc\""}}, P::Failed},
      {"If-Match not a tag", "GET", {{"If-Match", "abc"}}, P::Failed},
      {"If-Match any", "GET", {{"If-Match", "*"}}, P::Proceed},
      {"If-Match any, a file without time", "PUT", {{"If-Match", "*"}}, P::Proceed, std::nullopt},
      {"If-Match present: If-Unmodified-Since is not looked at",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       P::Proceed},
      {"If-Match any, then If-Modified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Modified-Since", kAtMtime}},
       P::NotModified},
      {"If-Match a tag before If-None-Match", "GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, P::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, with If-Unmodified-Since at kBefore, 1700000000 is later than 1699999999, so
    // the result is Failed, although the If-None-Match star in the same request would have given
    // NotModified.
    EXPECT_EQ(CheckPreconditions(request(c.method, c.headers), c.mtime), c.want);
  }
}

// The date must equal the file's time to the second. A later date does not do, unlike with
// If-Modified-Since, where it means not modified. An entity tag or an unreadable date makes the
// range not apply, and so does a file without a time.
TEST(Conditional, IfRangeNamesTheVersionByItsDate) {
  struct Case {
    const char* name;
    std::string method;
    const char* ifRange;  // nullptr: no If-Range
    // False means that the Range header is to be disregarded. For POST the If-Range is not looked
    // at, so even a date that does not match leaves this true.
    bool applies;
    std::optional<std::time_t> mtime = kMtime;
  } cases[] = {
      {"no If-Range", "GET", nullptr, true},
      {"the file's time", "GET", kAtMtime, true},
      {"the file's time in asctime form", "HEAD", "Tue Nov 14 22:13:20 2023", true},
      {"a second earlier", "GET", kBefore, false},
      {"later", "GET", kAfter, false},
      {"not a date", "GET", "yesterday", false},
      {"a strong tag", "GET", "\"abc\"", false},
      {"a weak tag", "GET", "W/\"abc\"", false},
      {"a file without time", "GET", kAtMtime, false, std::nullopt},
      {"not GET or HEAD", "POST", kBefore, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = {{"Range", "bytes=0-1"}};
    // The header is added only when the row has one, because a missing If-Range lets the range
    // apply while an unusable value does not. A null pointer must not reach the std::string
    // either.
    if (c.ifRange != nullptr) h.emplace_back("If-Range", c.ifRange);
    EXPECT_EQ(RangeApplies(request(c.method, h), c.mtime), c.applies);
  }
}

}  // namespace
}  // namespace veskarine::httpfiles
