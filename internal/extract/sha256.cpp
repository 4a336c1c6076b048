#include "internal/extract/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "internal/core/text.hpp"

namespace veskarine::extract {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

// A digest context that cannot be set up means OpenSSL itself is unusable
// (out of memory or a broken installation); no caller could continue
// meaningfully, so this aborts instead of threading an error everywhere.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_->md, data, n) != 1) std::abort();
}

std::string Sha256::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out, &len) != 1) std::abort();
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace veskarine::extract
