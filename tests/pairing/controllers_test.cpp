/*
 * Checks how a paired controller is written to JSON and read back, how a directory of such files
 * is loaded, and how two hexadecimal strings are compared. Loading fails when the directory cannot
 * be listed, but a single file that is no use is passed over.
 */
#include "internal/pairing/controllers.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using testing::at;
using testing::TempDir;
using testing::writeWholeFile;
namespace fs = std::filesystem;

TEST(StoredController, JSONFormKeepsKeyOrderAndOmitsAnEmptyPublicKey) {
  storedController c{.ID = "ctl-1",
                     .Label = "Desk",
                     .SharedSecretHex = std::string(64, 'a'),
                     .PairedAt = at("2026-12-22T15:45:07.120+02:00")};
  // The time given as 15:45:07.120+02:00 is written in UTC and without its trailing zero, as
  // 13:45:07.12Z.
  EXPECT_EQ(core::json::encode(c.toJSON()), R"({"id":"ctl-1","label":"Desk","shared_secret":")" + std::string(64, 'a') +
                                                R"(","paired_at":"2026-12-22T13:45:07.12Z"})");
  c.PublicKeyHex = "beef";
  EXPECT_EQ(core::json::encode(c.toJSON()), R"({"id":"ctl-1","label":"Desk","public_key":"beef","shared_secret":")" +
                                                std::string(64, 'a') + R"(","paired_at":"2026-12-22T13:45:07.12Z"})");

  auto back = core::json::parse(core::json::encodeIndent(c.toJSON()));
  ASSERT_TRUE(back.ok());
  auto decoded = storedController::fromJSON(*back);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, c);

  // These are well-formed JSON, so parse takes them, and it is fromJSON that refuses a wrong type
  // or a time it cannot read. A missing key is no error, as k.json in the next test shows.
  for (const char* bad : {R"({"id":7})", R"({"paired_at":"yesterday"})", R"({"label":true})", R"([])"}) {
    auto v = core::json::parse(bad);
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(storedController::fromJSON(*v).ok()) << bad;
  }
}

TEST(LoadControllers, TakesTheIDInsideTheFileAndSkipsWhatItCannotUse) {
  TempDir tmp{"pairing-test"};
  const std::string secret(64, '1');
  auto file = [&](const std::string& id, const std::string& label) {
    return R"({"id":")" + id + R"(","label":")" + label + R"(","shared_secret":")" + secret +
           R"(","paired_at":"2026-12-22T13:45:07Z","extra":[1]})";
  };
  writeWholeFile(tmp / "a.json", file("ctl-a", "renamed file"));
  writeWholeFile(tmp / "b.json", file("ctl-b", "first"));
  writeWholeFile(tmp / "c.json", file("ctl-b", "second"));  // later name wins
  // Cut-off JSON here and a label of the wrong type in the next file cost those files alone; the
  // others still load.
  writeWholeFile(tmp / "broken.json", R"({"id":"ctl-broken",)");
  writeWholeFile(tmp / "wrongtype.json", R"({"id":"ctl-wrong","label":5})");
  writeWholeFile(tmp / "notes.txt", file("ctl-txt", ""));
  // The name contains ".json" but does not end in it, so the file is not read.
  writeWholeFile(tmp / "a.json.tmp-123", file("ctl-tmp", ""));
  fs::create_directory(tmp / "dir.json");
  // Has no label and no paired_at: the controller still loads, and PairedAt stays the zero time.
  writeWholeFile(tmp / "k.json", R"({"id":"ctl-k","public_key":"abcd","shared_secret":")" + secret + R"("})");

  auto loaded = loadControllers(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> ids;
  for (const auto& [id, c] : *loaded) {
    ids.push_back(id);
    EXPECT_EQ(c.ID, id);
  }
  // The ids are expected in sorted order, so the result must iterate by id and not in the order
  // the files were found.
  EXPECT_EQ(ids, (std::vector<std::string>{"ctl-a", "ctl-b", "ctl-k"}));
  EXPECT_EQ(loaded->at("ctl-a").Label, "renamed file");
  EXPECT_EQ(loaded->at("ctl-b").Label, "second");
  EXPECT_EQ(loaded->at("ctl-k").PublicKeyHex, "abcd");
  EXPECT_TRUE(loaded->at("ctl-k").PairedAt.isZero());
}

TEST(LoadControllers, FailsWhenTheDirectoryCannotBeListed) {
  TempDir tmp{"pairing-test"};
  auto loaded = loadControllers(tmp / "missing");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "read controllers dir: open " + (tmp / "missing") + ": no such file or directory");
}

// Case does not matter, as "00FF" and "00ff" are the same bytes. Text that does not decode equals
// nothing, not even itself, so "abc" against "abc" is false. Two empty strings are equal, so a
// true result does not show that a value was present.
TEST(ConstantTimeEqualHex, ComparesTheDecodedBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"00ff", "00ff", true},  {"00FF", "00ff", true},    {"", "", true},
      {"00ff", "00fe", false}, {"00ff", "00ff00", false},  // different lengths
      {"abc", "abc", false},                               // odd length does not decode
      {"zz", "zz", false},                                 // not hexadecimal
      {"00ff", "0 ff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEqualHex(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(constantTimeEqualHex(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace veskarine::pairing
