/*
 * Tests the life of a pairing offer: InitPairing issues a code, ConfirmPairing trades it once for
 * a shared secret and writes the controller file, and a new manager on the same directory reads it
 * back. Limits on time and wrong guesses are driven by FakeClock, so hours pass without waiting.
 * An environment variable fixes the code where a test needs a given one. Whether a secret really
 * works is checked by signing a request and passing it to Verify.
 */
#include "internal/pairing/pairing.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
using testing::TempDir;
using ::testing::MatchesRegex;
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
    // A new nonce per call keeps repeated checks at one clock reading from being refused as
    // replays.
    const std::string nonce = "n" + std::to_string(++nonceCounter);
    return mgr->Verify(id, "GET", "/api/v2/x", ts, nonce,
                       SignRequest(secret, "GET", "/api/v2/x", ts, nonce, ""), "")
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
  // The label's angle brackets are escaped in the file, the empty public key is left out, and no
  // newline follows the last brace.
  EXPECT_EQ(testing::readFileText(file),
            "{\n"
            "  \"id\": \"ctl-1\",\n"
            "  \"label\": \"Laptop \\u003cAnna\\u003e\",\n"
            "  \"shared_secret\": \"" + *secret + "\",\n"
            "  \"paired_at\": \"2026-12-22T13:45:07Z\"\n"
            "}");
  // The only entry is the finished file, so the write leaves no temporary file behind.
  EXPECT_EQ(std::vector<std::string>{"ctl-1.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    return names;
  }());

  // The code was spent by the first confirmation, so even the right one finds no offer.
  EXPECT_EQ(errorText(mgr->ConfirmPairing(o->Code, "ctl-2", "x")), "no pairing request is in progress");
  EXPECT_TRUE(signs("ctl-1", *secret));

  // A restart finds the controller in its file and takes its secret.
  reset("controllers");
  EXPECT_TRUE(mgr->HasAnyController());
  EXPECT_TRUE(signs("ctl-1", *secret));
}

TEST_F(PairingTest, ConfirmWithoutOfferFails) {
  EXPECT_EQ(errorText(mgr->ConfirmPairing("123456", "ctl", "")), "no pairing request is in progress");
}

TEST_F(PairingTest, WrongCodesWithinTheLimitsLeaveTheOfferValid) {
  // Nine is one below the ten that withdraw an offer, and 6 times 9 is 54, below the 60 allowed in
  // an hour.
  struct Case {
    const char* name;
    std::vector<int> wrongPerOffer;  // wrong codes on each offer; the last offer then gets the right one
  } cases[] = {
      {"three wrong", {3}},
      {"nine wrong on each of two offers", {9, 9}},
      {"nine wrong on six offers, 54 in the hour", {9, 9, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager over a new directory, so wrong codes from one row do not count in the next:
    // together the rows make 75.
    reset(c.name);
    std::string code;
    for (int wrongCount : c.wrongPerOffer) {
      code = offer();
      for (int i = 0; i < wrongCount; ++i) {
        clock.advance(1s);
        EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "")), "incorrect pairing code");
      }
    }
    EXPECT_FALSE(mgr->HasAnyController());
    EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "").ok());
    EXPECT_TRUE(mgr->HasAnyController());
  }
}

TEST_F(PairingTest, TenWrongCodesWithdrawTheOffer) {
  const std::string code = offer();
  // The same wrong code is sent each time and every repeat counts. The last one is still answered
  // as incorrect; the withdrawal shows on the call after it.
  for (int i = 0; i < kMaxWrongCodesPerOffer; ++i) {
    EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "")), "incorrect pairing code") << i;
  }
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")), "no pairing request is in progress");
  EXPECT_FALSE(mgr->HasAnyController());
  // A new offer starts its own count.
  const std::string next = offer();
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(next), "ctl", "")), "incorrect pairing code");
  EXPECT_TRUE(mgr->ConfirmPairing(next, "ctl", "").ok());
}

// A stranger who asks for a new offer after each withdrawal and walks
// through the code space never gets to pair: a thousand guesses over a
// hundred offers, the right code among them, inside one hour.
TEST_F(PairingTest, EnumeratingCodesAcrossOffersNeverPairs) {
  ::setenv(kTestPairingCodeEnv, "000777", 1);
  // Six offers with ten guesses each use up the hour's 60, so the other 940 of 1000 are refused.
  // The right code, 777, comes as guess 7 of offer 77, counted from 0, and falls among the
  // refused. At 3 s a guess the walk takes 3000 s, so no early guess drops out of the hour.
  int incorrect = 0, refused = 0;
  for (int o = 0; o < 100; ++o) {
    ASSERT_EQ(offer(), "000777");
    for (int k = 0; k < 10; ++k) {
      clock.advance(3s);
      auto r = mgr->ConfirmPairing(pairingCodeText(static_cast<std::uint32_t>(o * 10 + k)), "intruder", "");
      ASSERT_FALSE(r.ok()) << "paired with guess " << o * 10 + k;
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
  EXPECT_TRUE(mgr->ConfirmPairing(offer(), "ctl", "").ok());
}

TEST_F(PairingTest, HourlyLimitSlidesWithTheOldestWrongCode) {
  // 60 wrong codes one second apart, over six offers.
  const core::Time first = clock.now();
  std::string code;
  for (int i = 0; i < 60; ++i) {
    if (i % 10 == 0) code = offer();
    EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "")), "incorrect pairing code") << i;
    clock.advance(1s);
  }
  // The 60 wrong codes lie at 0 to 59 s after first. A nanosecond before the hour all still count,
  // so even the right code is refused, but the offer is kept and the same code is used below.
  clock.set(first + 1h - 1ns);
  code = offer();
  ASSERT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")),
            "too many incorrect pairing codes; try again later");
  // One hour after the first wrong code it no longer counts: one more
  // check is allowed, and a wrong one closes the window again.
  clock.set(first + 1h);
  EXPECT_EQ(errorText(mgr->ConfirmPairing(wrong(code), "ctl", "")), "incorrect pairing code");
  EXPECT_EQ(errorText(mgr->ConfirmPairing(code, "ctl", "")),
            "too many incorrect pairing codes; try again later");
  // The wrong code from second 1 drops out now, which leaves 59 and lets the right code through.
  // The offer is just over 1 s old, well within its 300 s.
  clock.set(first + 1h + 1s);
  EXPECT_TRUE(mgr->ConfirmPairing(code, "ctl", "").ok());
}

TEST_F(PairingTest, OnlyTheLatestOfferCounts) {
  ::setenv(kTestPairingCodeEnv, "111111", 1);
  ASSERT_EQ(offer(), "111111");
  ::setenv(kTestPairingCodeEnv, "222222", 1);
  ASSERT_EQ(offer(), "222222");
  EXPECT_EQ(errorText(mgr->ConfirmPairing("111111", "ctl", "")), "incorrect pairing code");
  EXPECT_TRUE(mgr->ConfirmPairing("222222", "ctl", "").ok());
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
  // The message names the part of the path that is in the way, not the whole target.
  EXPECT_EQ(m.error().message(),
            "create controllers dir: mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace veskarine::pairing
