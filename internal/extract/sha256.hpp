// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace veskarine::extract {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, std::size_t n);
  // The digest of everything fed so far, as 64 lower-case hex digits. The
  // hasher is spent afterwards.
  std::string hexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace veskarine::extract
