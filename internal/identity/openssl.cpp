/*
 * Turns OpenSSL's outcomes into plain values: a digest or a key into a byte string, a failure into
 * an Error. openSSLError consumes the thread's queue, so it has to follow the failed call
 * directly, as it does in ed25519PrivateBytes.
 */
#include "internal/identity/openssl.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace veskarine::identity {

core::Error openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) return core::errorf("{}: error {:#x}", what, code);
  return core::errorf("{}: {}", what, reason);
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // SHA-256 is built into every libcrypto; failing here means the library
    // itself is broken, and no name derived from a key could be trusted.
    std::fputs("identity: SHA-256 unavailable in libcrypto\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

core::Result<std::string> ed25519PrivateBytes(EVP_PKEY* key) {
  std::string out(64, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t seedLen = 32;
  std::size_t pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key, p, &seedLen) != 1 || seedLen != 32) {
    return openSSLError("read ed25519 seed");
  }
  // seedLen and pubLen give the room on entry and the written length on return. The public half
  // lands at offset 32, which is why generateAndPersistKey gets it with substr(32).
  if (EVP_PKEY_get_raw_public_key(key, p + 32, &pubLen) != 1 || pubLen != 32) {
    return openSSLError("read ed25519 public key");
  }
  return out;
}

}  // namespace veskarine::identity
