// The lexical checks behind every archive name and link text.
#include <string>

#include <gtest/gtest.h>

#include "internal/extract/extract.hpp"

using namespace veskarine;

namespace {

// Checks path handling on plain strings: safeJoin resolves an entry name under a root,
// safeLinkTarget judges a link's text from the place where the link sits, and relativePath and
// ensureWithinRoot compare two paths. None of the tests creates a file, so roots such as /r need
// not exist. The two tables compare refusals by their full text, so a changed message breaks them
// as surely as a changed verdict.
TEST(SafeJoin, ResolvesInsideOrRefuses) {
  struct Case {
    std::string root, name, want;  // want: the path, or the error
    bool ok;
  } cases[] = {
      {"/r", "a", "/r/a", true},
      {"/r", "./a/./b/", "/r/a/b", true},
      {"/r", "a//b/../c", "/r/a/c", true},
      {"/r", ".", "/r", true},
      {"/r", "a/..", "/r", true},
      {"/", "etc/x", "/etc/x", true},
      {"/r", "..", R"(tar entry ".." escapes destination)", false},
      {"/r", "a/../../x", R"(tar entry "a/../../x" escapes destination)", false},
      {"/r", "/etc/passwd", R"(unsafe tar entry path "/etc/passwd")", false},
      {"/r", "a\\..\\..\\x", R"(unsafe tar entry path "a\\..\\..\\x")", false},
      {"/r", "", R"(unsafe tar entry path "")", false},
      {"/r", "bad\nname/../../x", R"(tar entry "bad\nname/../../x" escapes destination)", false},
  };
  for (const auto& c : cases) {
    auto got = extract::safeJoin(c.root, c.name);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    // The ASSERT before this has settled which side got holds, so the result is dereferenced on
    // success only.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.name;
  }
}

// A relative text starts from the link's own directory: "../y" in /r/sub/x gives /r/y and passes,
// while "../../y" gives /y and is refused.
TEST(SafeLinkTarget, JudgesLinksAsIfTheRootWereTheFileSystemRoot) {
  struct Case {
    std::string link, text, error;  // error "" when accepted
  } cases[] = {
      {"/r/l", "x", ""},
      {"/r/l", "/usr/bin/tool", ""},
      {"/r/l", "/../../etc/passwd", ""},  // the root's own /etc/passwd
      {"/r/l", "/", ""},
      {"/r/sub/x", "../y", ""},
      {"/r/a/b/l", "../../c", ""},
      {"/r/l", "..", R"(link target ".." escapes destination: / is outside /r)"},
      {"/r/sub/x", "../../y", R"(link target "../../y" escapes destination: /y is outside /r)"},
      {"/r/l", "", R"(unsafe empty or platform-specific link target "")"},
      {"/r/l", "a\\b", R"(unsafe empty or platform-specific link target "a\\b")"},
  };
  for (const auto& c : cases) {
    auto got = extract::safeLinkTarget("/r", c.link, c.text);
    ASSERT_EQ(got.ok(), c.error.empty()) << c.link << " -> " << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(EnsureWithinRoot, RelativePaths) {
  EXPECT_EQ(extract::relativePath("/r", "/r"), ".");
  EXPECT_EQ(extract::relativePath("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(extract::relativePath("/r/a", "/r/b"), "../b");
  // /rx begins with the characters of /r but is a sibling, so a bare string prefix test would get
  // this wrong.
  EXPECT_EQ(extract::relativePath("/r", "/rx"), "../rx");
  // The root / already ends in its separator; cutting root length plus one would lose the x.
  EXPECT_EQ(extract::relativePath("/", "/x"), "x");
  EXPECT_TRUE(extract::ensureWithinRoot("/r", "/r/a").ok());
  EXPECT_TRUE(extract::ensureWithinRoot("/r", "/r").ok());
  auto outside = extract::ensureWithinRoot("/r", "/rx");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "/rx is outside /r");
}

}  // namespace
