// The certificate behind the node's TLS port (see identity.hpp).
#include <openssl/x509.h>

#include "internal/core/fileio.hpp"
#include "internal/core/path.hpp"
#include "internal/identity/identity.hpp"
#include "internal/identity/keys.hpp"
#include "internal/identity/openssl.hpp"
#include "internal/identity/pem.hpp"

namespace veskarine::identity {
namespace {

// The stored certificate's DER if it holds pub as its Ed25519 key.
std::optional<std::string> storedFor(const std::string& path, std::string_view pub) {
  // Whatever keeps the stored file from being used ends in nullopt, which makes the caller create
  // a certificate in memory.
  auto text = core::readFile(path);
  if (!text) return std::nullopt;
  auto block = firstPemBlock(*text);
  if (!block || block->label != "CERTIFICATE") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  // The error itself is dropped; openSSLError is called to empty the thread's error queue.
  if (!cert) {
    (void)openSSLError("parse certificate");
    return std::nullopt;
  }
  // This pointer belongs to cert: it must not be freed and is valid only while cert lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  // The type is checked before the raw read, which takes len as the buffer's capacity and sets it
  // to the bytes written.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32 ||
      raw != pub) {
    (void)openSSLError("certificate key");
    return std::nullopt;
  }
  return std::move(block->bytes);
}

}  // namespace

core::Result<ServingCertificate> LoadServingCertificate(const Identity& id, const std::string& dir) {
  // The PEM is encoded afresh from the decoded block, so other text in the file is not passed on.
  if (auto der = storedFor(core::joinPath(dir, kCertFile), id.PublicKey)) {
    return ServingCertificate{.pem = pemEncode("CERTIFICATE", *der), .stored = true};
  }
  auto made = selfSignedCert(id.PublicKey, id.PrivateKey);
  if (!made) return made.error();
  return ServingCertificate{.pem = std::move(*made), .stored = false};
}

}  // namespace veskarine::identity
