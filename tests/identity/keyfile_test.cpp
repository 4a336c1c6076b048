// The key file: which contents count as the node's key, and how an
// unusable one is replaced.
#include <openssl/err.h>

#include <functional>
#include <optional>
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

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Keys shared by the tables below; RSA generation is slow enough to do once.
struct Fixtures {
  Pkey ed25519 = newKey("ED25519");
  Pkey ed448 = newKey("ED448");
  Pkey rsa = newKey("RSA");
  Pkey ec = newKey("EC");
};
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

TEST(LoadPrivateKey, RefusesWhatIsNotAnEd25519PKCS8Key) {
  const Fixtures& f = fixtures();
  const std::string notPEM = "identity.key is not a valid PEM PKCS8 private key";
  const std::string notEd25519 = "identity.key is not an ed25519 key";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "open ", true},
      {"empty file", "", notPEM, false},
      {"plain text", "this is not a key\n", notPEM, false},
      {"raw DER-looking bytes", std::string("\x30\x2e\x02\x01\x00", 5), notPEM, false},
      {"traditional EC label", traditionalPem(f.ec.get()), notPEM, false},
      {"traditional RSA label", traditionalPem(f.rsa.get()), notPEM, false},
      {"encrypted PKCS #8", encryptedPkcs8Pem(f.ed25519.get()), notPEM, false},
      {"lower-case label", "-----BEGIN private key-----\nAAAA\n-----END private key-----\n", notPEM, false},
      {"BEGIN without END", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n", notPEM, false},
      {"body not base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", notPEM, false},
      {"body not PKCS #8", "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n",
       "parse identity.key: ", true},
      {"empty body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "parse identity.key: ", true},
      {"RSA in PKCS #8", pkcs8Pem(f.rsa.get()), notEd25519, false},
      {"ECDSA in PKCS #8", pkcs8Pem(f.ec.get()), notEd25519, false},
      {"Ed448 in PKCS #8", pkcs8Pem(f.ed448.get()), notEd25519, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"identity-test"};
    const std::string path = tmp / "identity.key";
    if (c.content) spit(path, *c.content);
    auto key = loadPrivateKey(path);
    ASSERT_FALSE(key.ok());
    if (c.prefix) {
      EXPECT_THAT(key.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(key.error().message(), c.want);
    }
    // Nothing may be left on this thread's OpenSSL error queue for the
    // next caller to trip over.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(LoadPrivateKey, ReadsTheFirstBlockWhateverSurroundsIt) {
  const Fixtures& f = fixtures();
  const std::string pem = pkcs8Pem(f.ed25519.get());
  const std::string other = pkcs8Pem(newKey("ED25519").get());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"as written by openssl", pem},
      {"explanatory text before", "Node key, do not share.\n\n" + pem},
      {"CRLF line ends", crlf(pem)},
      {"text and another key after", pem + "trailing notes\n" + other},
      {"certificate after", pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp{"identity-test"};
    spit(tmp / "identity.key", content);
    auto key = loadPrivateKey(tmp / "identity.key");
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key, rawPrivate64(f.ed25519.get()));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(LoadOrCreate, ReplacesAnUnusableKeyWithANewEd25519Key) {
  const Fixtures& f = fixtures();
  const std::string validPem = pkcs8Pem(f.ed25519.get());
  const std::string validNodeID = DeriveNodeID(rawPublic(f.ed25519.get()));
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"RSA in PKCS #8", pkcs8Pem(f.rsa.get())},
      {"ECDSA in PKCS #8", pkcs8Pem(f.ec.get())},
      {"not PEM", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA user@host\n"},
      {"empty", ""},
      // A usable block that is not the first does not count.
      {"other label first", traditionalPem(f.ec.get()) + validPem},
      {"certificate first", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + validPem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"identity-test"};
    spit(tmp / "identity.key", c.content);

    auto id = LoadOrCreate(tmp.path());
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_NE(id->NodeID, validNodeID);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The replacement is stored: it loads as this identity's key, with a
    // matching certificate.
    EXPECT_EQ(modeOf(tmp / "identity.key"), 0600u);
    auto stored = loadPrivateKey(tmp / "identity.key");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(*stored, id->PrivateKey);
    Cert cert = parseCertPem(readFileText(tmp / "identity.crt"));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), id->NodeID);
    EXPECT_EQ(readFileText(tmp / "node_id"), id->NodeID + "\n");
  }
}

}  // namespace
}  // namespace veskarine::identity
