// The node's self-signed certificate: made once, together with the key, so
// that peers which insist on X.509 get one; the agent itself never reads it
// back. Only the key usage extension is present; building the certificate
// from the raw X509 calls (not the configuration-driven X509V3 helpers)
// keeps OpenSSL from adding key identifiers of its own.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/core/random.hpp"
#include "internal/identity/keys.hpp"
#include "internal/identity/openssl.hpp"
#include "internal/identity/pem.hpp"

namespace veskarine::identity {
namespace {

constexpr long kBackdateSeconds = 60 * 60;
constexpr int kValidityYears = 20;

// t plus whole calendar years in UTC, same month, day and time of day. A
// 29 February that lands in a common year becomes 1 March (timegm
// normalises the day).
std::time_t addYears(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// Uniform in [0, 2^128): 16 random bytes read as an unsigned big-endian
// number.
core::Result<Asn1IntegerPtr> randomSerial() {
  const std::string bytes = core::randomBytes(16);
  BignumPtr bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return openSSLError("convert serial");
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return openSSLError("convert serial");
  return serial;
}

}  // namespace

core::Result<std::string> selfSignedCert(std::string_view pub, std::string_view priv) {
  return selfSignedCert(pub, priv, std::time(nullptr));
}

core::Result<std::string> selfSignedCert(std::string_view pub, std::string_view priv, std::time_t now) {
  auto serial = randomSerial();
  if (!serial) return core::wrap("generate certificate serial", serial.error());

  auto fail = [](std::string_view what) { return core::wrap("create self-signed certificate", openSSLError(what)); };
  if (pub.size() != 32 || priv.size() != 64) {
    return core::wrap("create self-signed certificate",
                      core::Error("ed25519 keys must be 32 (public) and 64 (private) bytes"));
  }
  PkeyPtr subjectKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  if (!subjectKey) return fail("load public key");
  PkeyPtr signer(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32));
  if (!signer) return fail("load private key");

  const std::string nodeID = DeriveNodeID(pub);
  X509NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<const unsigned char*>(nodeID.data()),
                                          static_cast<int>(nodeID.size()), -1, 0) != 1) {
    return fail("build subject");
  }

  X509Ptr cert(X509_new());
  if (!cert) return fail("allocate certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(cert.get(), serial->get()) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return fail("fill certificate");
  }
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), addYears(now, kValidityYears)) == nullptr) {
    return fail("set validity");
  }
  if (X509_set_pubkey(cert.get(), subjectKey.get()) != 1) return fail("set public key");

  Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0 /* digitalSignature */, 1) != 1 ||
      X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1 /* critical */, X509V3_ADD_DEFAULT) != 1) {
    return fail("add key usage");
  }

  // Ed25519 signs the whole message itself: no separate digest.
  if (X509_sign(cert.get(), signer.get(), nullptr) <= 0) return fail("sign");
  // A private key that does not belong to pub would yield a certificate
  // nobody can verify; refuse it here instead.
  if (X509_verify(cert.get(), subjectKey.get()) != 1) {
    ERR_clear_error();
    return core::wrap("create self-signed certificate", core::Error("private key does not match public key"));
  }

  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return fail("encode certificate");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != len) return fail("encode certificate");
  return pemEncode("CERTIFICATE", der);
}

}  // namespace veskarine::identity
