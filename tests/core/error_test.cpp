/*
 * Checks how errors form a chain of causes, and how Result carries either a value or such an
 * error. Wrapping puts new text in front and keeps the earlier error as the cause, so the searches
 * for a sentinel or a system error number can walk down the links. Tests build chains from the
 * innermost error outwards, then compare both the joined message and what the walk finds.
 */
#include "internal/core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

const Sentinel ErrFirst{"first condition"};
// A comparison by text would confuse this with ErrFirst, so the equal wording is what gives the
// identity checks their force.
const Sentinel ErrSecond{"first condition"};  // same text, different identity

TEST(Error, WrapChainKeepsCauses) {
  const Error base = Error::fromErrno(ENOENT);
  EXPECT_EQ(base.message(), "no such file or directory");
  EXPECT_EQ(base.sysErrno(), ENOENT);

  const Error mid = wrap("open /x", base);
  // wrapf takes the cause first and then the format, while wrap takes the text first.
  const Error top = wrapf(mid, "load {} of {}", "config", 2);
  EXPECT_EQ(mid.message(), "open /x: no such file or directory");
  EXPECT_EQ(top.message(), "load config of 2: open /x: no such file or directory");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), base.message());
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  // sysErrno looks at its own link alone, and the top link was made from text, so it gives 0.
  // errnoOf goes on to the causes and finds ENOENT two links down.
  EXPECT_EQ(top.sysErrno(), 0);
  EXPECT_EQ(errnoOf(top), ENOENT);
  EXPECT_EQ(errnoOf(Error("plain")), 0);
  EXPECT_EQ(fmt::format("[{}]", top), "[load config of 2: open /x: no such file or directory]");
}

TEST(Error, SentinelsByIdentity) {
  const Error plain(ErrFirst);
  EXPECT_EQ(plain.message(), "first condition");
  EXPECT_TRUE(is(plain, ErrFirst));
  EXPECT_FALSE(is(plain, ErrSecond));
  EXPECT_FALSE(is(Error("first condition"), ErrFirst));  // text alone is not the condition

  const Error detailed = Error::sentinelf(ErrFirst, "archive.tgz");
  EXPECT_EQ(detailed.message(), "first condition: archive.tgz");
  EXPECT_EQ(detailed.sentinel(), nullptr);  // the sentinel sits in the wrapped link
  // Two more wraps put the sentinel three links below the top, so is() has to follow the whole
  // chain to find it.
  const Error deep = wrap("install", wrap("receive", detailed));
  EXPECT_EQ(deep.message(), "install: receive: first condition: archive.tgz");
  EXPECT_TRUE(is(deep, ErrFirst));
  EXPECT_FALSE(is(deep, ErrSecond));

  // withCause uses the given text as the whole message and does not append the cause's text, but
  // the cause can still be searched.
  const Error withCause = Error::withCause("custom text", Error(ErrSecond));
  EXPECT_EQ(withCause.message(), "custom text");
  EXPECT_TRUE(is(withCause, ErrSecond));
}

TEST(Error, PathErrorAndErrnoNearestWins) {
  const Error e = pathError("stat", "/missing", ENOENT);
  EXPECT_EQ(e.message(), "stat /missing: no such file or directory");
  EXPECT_EQ(errnoOf(e), ENOENT);
  const Error outer = Error::withCause("permission problem", Error::fromErrno(EACCES));
  EXPECT_EQ(outer.cause()->message(), "permission denied");
  EXPECT_EQ(errnoOf(wrap("a", outer)), EACCES);
  // errno is set directly before the call that reads it, since library calls in between could
  // overwrite it.
  errno = EEXIST;
  EXPECT_EQ(lastErrno().sysErrno(), EEXIST);
  EXPECT_EQ(errorf("bad {} {}", 1, "x").message(), "bad 1 x");
}

// Returns through both conversions into Result<void>: from an Error, and from what ok() gives.
Result<void> failWhen(bool fail) {
  if (fail) return Error("failed");
  return ok();
}

TEST(Result, VoidAndValue) {
  const Result<void> good = failWhen(false);
  EXPECT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  const Result<void> bad = failWhen(true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed");
  // A sentinel converts straight into a failed Result, and its identity survives the conversion.
  const Result<void> fromSentinel = ErrFirst;
  ASSERT_FALSE(fromSentinel.ok());
  EXPECT_TRUE(is(fromSentinel.error(), ErrFirst));

  Result<std::string> value = std::string("v");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "v");
  EXPECT_EQ(value->size(), 1u);
  EXPECT_EQ(value.valueOr("fallback"), "v");
  Result<std::string> failed = Error("nope");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.valueOr("fallback"), "fallback");
  EXPECT_EQ(failed.error().message(), "nope");
  Result<int> sentinel = ErrSecond;
  EXPECT_TRUE(is(sentinel.error(), ErrSecond));
  // Dereferencing an rvalue Result lets the string be moved out, so value is not read after this
  // line.
  std::string moved = *std::move(value);
  EXPECT_EQ(moved, "v");
}

}  // namespace
}  // namespace veskarine::core
