// Listing and revoking paired controllers: a revoked controller's
// signatures and panel tokens stop working at once and after a restart,
// whichever files it was loaded from, and a revoke that cannot remove its
// files leaves it paired.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pairing/auth_middleware.hpp"
#include "internal/pairing/pairing.hpp"
#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::FakeClock;
using testing::TempDir;
using testing::writeWholeFile;
namespace fs = std::filesystem;

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestPairingCodeEnv);
    restart();
  }

  // A new manager over the same directory, as after a restart.
  void restart() {
    mgr.reset();
    auto m = NewManager(dir(), clock.clock());
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = std::move(*m);
  }

  std::string dir() const { return tmp / "controllers"; }

  std::string pair(const std::string& id, const std::string& label) {
    auto o = mgr->InitPairing();
    EXPECT_TRUE(o.ok());
    auto secret = mgr->ConfirmPairing(o.ok() ? o->Code : "", id, label);
    EXPECT_TRUE(secret.ok()) << errorText(secret);
    return secret.valueOr("");
  }

  // Verify's answer to a request signed with secret as controller id.
  std::string verify(const std::string& id, const std::string& secret) {
    const std::string ts = clock.now().formatRFC3339Nano();
    const std::string nonce = "n" + std::to_string(++nonces);
    return errorText(
        mgr->Verify(id, "GET", "/api/v2/x", ts, nonce, SignRequest(secret, "GET", "/api/v2/x", ts, nonce, ""), ""));
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& c : mgr->Controllers()) out.push_back(c.ID);
    return out;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A controller file as a pairing writes it.
  static std::string file(const std::string& id, const std::string& secret) {
    return R"({"id":")" + id + R"(","label":"L )" + id + R"(","shared_secret":")" + secret +
           R"(","paired_at":"2026-12-22T13:45:07Z"})";
  }

  TempDir tmp{"pairing-revoke-test"};
  FakeClock clock;
  std::unique_ptr<Manager> mgr;
  int nonces = 0;
};

TEST_F(RevokeTest, ListShowsIdLabelAndPairingTimeInIdOrder) {
  EXPECT_TRUE(mgr->Controllers().empty());
  pair("zz-desk", "Desk");
  clock.advance(1min);
  pair("aa-laptop", "Laptop");
  auto list = mgr->Controllers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "aa-laptop");
  EXPECT_EQ(list[0].Label, "Laptop");
  EXPECT_EQ(list[0].PairedAt, testing::at("2026-12-22T13:46:07Z"));
  EXPECT_EQ(list[1].ID, "zz-desk");
  EXPECT_EQ(list[1].Label, "Desk");
  EXPECT_EQ(list[1].PairedAt, testing::at("2026-12-22T13:45:07Z"));
}

TEST_F(RevokeTest, RevokedControllerIsRefusedAtOnceAndAfterARestart) {
  const std::string a = pair("ctl-a", "A"), b = pair("ctl-b", "B");
  auto tokenA = mgr->IssuePanelToken("ctl-a", "dep-1");
  auto tokenB = mgr->IssuePanelToken("ctl-b", "dep-1");
  ASSERT_TRUE(tokenA.ok() && tokenB.ok());
  ASSERT_TRUE(mgr->VerifyPanelToken("dep-1", *tokenB));

  ASSERT_EQ(errorText(mgr->Revoke("ctl-b")), "<ok>");
  EXPECT_EQ(verify("ctl-b", b), "unknown controller");
  EXPECT_FALSE(mgr->VerifyPanelToken("dep-1", *tokenB));
  EXPECT_EQ(errorText(mgr->IssuePanelToken("ctl-b", "dep-1")), "unknown controller");
  EXPECT_FALSE(mgr->IsPaired("ctl-b"));
  EXPECT_EQ(verify("ctl-a", a), "<ok>");
  EXPECT_TRUE(mgr->VerifyPanelToken("dep-1", *tokenA));
  EXPECT_EQ(ids(), std::vector<std::string>{"ctl-a"});
  EXPECT_EQ(files(), std::vector<std::string>{"ctl-a.json"});
  EXPECT_EQ(mgr->LastPairedLabel(), "A");

  auto again = mgr->Revoke("ctl-b");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::is(again.error(), ErrUnknownController));
  EXPECT_EQ(again.error().message(), "unknown controller");

  restart();
  EXPECT_EQ(verify("ctl-b", b), "unknown controller");
  EXPECT_EQ(ids(), std::vector<std::string>{"ctl-a"});

  // The last one too: then none is paired.
  ASSERT_EQ(errorText(mgr->Revoke("ctl-a")), "<ok>");
  EXPECT_FALSE(mgr->HasAnyController());
  EXPECT_EQ(mgr->LastPairedLabel(), std::nullopt);
  EXPECT_TRUE(files().empty());
}

// The files are found by the id inside them: every one that loaded as the
// controller goes (also one that lost to a later copy, which would bring
// an old secret back after a restart), and the file named like the
// controller stays when it holds another one.
TEST_F(RevokeTest, RemovesEveryFileThatLoadedAsTheController) {
  const std::string oldSecret(64, '1'), secret(64, '2'), other(64, '3');
  mgr.reset();
  fs::create_directories(dir());
  writeWholeFile(dir() + "/a-old-copy.json", file("ctl-x", oldSecret));
  writeWholeFile(dir() + "/laptop.json", file("ctl-x", secret));
  writeWholeFile(dir() + "/ctl-x.json", file("ctl-y", other));
  writeWholeFile(dir() + "/notes.txt", "kept");
  restart();
  ASSERT_EQ(verify("ctl-x", secret), "<ok>");
  ASSERT_EQ(verify("ctl-y", other), "<ok>");

  ASSERT_EQ(errorText(mgr->Revoke("ctl-x")), "<ok>");
  EXPECT_EQ(verify("ctl-x", secret), "unknown controller");
  EXPECT_EQ(files(), (std::vector<std::string>{"ctl-x.json", "notes.txt"}));
  restart();
  EXPECT_EQ(verify("ctl-x", secret), "unknown controller");
  EXPECT_EQ(verify("ctl-x", oldSecret), "unknown controller");
  EXPECT_EQ(verify("ctl-y", other), "<ok>");
}

// A controller paired again under the revoked id is a new pairing, with
// its own file; revoking it removes that file.
TEST_F(RevokeTest, PairingAgainAfterARevokeWritesAFreshFile) {
  const std::string first = pair("ctl-a", "A");
  ASSERT_EQ(errorText(mgr->Revoke("ctl-a")), "<ok>");
  const std::string second = pair("ctl-a", "A again");
  EXPECT_EQ(verify("ctl-a", first), "signature mismatch");
  EXPECT_EQ(verify("ctl-a", second), "<ok>");
  restart();
  EXPECT_EQ(verify("ctl-a", second), "<ok>");
  ASSERT_EQ(errorText(mgr->Revoke("ctl-a")), "<ok>");
  EXPECT_TRUE(files().empty());
}

// A file that cannot be removed (here: something put a directory in its
// place) stops the revoke: the controller stays paired, in memory as on
// disk, with the copy it was loaded from; the older copy removed before is
// no loss. Once the obstacle is gone the revoke goes through.
TEST_F(RevokeTest, FailedRemovalLeavesTheControllerPaired) {
  const std::string oldSecret(64, '1'), secret(64, '2');
  mgr.reset();
  fs::create_directories(dir());
  writeWholeFile(dir() + "/a-old-copy.json", file("ctl-x", oldSecret));
  writeWholeFile(dir() + "/b-laptop.json", file("ctl-x", secret));
  restart();
  fs::remove(dir() + "/b-laptop.json");
  fs::create_directories(dir() + "/b-laptop.json/in-the-way");

  auto r = mgr->Revoke("ctl-x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remove controller file: remove " + dir() + "/b-laptop.json: is a directory");
  EXPECT_FALSE(core::is(r.error(), ErrUnknownController));
  EXPECT_TRUE(mgr->IsPaired("ctl-x"));
  EXPECT_EQ(verify("ctl-x", secret), "<ok>");
  EXPECT_EQ(files(), std::vector<std::string>{"b-laptop.json"});

  fs::remove_all(dir() + "/b-laptop.json");
  ASSERT_EQ(errorText(mgr->Revoke("ctl-x")), "<ok>");
  EXPECT_EQ(verify("ctl-x", secret), "unknown controller");
}

}  // namespace
}  // namespace veskarine::pairing
