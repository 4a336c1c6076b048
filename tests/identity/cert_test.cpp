// The self-signed certificate, read back with OpenSSL's own parser.
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/identity/identity.hpp"
#include "internal/identity/keys.hpp"
#include "tests/identity/testutil.hpp"

namespace veskarine::identity {
namespace {

using namespace identity_test;
using ::testing::StartsWith;

std::time_t plusYears(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

TEST(Certificate, DescribesTheNodeAndNothingElse) {
  TempDir tmp{"identity-test"};
  const std::time_t before = std::time(nullptr);
  auto id = LoadOrCreate(tmp.path());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();

  Cert cert = parseCertPem(readFileText(tmp / "identity.crt"));
  ASSERT_NE(cert, nullptr);
  X509* x = cert.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  EXPECT_EQ(commonName(subject), id->NodeID);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0);

  const std::time_t notBefore = asn1Time(X509_get0_notBefore(x));
  const std::time_t notAfter = asn1Time(X509_get0_notAfter(x));
  EXPECT_GE(notBefore, before - 3600);
  EXPECT_LE(notBefore, after - 3600);
  EXPECT_GE(notAfter, plusYears(before, 20));
  EXPECT_LE(notAfter, plusYears(after, 20));

  ASSERT_EQ(X509_get_ext_count(x), 1);
  X509_EXTENSION* ext = X509_get_ext(x, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));

  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  EXPECT_EQ(rawPublic(X509_get0_pubkey(x)), id->PublicKey);
  Pkey pub = ed25519Public(id->PublicKey);
  EXPECT_EQ(X509_verify(x, pub.get()), 1);
}

TEST(Certificate, ValidityFollowsTheCalendar) {
  Pkey key = newKey("ED25519");
  const std::string priv = rawPrivate64(key.get());
  const std::string pub = priv.substr(32);
  struct Case {
    const char* name;
    std::time_t now, notBefore, notAfter;
  };
  const std::vector<Case> cases = {
      {"ordinary day", utc(2026, 12, 22, 10, 15, 30), utc(2026, 12, 22, 9, 15, 30), utc(2046, 12, 22, 10, 15, 30)},
      {"hour back crosses the year", utc(2027, 1, 1, 0, 30, 0), utc(2026, 12, 31, 23, 30, 0),
       utc(2047, 1, 1, 0, 30, 0)},
      {"29 February to a leap year", utc(2028, 2, 29, 12, 0, 0), utc(2028, 2, 29, 11, 0, 0),
       utc(2048, 2, 29, 12, 0, 0)},
      {"29 February to a common year", utc(2080, 2, 29, 6, 0, 0), utc(2080, 2, 29, 5, 0, 0), utc(2100, 3, 1, 6, 0, 0)},
      {"end beyond 2049", utc(2035, 6, 30, 23, 59, 59), utc(2035, 6, 30, 22, 59, 59), utc(2055, 6, 30, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = selfSignedCert(pub, priv, c.now);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    Cert cert = parseCertPem(*pem);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(asn1Time(X509_get0_notBefore(cert.get())), c.notBefore);
    EXPECT_EQ(asn1Time(X509_get0_notAfter(cert.get())), c.notAfter);
    // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050.
    const bool generalized = c.notAfter >= utc(2050, 1, 1, 0, 0, 0);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), generalized ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME);
  }
}

TEST(Certificate, SerialsAreRandom128BitNumbers) {
  Pkey key = newKey("ED25519");
  const std::string priv = rawPrivate64(key.get());
  std::set<std::string> seen;
  int maxBits = 0;
  constexpr int kCerts = 64;
  for (int i = 0; i < kCerts; ++i) {
    auto pem = selfSignedCert(priv.substr(32), priv);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    Cert cert = parseCertPem(*pem);
    ASSERT_NE(cert, nullptr);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    maxBits = std::max(maxBits, BN_num_bits(bn));
    char* hex = BN_bn2hex(bn);
    seen.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCerts));
  // All 64 below 2^120 would happen with probability 2^-512: the serial
  // does not use its full width.
  EXPECT_GT(maxBits, 120);
}

TEST(Certificate, RefusesKeysThatDoNotBelongTogether) {
  Pkey a = newKey("ED25519");
  Pkey b = newKey("ED25519");
  const std::string privA = rawPrivate64(a.get());
  const std::string pubB = rawPublic(b.get());
  struct Case {
    const char* name;
    std::string pub, priv;
  };
  const std::vector<Case> cases = {
      {"other key pair's public key", pubB, privA},
      {"short public key", pubB.substr(0, 31), privA},
      {"seed only", privA.substr(32), privA.substr(0, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = selfSignedCert(c.pub, c.priv);
    ASSERT_FALSE(pem.ok());
    EXPECT_THAT(pem.error().message(), StartsWith("create self-signed certificate: "));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace veskarine::identity
