#include "internal/pairing/pairing.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::FakeClock;
using ::testing::MatchesRegex;
using testing::TempDir;
namespace fs = std::filesystem;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestPairingCodeEnv);
    reset("controllers");
  }
  // The variable belongs to the process, so it must not leak into the next test, which may expect
  // generated codes.
  void TearDown() override { ::unsetenv(kTestPairingCodeEnv); }

  // A new manager, as after a restart, over tmp/name.
  void reset(const std::string& name) {
    // StartRemovesInterruptedControllerWrites passes sub itself as name, which makes this a
    // self-assignment; std::string allows that.
    sub = name;
    auto m = NewManager(dir(), clock.clock());
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = std::move(*m);
  }

  std::string dir() const { return tmp / sub; }

  // Each call replaces the offer before it. A failure is recorded and gives an empty code.
  std::string offer() {
    auto o = mgr->InitPairing();
    EXPECT_TRUE(o.ok());
    return o.ok() ? o->Code : std::string();
  }

  // A code that is surely not `code`.
  static std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  // Whether a request signed with secret passes as controller id.
  bool signs(const std::string& id, const std::string& secret) {
    const std::string ts = clock.now().formatRFC3339Nano();
    const std::string nonce = "n" + std::to_string(++nonceCounter);
    return mgr->Verify(id, "GET", "/api/v2/x", ts, nonce, SignRequest(secret, "GET", "/api/v2/x", ts, nonce, ""), "")
        .ok();
  }

  TempDir tmp{"pairing-test"};
  std::string sub;
  FakeClock clock;
  std::unique_ptr<Manager> mgr;
  int nonceCounter = 0;
};

TEST_F(PairingTest, ConfirmWritesTheControllerFileOnce) {
  EXPECT_FALSE(mgr->HasAnyController());
  auto o = mgr->InitPairing();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Expires, clock.now() + 300s);
  EXPECT_THAT(o->Code, MatchesRegex("[0-9]{6}"));

  auto secret = mgr->ConfirmPairing(o->Code, "ctl-1", "Laptop <Anna>");
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_THAT(*secret, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(mgr->HasAnyController());

  const std::string file = dir() + "/ctl-1.json";
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_EQ(testing::modeOf(dir()), 0700u);
  EXPECT_EQ(testing::readFileText(file),
            "{\n"
            "  \"id\": \"ctl-1\",\n"
            "  \"label\": \"Laptop \\u003cAnna\\u003e\",\n"
            "  \"shared_secret\": \"" +
                *secret +
                "\",\n"
                "  \"paired_at\": \"2026-12-22T13:45:07Z\"\n"
                "}");
  EXPECT_EQ(std::vector<std::string>{"ctl-1.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    return names;
  }());

  EXPECT_EQ(errorText(mgr->ConfirmPairing(o->Code, "ctl-2", "x")), "no pairing request is in progress");
  EXPECT_TRUE(signs("ctl-1", *secret));

  // A restart finds the controller in its file and takes its secret.
  reset("controllers");
  EXPECT_TRUE(mgr->HasAnyController());
  EXPECT_TRUE(signs("ctl-1", *secret));
}

// What the console shows after a start: the controller paired last, also
// when an earlier one sorts after it by id, and again after a restart.
TEST_F(PairingTest, LastPairedLabelIsTheNewestController) {
  EXPECT_EQ(mgr->LastPairedLabel(), std::nullopt);
  ASSERT_TRUE(mgr->ConfirmPairing(offer(), "zz-first", "First desk").ok());
  EXPECT_EQ(mgr->LastPairedLabel(), "First desk");
  clock.advance(1min);
  ASSERT_TRUE(mgr->ConfirmPairing(offer(), "aa-second", "Second desk").ok());
  EXPECT_EQ(mgr->LastPairedLabel(), "Second desk");
  reset("controllers");
  EXPECT_EQ(mgr->LastPairedLabel(), "Second desk");
}

TEST_F(PairingTest, ConfirmWithoutOfferFails) {
  EXPECT_EQ(errorText(mgr->ConfirmPairing("123456", "ctl", "")), "no pairing request is in progress");
}

// The remote address of the n-th of many strangers, each its own source.
std::string stranger(int n) {
  return fmt::format("10.{}.{}.1:40000", n / 256, n % 256);
}
constexpr const char* kOwner = "192.0.2.10:51000";

TEST(PairingSource, AddressesAndSlash64s) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8:1:2::1]:5000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64"},
      {"[::1]:80", "::/64"},
      {"2001:db8::7", "2001:db8::/64"},
      {"", ""},
      {"not an address", "not an address"},
      {"[junk]:1", "[junk]:1"},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(pairingSource(remote), want) << remote;
}

TEST_F(PairingTest, WrongCodesWithinTheBudgetsLeaveTheOfferValid) {
  struct Case {
    const char* name;
    int wrong;              // wrong codes, ten to an offer, one second apart
    std::string wrongFrom;  // from this address, or "" for strangers four at a time
    std::string rightFrom;  // then the right code on the last offer
  } cases[] = {
      {"three wrong from the owner's own address", 3, kOwner, kOwner},
      {"four wrong from a stranger, the right code from the owner", 4, "", kOwner},
      {"fifty-nine wrong from fifteen strangers over six offers", 59, "", kOwner},
      {"fifty-nine wrong, the right code from one more stranger", 59, "", stranger(999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(fmt::format("within-{}", &c - cases));
    std::string code = offer();
    for (int i = 0; i < c.wrong; ++i) {
      if (i > 0 && i % 10 == 0) code = offer();
      clock.advance(1s);
      const std::string from = c.wrongFrom.empty() ? stranger(i / 4) : c.wrongFrom;
      EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "", from)), "incorrect pairing code") << i;
    }
    EXPECT_FALSE(mgr->HasAnyController());
    EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "", c.rightFrom).ok());
    EXPECT_TRUE(mgr->HasAnyController());
  }
}

// What kept the owner out for an hour: a stranger asking for six offers
// and sending ten wrong codes to each. Now its fifth wrong code in five
// minutes is refused unchecked, so the node's budget stays nearly whole,
// the owner at another address pairs at once, and the stranger gets four
// more checks only once its oldest wrong code is five minutes old.
TEST_F(PairingTest, AStrangerSpendsOnlyItsOwnBudget) {
  const std::string from = "203.0.113.9:40000";
  const core::Time first = clock.now();
  int incorrect = 0, refused = 0;
  std::string code;
  for (int o = 0; o < 6; ++o) {
    code = offer();
    for (int k = 0; k < 10; ++k) {
      const std::string got = errorText(mgr->ConfirmPairing(wrong(code), "intruder", "", from));
      if (got == "incorrect pairing code") {
        ++incorrect;
      } else {
        EXPECT_EQ(got, "too many incorrect pairing codes; try again later");
        ++refused;
      }
      clock.advance(1s);
    }
  }
  EXPECT_EQ(incorrect, 4);
  EXPECT_EQ(refused, 56);
  // The right code from the stranger's address is refused as well.
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "intruder", "", from)),
            "too many incorrect pairing codes; try again later");
  PairingHold hold = mgr->HeldBack();
  EXPECT_EQ(hold.Until, core::Time());
  EXPECT_EQ(hold.Sources, std::vector<core::Time>{first + kSourceWindow});

  // The owner, elsewhere, pairs on the offer that is up.
  EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "", kOwner).ok());

  // The same /64 is the same source; the next /64 is another.
  clock.set(first + 10min);
  code = offer();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "x", "", fmt::format("[2001:db8:1:2::{}]:1", i + 1))),
              "incorrect pairing code");
  }
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "x", "", "[2001:db8:1:2:a:b:c:d]:1")),
            "too many incorrect pairing codes; try again later");
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "x", "", "[2001:db8:1:3::1]:1")), "incorrect pairing code");

  // Five minutes after its first wrong code a source is checked again,
  // until it has four wrong codes in five minutes once more.
  clock.set(first + 10min + kSourceWindow - 1ns);
  EXPECT_EQ(mgr->HeldBack().Sources.size(), 1u);
  clock.set(first + 10min + kSourceWindow);
  EXPECT_TRUE(mgr->HeldBack().Sources.empty());
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "x", "", "[2001:db8:1:2::9]:1")), "incorrect pairing code");
}

// One source guessing as fast as it is let, for three hours: it never
// spends the node-wide budget, so the owner is never held back by it.
TEST_F(PairingTest, OneSourceNeverSpendsTheNodeBudget) {
  std::string code = offer();
  std::deque<core::Time> checked;
  std::size_t mostInAnHour = 0;
  for (int s = 0; s < 3 * 3600; ++s) {
    if (s % 300 == 0) code = offer();
    if (errorText(mgr->ConfirmPairing(wrong(code), "intruder", "", stranger(1))) == "incorrect pairing code") {
      checked.push_back(clock.now());
    }
    while (clock.now() - checked.front() >= 1h) checked.pop_front();
    mostInAnHour = std::max(mostInAnHour, checked.size());
    ASSERT_EQ(mgr->HeldBack().Until, core::Time()) << s;
    clock.advance(1s);
  }
  EXPECT_EQ(mostInAnHour, 48u);
  EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "", kOwner).ok());
}

// A stranger with an address for every guess, walking through the code
// space with the right code among its guesses, never gets to pair: the
// node checks 60 wrong codes in the hour and refuses the rest unchecked.
TEST_F(PairingTest, EnumeratingCodesFromManyAddressesNeverPairs) {
  ::setenv(kTestPairingCodeEnv, "000777", 1);
  int incorrect = 0, refused = 0;
  for (int o = 0; o < 100; ++o) {
    ASSERT_EQ(offer(), "000777");
    for (int k = 0; k < 10; ++k) {
      clock.advance(3s);
      const int guess = o * 10 + k;
      auto r = mgr->ConfirmPairing(pairingCodeText(static_cast<std::uint32_t>(guess)), "intruder", "", stranger(guess));
      ASSERT_FALSE(r.ok()) << "paired with guess " << guess;
      if (r.error().message() == "incorrect pairing code") {
        ++incorrect;
      } else {
        EXPECT_EQ(r.error().message(), "too many incorrect pairing codes; try again later");
        ++refused;
      }
    }
  }
  EXPECT_EQ(incorrect, 60);
  EXPECT_EQ(refused, 940);
  EXPECT_FALSE(mgr->HasAnyController());
  EXPECT_FALSE(fs::exists(dir() + "/intruder.json"));

  // Once the hour has moved on, the person with the code can pair again.
  clock.advance(1h);
  EXPECT_TRUE(mgr->ConfirmPairing(offer(), "ctl", "", kOwner).ok());
}

TEST_F(PairingTest, HourlyLimitSlidesWithTheOldestWrongCode) {
  // 60 wrong codes one second apart, from fifteen strangers, over six offers.
  const core::Time first = clock.now();
  std::string code;
  for (int i = 0; i < 60; ++i) {
    if (i % 10 == 0) code = offer();
    EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "", stranger(i / 4))), "incorrect pairing code") << i;
    clock.advance(1s);
  }
  EXPECT_EQ(mgr->HeldBack().Until, first + 1h);
  clock.set(first + 1h - 1ns);
  code = offer();
  ASSERT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "", kOwner)),
            "too many incorrect pairing codes; try again later");
  // One hour after the first wrong code it no longer counts: one more
  // check is allowed, and a wrong one closes the window again.
  clock.set(first + 1h);
  EXPECT_EQ(mgr->HeldBack().Until, core::Time());
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "", stranger(100))), "incorrect pairing code");
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "", kOwner)),
            "too many incorrect pairing codes; try again later");
  EXPECT_EQ(mgr->HeldBack().Until, first + 1h + 1s);
  clock.set(first + 1h + 1s);
  EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "", kOwner).ok());
}

TEST_F(PairingTest, OnlyTheLatestOfferCounts) {
  ::setenv(kTestPairingCodeEnv, "111111", 1);
  ASSERT_EQ(offer(), "111111");
  ::setenv(kTestPairingCodeEnv, "222222", 1);
  ASSERT_EQ(offer(), "222222");
  EXPECT_EQ(errorText(mgr->ConfirmPairing("111111", "ctl", "")), "incorrect pairing code");
  EXPECT_TRUE(mgr->ConfirmPairing("222222", "ctl", "").ok());
}

// An offer stands against requests from other sources until it is used or
// expires: they get it back, so a stranger asking again and again cannot
// replace the code the owner is reading off the screen. The source that
// asked for it can replace it, as can anyone once it is used or expired.
TEST_F(PairingTest, AnOfferStandsAgainstOtherSources) {
  const std::string other = "203.0.113.9:40000";
  auto offerFrom = [&](const char* code, const std::string& from) {
    ::setenv(kTestPairingCodeEnv, code, 1);
    auto o = mgr->InitPairing(from);
    EXPECT_TRUE(o.ok());
    return o.ok() ? *o : PairingOffer{};
  };
  const PairingOffer mine = offerFrom("111111", kOwner);
  clock.advance(10s);
  for (int i = 0; i < 3; ++i) {
    const PairingOffer theirs = offerFrom("222222", other);
    EXPECT_EQ(theirs.Code, "111111");
    EXPECT_EQ(theirs.Expires, mine.Expires);
  }
  EXPECT_EQ(errorText(mgr->ConfirmPairing("222222", "x", "", other)), "incorrect pairing code");
  // The same source replaces its own offer (another port, the same host).
  EXPECT_EQ(offerFrom("333333", "192.0.2.10:51999").Code, "333333");
  EXPECT_EQ(offerFrom("444444", other).Code, "333333");
  EXPECT_TRUE(mgr->ConfirmPairing("333333", "ctl", "", kOwner).ok());
  // Used: anyone gets a new one.
  EXPECT_EQ(offerFrom("555555", other).Code, "555555");
  // Expired (one instant after its end): anyone gets a new one too.
  clock.advance(kCodeLifetime);
  EXPECT_EQ(offerFrom("666666", kOwner).Code, "555555");
  clock.advance(1ns);
  EXPECT_EQ(offerFrom("666666", kOwner).Code, "666666");
}

TEST_F(PairingTest, CodesKeepTheirLeadingZeros) {
  EXPECT_EQ(pairingCodeText(12345), "012345");
  EXPECT_EQ(pairingCodeText(0), "000000");
  EXPECT_EQ(pairingCodeText(999999), "999999");
  for (int i = 0; i < 50; ++i) EXPECT_THAT(offer(), MatchesRegex("[0-9]{6}"));

  ::setenv(kTestPairingCodeEnv, "012345", 1);
  ASSERT_EQ(offer(), "012345");
  // Codes are compared as text: 12345 is the same number but lacks the zero.
  EXPECT_EQ(errorText(mgr->ConfirmPairing("12345", "ctl", "")), "incorrect pairing code");
  EXPECT_TRUE(mgr->ConfirmPairing("012345", "ctl", "").ok());
}

TEST_F(PairingTest, TestCodeIsUsedVerbatim) {
  for (const std::string value : {"424242", " ab c\xc3\xa9 ", "7"}) {
    ::setenv(kTestPairingCodeEnv, value.c_str(), 1);
    EXPECT_EQ(offer(), value);
    EXPECT_EQ(offer(), value);
    // The value is not trimmed or normalised, so one trailing blank makes it wrong; the offer
    // survives for the next line.
    EXPECT_EQ(errorText(mgr->ConfirmPairing(value + " ", "ctl", "")), "incorrect pairing code");
    EXPECT_TRUE(mgr->ConfirmPairing(value, "ctl", "").ok());
  }
  ::setenv(kTestPairingCodeEnv, "", 1);
  EXPECT_THAT(offer(), MatchesRegex("[0-9]{6}"));
}

TEST_F(PairingTest, PairingAgainReplacesTheSecret) {
  auto first = mgr->ConfirmPairing(offer(), "ctl", "old");
  auto second = mgr->ConfirmPairing(offer(), "ctl", "new");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  // Only one secret is kept for an id, so signatures made with the old one stop working.
  EXPECT_FALSE(signs("ctl", *first));
  EXPECT_TRUE(signs("ctl", *second));
  EXPECT_THAT(testing::readFileText(dir() + "/ctl.json"),
              ::testing::HasSubstr("\"shared_secret\": \"" + *second + "\""));
}

TEST_F(PairingTest, RefusedControllerIDsConsumeTheCodeAndWriteNothing) {
  // The explicit length 3 keeps the NUL inside the last id; without it the string would end at
  // "a", a plain file name.
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"", "controller_id is required"},
      {"../x", "controller_id is not a valid identifier"},
      {"a/b", "controller_id is not a valid identifier"},
      {"/etc/x", "controller_id is not a valid identifier"},
      {".", "controller_id is not a valid identifier"},
      {"..", "controller_id is not a valid identifier"},
      {std::string("a\0b", 3), "controller_id is not a valid identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::quote(c.id));
    const std::string code = offer();
    EXPECT_EQ(errorText(mgr->ConfirmPairing(code, c.id, "")), c.message);
    // The right code was consumed although the id was refused, so a new try needs a new offer.
    EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")), "no pairing request is in progress");
  }
  EXPECT_FALSE(mgr->HasAnyController());
  EXPECT_TRUE(fs::is_empty(dir()));
  // This is where "../x" would have landed had it been joined to the directory.
  EXPECT_FALSE(fs::exists(tmp / "x.json"));
  EXPECT_FALSE(fs::exists(dir() + "/a"));

  // Names that merely look odd are single file names and work.
  for (const std::string id : {"...", ".hidden", "ctl x"}) {
    EXPECT_TRUE(mgr->ConfirmPairing(offer(), id, "").ok()) << id;
    EXPECT_TRUE(fs::exists(dir() + "/" + id + ".json")) << id;
  }
}

TEST_F(PairingTest, CodeIsValidUntilItsExpiryInstant) {
  struct Case {
    core::Duration after;
    std::string message;
  } cases[] = {
      {299s, "<ok>"},
      {300s, "<ok>"},
      {300s + 1ns, "pairing code has expired"},
      {1h, "pairing code has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Measured from the current reading, since the clock moves on from row to row. At exactly 300
    // s the code still works; a nanosecond later it does not.
    const core::Time start = clock.now();
    const std::string code = offer();
    clock.set(start + c.after);
    EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")), c.message);
    if (!c.message.starts_with("<ok>")) {
      // An expired offer stays, unused, until the next one.
      EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")), c.message);
    }
  }
}

// The offer in progress, as the console and the open status route see it:
// from its issue to its expiry instant, until a right code uses it (also
// one refused afterwards for its controller id); wrong codes leave it.
TEST_F(PairingTest, CurrentOfferFromIssueToUseOrExpiry) {
  // "left" is the offer's time left, or nothing when none is in progress.
  auto left = [&]() -> std::optional<core::Duration> {
    auto o = mgr->CurrentOffer();
    if (!o) return std::nullopt;
    return o->Left;
  };
  EXPECT_EQ(left(), std::nullopt);

  const core::Time start = clock.now();
  auto first = mgr->InitPairing();
  ASSERT_TRUE(first.ok());
  auto current = mgr->CurrentOffer();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Offer.Code, first->Code);
  EXPECT_EQ(current->Offer.Expires, start + 300s);
  EXPECT_EQ(current->Left, 300s);
  clock.set(start + 299s + 600ms);
  EXPECT_EQ(left(), 400ms);
  clock.set(start + 300s);
  EXPECT_EQ(left(), 0s);
  clock.set(start + 300s + 1ns);
  EXPECT_EQ(left(), std::nullopt);

  // A wrong code leaves it; the right one uses it.
  const std::string code = offer();
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "")), "incorrect pairing code");
  EXPECT_EQ(left(), 300s);
  ASSERT_TRUE(mgr->ConfirmPairing(code, "ctl", "").ok());
  EXPECT_EQ(left(), std::nullopt);

  // A paired node offers again; a right code refused for its id uses it.
  clock.advance(10s);
  const std::string next = offer();
  EXPECT_EQ(left(), 300s);
  EXPECT_EQ(mgr->CurrentOffer()->Offer.Code, next);
  EXPECT_EQ(errorText(mgr->ConfirmPairing(next, "", "")), "controller_id is required");
  EXPECT_EQ(left(), std::nullopt);
}

TEST_F(PairingTest, FailedWriteConsumesTheCodeAndTellsNoSecret) {
  ::setenv(kTestPairingCodeEnv, "735194", 1);
  const std::string code = offer();
  // The directory is gone and a file stands in its place.
  fs::remove_all(dir());
  // With a plain file at the directory's path, the controller file cannot be created, which makes
  // the write fail.
  testing::writeWholeFile(dir(), "");
  auto r = mgr->ConfirmPairing(code, "ctl", "label");
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().message();
  EXPECT_THAT(msg, ::testing::StartsWith("persist controller: "));
  EXPECT_THAT(msg, ::testing::Not(::testing::HasSubstr(code)));
  // Finds the longest run of hex digits in the message. The secret has 64, so a run under 32 rules
  // out even half of it in one piece.
  std::size_t hexRun = 0, longest = 0;
  for (char ch : msg) {
    hexRun = std::isxdigit(static_cast<unsigned char>(ch)) ? hexRun + 1 : 0;
    longest = std::max(longest, hexRun);
  }
  EXPECT_LT(longest, 32u) << msg;
  EXPECT_FALSE(mgr->HasAnyController());
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")), "no pairing request is in progress");
}

TEST_F(PairingTest, SimultaneousConfirmationsWithTheRightCodePairOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string code = offer();
    // Releases all eight threads together, so that their confirmations can overlap.
    std::barrier start(kThreads);
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = mgr->ConfirmPairing(code, "ctl-" + std::to_string(t), "");
        // The threads only count and assert nothing. Another error raises neither counter, so the
        // count of lost below would fall short.
        if (r.ok()) {
          ++won;
        } else if (r.error().message() == "no pairing request is in progress") {
          ++lost;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1) << round;
    EXPECT_EQ(lost.load(), kThreads - 1) << round;
  }
}

TEST(NewManager, CreatesMissingParentsPrivately) {
  TempDir tmp{"pairing-test"};
  const std::string dir = tmp / "a/b/controllers";
  auto m = NewManager(dir);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The parent made on the way gets mode 0700 as well, not just the last directory.
  EXPECT_EQ(testing::modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(testing::modeOf(dir), 0700u);
  EXPECT_FALSE((*m)->HasAnyController());
}

// A crash during a pairing's write leaves the writer's temporary file;
// the next start removes it and loads the controllers that were written.
TEST_F(PairingTest, StartRemovesInterruptedControllerWrites) {
  const std::string secret = *mgr->ConfirmPairing(offer(), "ctl-a", "A");
  testing::writeWholeFile(dir() + "/.ctl-b.json.tmp-1234567", "{\"id\": \"ctl-b\", \"sha");
  testing::writeWholeFile(dir() + "/.notes.tmp-draft", "not the writer's");
  // The new manager removes the leftover named after a controller file but keeps .notes.tmp-draft,
  // which does not have that form.
  reset(sub);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".notes.tmp-draft", "ctl-a.json"}));
  EXPECT_TRUE(signs("ctl-a", secret));
}

TEST(NewManager, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir tmp{"pairing-test"};
  testing::writeWholeFile(tmp / "file", "");
  auto m = NewManager(tmp / "file/controllers");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "create controllers dir: mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace veskarine::pairing
