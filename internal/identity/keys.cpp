// The key file: the node's Ed25519 private key as PKCS #8 in a "PRIVATE
// KEY" PEM block, the form every common tool reads and writes. It is
// replaced only together with a new certificate, both by atomic
// replacement, so an interrupted generation leaves either no key file or a
// complete one.
#include <openssl/x509.h>

#include "internal/core/fileio.hpp"
#include "internal/core/path.hpp"
#include "internal/core/random.hpp"
#include "internal/fsutil/atomic.hpp"
#include "internal/identity/keys.hpp"
#include "internal/identity/openssl.hpp"
#include "internal/identity/pem.hpp"

namespace veskarine::identity {
namespace {

constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";

core::Result<std::string> pkcs8DER(EVP_PKEY* key) {
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return openSSLError("encode PKCS #8");
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return openSSLError("encode PKCS #8");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != len) return openSSLError("encode PKCS #8");
  return der;
}

}  // namespace

core::Result<std::string> loadPrivateKey(const std::string& path) {
  auto content = core::readFile(path);
  if (!content) return content.error();

  const std::optional<PemBlock> block = firstPemBlock(*content);
  if (!block || block->label != kPrivateKeyLabel) {
    return core::Error("identity.key is not a valid PEM PKCS8 private key");
  }

  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, static_cast<long>(block->bytes.size())));
  if (!p8) return core::wrap("parse identity.key", openSSLError("malformed PKCS #8"));
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return core::wrap("parse identity.key", openSSLError("unusable PKCS #8 private key"));

  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return core::Error("identity.key is not an ed25519 key");
  }
  return ed25519PrivateBytes(key.get());
}

core::Result<std::string> generateAndPersistKey(const std::string& dir) {
  // The seed comes straight from the kernel's source; the public half is
  // derived from it.
  const std::string seed = core::randomBytes(32);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return core::wrap("generate identity keypair", openSSLError("derive ed25519 key"));
  auto priv = ed25519PrivateBytes(key.get());
  if (!priv) return core::wrap("generate identity keypair", priv.error());

  auto der = pkcs8DER(key.get());
  if (!der) return core::wrap("marshal identity key", der.error());

  // The certificate goes first: a key that loads is used as it is, so a
  // crash between the two writes must not leave the key without its
  // certificate. A certificate without its key is replaced by the next
  // start's new pair.
  auto cert = selfSignedCert(std::string_view(*priv).substr(32), *priv);
  if (!cert) return cert.error();
  if (auto r = fsutil::WriteAtomic(core::joinPath(dir, kCertFile), *cert, 0600); !r) {
    return core::wrap("persist identity cert", r.error());
  }
  if (auto r = fsutil::WriteAtomic(core::joinPath(dir, kKeyFile), pemEncode(kPrivateKeyLabel, *der), 0600); !r) {
    return core::wrap("persist identity key", r.error());
  }
  return priv;
}

}  // namespace veskarine::identity
