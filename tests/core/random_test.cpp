#include "internal/core/random.hpp"

#include <array>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

TEST(Random, Bytes) {
  for (std::size_t n : {0u, 1u, 32u, 257u, 100000u}) EXPECT_EQ(randomBytes(n).size(), n);
  // 256 bits from two draws colliding would mean a broken source.
  EXPECT_NE(randomBytes(32), randomBytes(32));
  // Every byte value shows up in a large draw, so the bytes are not all
  // zero or confined to a range.
  std::set<unsigned char> seen;
  for (unsigned char b : randomBytes(100000)) seen.insert(b);
  EXPECT_EQ(seen.size(), 256u);
}

TEST(Random, Below) {
  EXPECT_EQ(randomBelow(0), 0u);
  EXPECT_EQ(randomBelow(1), 0u);
  std::array<int, 3> counts{};
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t v = randomBelow(3);
    ASSERT_LT(v, 3u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_GT(c, 0);
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 3 * 2;
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomBelow(big), big);
}

}  // namespace
}  // namespace veskarine::core
