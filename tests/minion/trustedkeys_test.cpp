/*
 * Checks how a comma-separated text of hex keys becomes a list of PublicKey, when an environment
 * list takes the place of the built-in keys, and which digest and signature pairs are accepted.
 * Expected keys come from keyOf, so parsed results are compared as bytes and not as text. The
 * environment variable is shared by the whole process, so it is changed only through
 * TrustedKeysEnv, one scope at a time.
 */
#include "internal/minion/trustedkeys.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/minion/testpackage.hpp"

namespace veskarine::minion {
namespace {

using testing::SigningKey;

// The size check keeps the copy inside k. Text that fails it yields the value-initialised key with
// no error reported, so expected values must be written as full 64-digit keys.
PublicKey keyOf(std::string_view hex) {
  auto raw = core::hexDecode(hex);
  PublicKey k{};
  if (raw && raw->size() == k.size()) std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

const std::string kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(ParseTrustedKeys, Table) {
  struct Case {
    std::string name, list;
    std::vector<std::string> want;
  };
  // A key is 32 bytes, so 64 digits. substr(1) leaves 63 digits and substr(2) leaves 62, which is
  // 31 bytes; both are dropped without spoiling their neighbours. With a semicolon the whole text
  // is one piece of 129 characters, so no key comes out at all.
  const Case cases[] = {
      {"one key", kKeyA, {kKeyA}},
      {"upper case", core::toUpper(kKeyA), {kKeyA}},
      {"order kept", kKeyB + "," + kKeyA, {kKeyB, kKeyA}},
      {"white space trimmed", " \t" + kKeyA + "\n ,  " + kKeyB + " ", {kKeyA, kKeyB}},
      {"empty pieces skipped", ",," + kKeyA + ",,", {kKeyA}},
      {"empty list", "", {}},
      {"only commas and blanks", " , ,", {}},
      {"bad hex digit skipped", "zz" + kKeyA.substr(2) + "," + kKeyB, {kKeyB}},
      {"odd length skipped", kKeyA.substr(1) + "," + kKeyB, {kKeyB}},
      {"31 bytes skipped", kKeyA.substr(2), {}},
      {"33 bytes skipped", kKeyA + "00", {}},
      {"semicolon is no separator", kKeyA + ";" + kKeyB, {}},
      {"blank inside a key", kKeyA.substr(0, 32) + " " + kKeyA.substr(32), {}},
      {"0x prefix refused", "0x" + kKeyA, {}},
  };
  for (const Case& c : cases) {
    std::vector<PublicKey> want;
    for (const auto& h : c.want) want.push_back(keyOf(h));
    EXPECT_EQ(parseTrustedKeys(c.list), want) << c.name;
  }
}

// Sets VESKARINE_MINION_TRUSTED_KEYS for one scope and puts back what was
// there before.
class TrustedKeysEnv {
 public:
  // A null value removes the variable, while "" sets it to an empty text. The old value is copied
  // into saved_ first, because the pointer from getenv may not outlive the change.
  explicit TrustedKeysEnv(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, value, 1);
    }
  }
  // An empty saved_ means the variable did not exist before, so it is removed instead of being set
  // to an empty text.
  ~TrustedKeysEnv() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "VESKARINE_MINION_TRUSTED_KEYS";
  std::optional<std::string> saved_;
};

TEST(ReleaseTrustedKeys, EnvironmentReplacesBuiltInKeysOnlyWhenItHoldsAValidKey) {
  std::vector<PublicKey> builtIn;
  {
    TrustedKeysEnv env(nullptr);
    builtIn = ReleaseTrustedKeys();
  }
  {
    TrustedKeysEnv env(("not-a-key, " + kKeyB + " ,abc").c_str());
    EXPECT_EQ(ReleaseTrustedKeys(), std::vector<PublicKey>{keyOf(kKeyB)});
  }
  {
    TrustedKeysEnv env((kKeyA + "," + kKeyB).c_str());
    EXPECT_EQ(ReleaseTrustedKeys(), (std::vector<PublicKey>{keyOf(kKeyA), keyOf(kKeyB)}));
  }
  // No piece in these three lists is a usable key, so the result must equal the list read with the
  // variable unset.
  for (const char* fallback : {"", "not-a-key,xyz", " , "}) {
    TrustedKeysEnv env(fallback);
    EXPECT_EQ(ReleaseTrustedKeys(), builtIn) << '"' << fallback << '"';
  }
}

TEST(VerifySignature, AcceptsAPackageSignatureUnderAnyTrustedKey) {
  const SigningKey signer, other;
  const std::string digest = testing::sha256Hex("package bytes");
  const std::string sig = signer.signDigest(digest);

  EXPECT_TRUE(VerifySignature(digest, sig, {signer.publicKey()}).ok());
  EXPECT_TRUE(VerifySignature(digest, sig, {other.publicKey(), signer.publicKey()}).ok());
  // Either letter case, for the signature and the digest.
  EXPECT_TRUE(VerifySignature(core::toUpper(digest), core::toUpper(sig), {signer.publicKey()}).ok());
}

TEST(VerifySignature, Refusals) {
  const SigningKey signer, other;
  const std::string digest = testing::sha256Hex("package bytes");
  const std::string sig = signer.signDigest(digest);
  std::string flipped = sig;
  // Still a hex digit, so the text decodes and the refusal comes from the signature check, not
  // from the encoding check.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  const std::string noMatch = "signature does not match any trusted key";
  const std::string badEncoding = "invalid signature encoding";

  struct Case {
    std::string name, digest, signature;
    std::vector<PublicKey> keys;
    std::string want;
  };
  // A signature is 128 digits, 64 bytes. 127 digits cannot form whole bytes, 126 make 63 and 130
  // make 65, so these rows fail on encoding.
  const std::vector<Case> cases = {
      {"untrusted key", digest, sig, {other.publicKey()}, noMatch},
      {"no keys", digest, sig, {}, noMatch},
      {"other digest", testing::sha256Hex("other bytes"), sig, {signer.publicKey()}, noMatch},
      {"changed signature", digest, flipped, {signer.publicKey()}, noMatch},
      // Signing the hex text instead of the digest bytes is a different message.
      {"signed hex text", digest, signer.signHex(digest), {signer.publicKey()}, noMatch},
      {"127 hex digits", digest, sig.substr(0, 127), {signer.publicKey()}, badEncoding},
      {"126 hex digits", digest, sig.substr(0, 126), {signer.publicKey()}, badEncoding},
      {"130 hex digits", digest, sig + "00", {signer.publicKey()}, badEncoding},
      {"not hex", digest, "zz" + sig.substr(2), {signer.publicKey()}, badEncoding},
      {"empty", digest, "", {signer.publicKey()}, badEncoding},
  };
  for (const Case& c : cases) {
    auto r = VerifySignature(c.digest, c.signature, c.keys);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  // A digest that is not hex has its own message, with an underlying error attached as cause.
  auto r = VerifySignature("xyz", sig, {signer.publicKey()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("invalid digest encoding: ")) << r.error().message();
  EXPECT_NE(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace veskarine::minion
