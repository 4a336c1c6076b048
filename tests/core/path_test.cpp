/*
 * Runs path cleaning and joining over absolute, relative and empty inputs, comparing the results
 * as text.
 */
#include "internal/core/path.hpp"

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A .. that climbs past the root is dropped, while a relative path keeps it.
  for (const Case& c :
       {Case{"", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"a/./b", "a/b"}, Case{"/a/../..", "/"},
        Case{"../a", "../a"}, Case{"a/../../b", "../b"}, Case{"/data/shares/", "/data/shares"}}) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(joinPath("/data/", "shares"), "/data/shares");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("/a", "../b"), "/b");
}

}  // namespace
}  // namespace veskarine::core
