/*
 * Checks the panel tokens that a pairing manager issues and verifies. The fixture builds a manager
 * over a temporary directory with a clock the tests set by hand. Tests pair a controller to get
 * its secret, have a token issued with it, then verify that token or one they build themselves
 * with forge. A token is the base64url form of "deployment|expiry", a dot, and a hex HMAC-SHA256
 * of the payload keyed with the controller's secret.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "internal/pairing/hmac.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::FakeClock;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr const char* kDep = "dep-0123456789abcdef0123456789abcdef";

class PanelTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestPairingCodeEnv);
    reload();
  }

  // Replaces the manager with one newly built over the same directory and clock. It returns void
  // because ASSERT_TRUE needs that.
  void reload() {
    auto m = NewManager(tmp / "controllers", clock.clock());
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = std::move(*m);
  }

  // Runs both pairing steps and returns the shared secret as hex. Failures use EXPECT, since
  // ASSERT cannot sit in a function returning a value. A failed first step therefore passes on an
  // empty code instead of dereferencing the result.
  std::string pair(const std::string& id) {
    auto o = mgr->InitPairing();
    EXPECT_TRUE(o.ok());
    auto secret = mgr->ConfirmPairing(o.ok() ? o->Code : "", id, "lab");
    EXPECT_TRUE(secret.ok()) << errorText(secret);
    return secret.ok() ? *secret : "";
  }

  std::string issue(const std::string& controller, const std::string& dep = kDep) {
    auto t = mgr->IssuePanelToken(controller, dep);
    EXPECT_TRUE(t.ok()) << errorText(t);
    return t.ok() ? *t : "";
  }

  // A token over any payload, keyed with secretHex.
  static std::string forge(const std::string& payload, const std::string& secretHex) {
    // The HMAC covers the raw payload, not its base64url form. secretHex must be valid hex,
    // because the decoded result is dereferenced unchecked.
    return core::base64URLEncode(payload) + "." + hmacSHA256Hex(*core::hexDecode(secretHex), payload);
  }

  // Members are destroyed in reverse order, so the manager goes before the clock and directory it
  // was given.
  TempDir tmp{"panel-token-test"};
  FakeClock clock;
  std::unique_ptr<Manager> mgr;
};

TEST_F(PanelTokenTest, TokenNamesTheDeploymentAndExpiresAfterFiveMinutes) {
  const std::string secret = pair("ctl");
  const std::string token = issue("ctl");
  const std::string expiry = std::to_string(clock.now().unixSeconds() + 300);
  const std::string payload = std::string(kDep) + "|" + expiry;
  EXPECT_EQ(token, core::base64URLEncode(payload) + "." + hmacSHA256Hex(*core::hexDecode(secret), payload));
  EXPECT_THAT(token, MatchesRegex("[A-Za-z0-9_-]+\\.[0-9a-f]{64}"));
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, token));

  // Fractions of a second are dropped from the issue time.
  const core::Time issued = clock.now();
  // The equality below needs a clock that starts on a whole second; otherwise adding 999 ms would
  // reach the next one and change the expiry.
  clock.set(issued + 999ms);
  EXPECT_EQ(issue("ctl"), token);

  struct Case {
    core::Duration after;
    bool valid;
  } cases[] = {{299s, true}, {300s, true}, {300s + 999ms, true}, {301s, false}, {-3600s, true}};
  // Expiry is compared in whole seconds and is inclusive: 300.999 s after issue still counts as
  // 300 and passes, 301 does not. A clock set back an hour passes too, as no issue time is
  // checked.
  for (const Case& c : cases) {
    clock.set(issued + c.after);
    EXPECT_EQ(mgr->VerifyPanelToken(kDep, token), c.valid)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count() << " ms after issue";
  }
}

TEST_F(PanelTokenTest, RefusesTokensNotMadeForThisDeploymentNow) {
  const std::string secret = pair("ctl");
  const std::string token = issue("ctl");
  const std::string mac = token.substr(token.find('.') + 1);
  // The plus-sign row shows that an expiry an hour ahead is accepted, so rows refused with this
  // value fail for another reason.
  const std::string later = std::to_string(clock.now().unixSeconds() + 3600);
  const std::string earlier = std::to_string(clock.now().unixSeconds() - 1);
  std::string flipped = token;
  // Picks a digit sure to differ: '0' becomes '1', anything else becomes '0'.
  flipped.back() = flipped.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string deployment, token;
    bool valid;
  } cases[] = {
      {"as issued", kDep, token, true},
      {"hex part in upper case", kDep, token.substr(0, token.find('.') + 1) + core::toUpper(mac), true},
      {"explicit plus sign on the expiry", kDep, forge(std::string(kDep) + "|+" + later, secret), true},
      {"another deployment", "dep-ffffffffffffffffffffffffffffffff", token, false},
      {"a prefix of the deployment id", "dep-0123", token, false},
      {"without the dot and hex part", kDep, token.substr(0, token.find('.')), false},
      {"empty", kDep, "", false},
      {"first part not base64url", kDep, "a+b/c." + mac, false},
      {"padding in the first part", kDep, core::base64URLEncode(std::string(kDep) + "|1") + "==." + mac, false},
      {"one hex digit changed", kDep, flipped, false},
      {"hex part cut short", kDep, token.substr(0, token.size() - 2), false},
      {"expiry pushed later, old mac", kDep, core::base64URLEncode(std::string(kDep) + "|" + later) + "." + mac, false},
      {"expired", kDep, forge(std::string(kDep) + "|" + earlier, secret), false},
      {"payload without a bar", kDep, forge(std::string(kDep) + later, secret), false},
      {"expiry not a number", kDep, forge(std::string(kDep) + "|" + later + "s", secret), false},
      {"expiry beyond 64 bits", kDep, forge(std::string(kDep) + "|99999999999999999999", secret), false},
      {"expiry only a sign", kDep, forge(std::string(kDep) + "|+", secret), false},
      {"wrong secret", kDep, forge(std::string(kDep) + "|" + later, std::string(64, '7')), false},
  };
  // Rows built with forge and the real secret carry a matching HMAC, so their refusal has to come
  // from the payload: its bar, its number or its time.
  for (const Case& c : cases) {
    EXPECT_EQ(mgr->VerifyPanelToken(c.deployment, c.token), c.valid) << c.name << ": " << c.token;
  }
}

TEST_F(PanelTokenTest, AnyPairedControllersSecretVerifiesUntilItIsReplaced) {
  pair("ctl-a");
  const std::string token = issue("ctl-a");
  pair("ctl-b");
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, token));
  const std::string tokenB = issue("ctl-b");
  // Deployment and clock are unchanged, so the tokens differ only through their secrets.
  EXPECT_NE(tokenB, token);
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, tokenB));

  // Pairing again under the same id replaces the secret: its old tokens
  // stop working, the other controller's stay valid.
  pair("ctl-a");
  EXPECT_FALSE(mgr->VerifyPanelToken(kDep, token));
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, tokenB));
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, issue("ctl-a")));
}

TEST_F(PanelTokenTest, IssueErrors) {
  EXPECT_EQ(errorText(mgr->IssuePanelToken("nobody", kDep)), "unknown controller");

  // Damaged controller files: a secret that is not hexadecimal, and an
  // empty one, which would key tokens anyone could make.
  const std::string empty = forge(std::string(kDep) + "|" + std::to_string(clock.now().unixSeconds() + 60), "");
  testing::writeWholeFile(tmp / "controllers/bad.json",
                          R"({"id":"bad","label":"","shared_secret":"not hex","paired_at":"2026-12-22T13:45:07Z"})");
  testing::writeWholeFile(tmp / "controllers/empty.json",
                          R"({"id":"empty","label":"","shared_secret":"","paired_at":"2026-12-22T13:45:07Z"})");
  reload();
  // This error differs from "unknown controller", so the damaged file did load and its secret is
  // refused when a token is requested.
  EXPECT_EQ(errorText(mgr->IssuePanelToken("bad", kDep)), "corrupt controller secret");
  EXPECT_EQ(errorText(mgr->IssuePanelToken("empty", kDep)), "corrupt controller secret");
  EXPECT_FALSE(mgr->VerifyPanelToken(kDep, empty));

  // Those controllers do not stand in the way of a good one.
  pair("good");
  EXPECT_TRUE(mgr->VerifyPanelToken(kDep, issue("good")));
}

}  // namespace
}  // namespace veskarine::pairing
