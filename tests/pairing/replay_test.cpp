#include "internal/pairing/replay.hpp"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(NonceCache, KeyCountsAsUsedForItsTimeToLiveFromFirstSight) {
  struct Step {
    core::Duration at;  // since the first call
    const char* key;
    bool seen;
  } steps[] = {
      {0s, "ctl/n1", false},         {0s, "ctl/n1", true},
      {0s, "other/n1", false},        // keys of other controllers are separate
      {100s, "ctl/n1", true},         // found: its first time stays
      {120s, "ctl/n1", true},         // exactly the time-to-live: still used
      {120s + 1ns, "ctl/n1", false},  // past it: free again, recorded anew
      {200s, "ctl/n1", true},        {240s + 1ns, "ctl/n1", true},
      {240s + 2ns, "ctl/n1", false},
  };
  FakeClock clock;
  const core::Time start = clock.now();
  auto cache = newNonceCache(120s, 120s, clock.clock());
  for (const Step& s : steps) {
    clock.set(start + s.at);
    EXPECT_EQ(cache->Seen(s.key), s.seen) << s.key << " at " << s.at.count() << " ns";
  }
}

TEST(NonceCache, SweepsAtMostOncePerIntervalAndOnlyExpiredKeys) {
  FakeClock clock;
  const core::Time start = clock.now();
  auto cache = newNonceCache(120s, 120s, clock.clock());
  EXPECT_FALSE(cache->Seen("a"));  // sweeps (nothing yet); next sweep after 120 s
  clock.set(start + 119s);
  EXPECT_FALSE(cache->Seen("b"));
  clock.set(start + 120s + 1ns);
  EXPECT_FALSE(cache->Seen("c"));  // sweep: "a" is past its time-to-live, "b" is not
  EXPECT_EQ(cache->size(), 2u);
  clock.set(start + 240s + 1ns);
  EXPECT_FALSE(cache->Seen("d"));  // "b" expired, but no sweep is due yet
  EXPECT_EQ(cache->size(), 3u);
  clock.set(start + 240s + 2ns);
  EXPECT_FALSE(cache->Seen("e"));  // sweep: "b" and "c" go
  EXPECT_EQ(cache->size(), 2u);
}

// Used only looks: a key it is asked about stays free until recorded. A
// request signed before the cache began counts as used.
TEST(NonceCache, UsedRecordsNothingAndKnowsWhenItBegan) {
  FakeClock clock;
  const core::Time start = clock.now();
  auto cache = newNonceCache(120s, 120s, clock.clock());
  EXPECT_EQ(cache->started(), start);
  clock.advance(10s);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache->Used("ctl/n", start));
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_TRUE(cache->Used("ctl/other", start - 1ns));
  EXPECT_TRUE(cache->Record("ctl/n"));
  EXPECT_TRUE(cache->Used("ctl/n", start + 5s));
  EXPECT_FALSE(cache->Record("ctl/n"));
  clock.advance(120s + 1ns);
  EXPECT_FALSE(cache->Used("ctl/n", start + 125s));
  EXPECT_TRUE(cache->Record("ctl/n"));
}

TEST(NonceCache, OneOfManySimultaneousUsesWins) {
  constexpr int kThreads = 8;
  auto cache = newNonceCache(120s, 120s);
  std::barrier start(kThreads);
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (!cache->Seen("ctl/n")) ++fresh;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fresh.load(), 1);
}

}  // namespace
}  // namespace veskarine::pairing
