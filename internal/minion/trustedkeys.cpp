// Trusted package keys and signature checks.
//
// The release keys are compiled in from the VESKARINE_RELEASE_KEYS build
// setting. A malformed setting would silently drop a key at run time (the
// list parser skips bad pieces by design, for the environment variable),
// so the setting is checked when this file is compiled instead.
#include "internal/minion/trustedkeys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/core/text.hpp"

#ifndef VESKARINE_RELEASE_KEYS
#define VESKARINE_RELEASE_KEYS ""
#endif

namespace veskarine::minion {
namespace {

constexpr std::string_view kReleaseKeys = VESKARINE_RELEASE_KEYS;

constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Every non-empty piece of the build setting is exactly 64 hex digits.
consteval bool wellFormedKeyList(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && isAsciiSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isAsciiSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (piece.size() != 64) return false;
      for (char c : piece) {
        if (!isHexDigit(c)) return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

static_assert(wellFormedKeyList(kReleaseKeys),
              "VESKARINE_RELEASE_KEYS must be a comma-separated list of 64-digit hexadecimal "
              "Ed25519 public keys");

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verifiesUnder(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 is used without a digest of its own: the message is signed
  // as it is (pure Ed25519), so the md argument stays null.
  const bool verified =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A failed verification leaves entries on this thread's OpenSSL error
  // queue; they must not surface in some later, unrelated call.
  ERR_clear_error();
  return verified;
}

}  // namespace

std::vector<PublicKey> parseTrustedKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  for (std::string_view piece : core::split(list, ",")) {
    piece = core::trimSpace(piece);
    if (piece.empty()) continue;
    auto raw = core::hexDecode(piece);
    if (!raw || raw->size() != PublicKey{}.size()) continue;
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

std::vector<PublicKey> ReleaseTrustedKeys() {
  if (const char* env = std::getenv("VESKARINE_MINION_TRUSTED_KEYS"); env != nullptr && *env != '\0') {
    if (auto keys = parseTrustedKeys(env); !keys.empty()) return keys;
  }
  return parseTrustedKeys(kReleaseKeys);
}

core::Result<void> VerifySignature(std::string_view digestHex, std::string_view signatureHex,
                                   const std::vector<PublicKey>& keys) {
  auto digest = core::hexDecode(digestHex);
  if (!digest) return core::wrap("invalid digest encoding", digest.error());
  auto signature = core::hexDecode(signatureHex);
  if (!signature || signature->size() != 64) return core::Error("invalid signature encoding");
  for (const PublicKey& key : keys) {
    if (verifiesUnder(key, *digest, *signature)) return core::ok();
  }
  return core::Error("signature does not match any trusted key");
}

}  // namespace veskarine::minion
