/*
 * Looks up enum values and their words in one constexpr table in both directions, for listed and
 * unlisted entries, at run time and at compile time.
 */
#include "internal/core/names.hpp"

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

// Off has no row in the table, so it serves as the unlisted value.
enum class Light { Red, Amber, Green, Off };
constexpr Names<Light> kLightNames[] = {{Light::Red, "red"}, {Light::Amber, "amber"}, {Light::Green, "green"}};

TEST(Names, BothWaysThroughOneTable) {
  for (const auto& n : kLightNames) {
    EXPECT_EQ(nameOf(kLightNames, n.value), n.name);
    EXPECT_EQ(valueOf(kLightNames, n.name), n.value);
  }
  static_assert(valueOf(kLightNames, "green") == Light::Green);
  static_assert(nameOf(kLightNames, Light::Amber) == "amber");
}

TEST(Names, WordsAndValuesTheTableDoesNotList) {
  EXPECT_EQ(nameOf(kLightNames, Light::Off), "");
  for (std::string_view word : {"", "Red", "RED", " red", "red ", "blue"}) {
    EXPECT_EQ(valueOf(kLightNames, word), std::nullopt) << word;
  }
}

}  // namespace
}  // namespace veskarine::core
