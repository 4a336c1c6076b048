#include "tools/vespack/lib/keys.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tests/vespack/fixture.hpp"

namespace veskarine::vespack {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Verifies with OpenSSL directly, from the public key's hex form alone, as
// the node does with its trusted keys.
bool verifies(const std::string& publicHex, const std::string& message, const std::string& signatureHex) {
  auto pub = core::hexDecode(publicHex);
  auto sig = core::hexDecode(signatureHex);
  if (!pub || !sig) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()),
                                  pub->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

TEST(Keygen, WritesAnOwnerOnlyPKCS8KeyAndNeverOverwrites) {
  testutil::TempDir tmp("vespack-keys");
  const std::string file = tmp / "signing.pem";
  const mode_t old = ::umask(0);  // the file's mode must not depend on the umask
  auto pub = Keygen(file);
  ::umask(old);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_THAT(*pub, MatchesRegex("[0-9a-f]{64}"));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const std::string pem = testutil::readFileText(file);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(PublicKeyHex(file).valueOr(""), *pub);

  auto again = Keygen(file);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("already exists"));
  EXPECT_EQ(testutil::readFileText(file), pem);

  auto second = Keygen(tmp / "other.pem");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *pub);
}

TEST(Sign, SignatureVerifiesOverTheRawDigestBytes) {
  testutil::TempDir tmp("vespack-keys");
  auto pub = Keygen(tmp / "k.pem");
  ASSERT_TRUE(pub.ok());
  // sha256("abc"), a known vector: the digest is of the file's bytes.
  testing::writeFile(tmp / "p.pkg", "abc");

  auto sig = SignPackage(tmp / "p.pkg", tmp / "k.pem");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THAT(sig->signature, MatchesRegex("[0-9a-f]{128}"));

  const std::string rawDigest = core::hexDecode(sig->digest).valueOr("");
  ASSERT_EQ(rawDigest.size(), 32U);
  EXPECT_TRUE(verifies(*pub, rawDigest, sig->signature));
  // Not over the hex text, and not over anything else.
  EXPECT_FALSE(verifies(*pub, sig->digest, sig->signature));
  std::string flipped = rawDigest;
  flipped[0] ^= 1;
  EXPECT_FALSE(verifies(*pub, flipped, sig->signature));
}

TEST(Sign, RefusesKeysItCannotUse) {
  testutil::TempDir tmp("vespack-keys");
  testing::writeFile(tmp / "p.pkg", "abc");
  // An X25519 key is a valid PKCS #8 key, but not a signing key.
  {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> x(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    ASSERT_TRUE(x);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file((tmp / "x25519.pem").c_str(), "w"), BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), x.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  testing::writeFile(tmp / "junk.pem", "not a key\n");
  struct Case {
    std::string key;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"x25519.pem", "not an Ed25519 key"},
                                         {"junk.pem", "not an unencrypted PEM private key"},
                                         {"missing.pem", "no such file or directory"}}) {
    SCOPED_TRACE(c.key);
    auto sig = SignPackage(tmp / "p.pkg", tmp / c.key);
    ASSERT_FALSE(sig.ok());
    EXPECT_THAT(sig.error().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace veskarine::vespack
