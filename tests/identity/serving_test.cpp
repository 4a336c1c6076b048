// The certificate the TLS port serves: the stored one when it is the key's,
// else one made for the key without touching the directory.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/identity/identity.hpp"
#include "tests/identity/testutil.hpp"

namespace veskarine::identity {
namespace {

using namespace identity_test;

// The raw Ed25519 key a PEM certificate holds ("" when none).
std::string certKey(const std::string& pem) {
  Cert cert = parseCertPem(pem);
  if (!cert) return "";
  return rawPublic(X509_get0_pubkey(cert.get()));
}

TEST(ServingCertificate, TheStoredOneWhenItHoldsTheKey) {
  TempDir tmp{"identity-test"}, other{"identity-test"};
  auto id = LoadOrCreate(tmp.path());
  auto otherID = LoadOrCreate(other.path());
  ASSERT_TRUE(id.ok() && otherID.ok());
  const std::string stored = readFileText(tmp / "identity.crt");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no identity.crt
    bool stored;
  };
  const Case cases[] = {
      {"the stored certificate", stored, true},
      {"missing", std::nullopt, false},
      {"another key's", readFileText(other / "identity.crt"), false},
      {"not a certificate", std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), false},
      {"a key where the certificate belongs", readFileText(tmp / "identity.key"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp / "identity.crt");
    if (c.file) spit(tmp / "identity.crt", *c.file);
    auto cert = LoadServingCertificate(*id, tmp.path());
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    EXPECT_EQ(cert->stored, c.stored);
    if (c.stored) {
      EXPECT_EQ(cert->pem, stored);
    }
    EXPECT_EQ(certKey(cert->pem), id->PublicKey);
    // The directory is left as it was.
    EXPECT_EQ(fs::exists(tmp / "identity.crt"), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(readFileText(tmp / "identity.crt"), *c.file);
    }
  }
}

}  // namespace
}  // namespace veskarine::identity
