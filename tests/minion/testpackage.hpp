// Signed minion packages made inside the tests: an Ed25519 key pair, a
// tiny ustar writer, gzip and SHA-256.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "internal/minion/trustedkeys.hpp"

#include "tests/extract/testtar.hpp"

namespace veskarine::minion::testing {

// A fresh Ed25519 key pair; the private key never leaves the test.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      ADD_FAILURE() << "Ed25519 key generation failed";
    }
    key_.reset(raw);
  }

  PublicKey publicKey() const {
    PublicKey pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    return pub;
  }
  std::string publicKeyHex() const {
    const PublicKey pub = publicKey();
    return core::hexEncode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }

  // The signature over message, in lower-case hex.
  std::string signHex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1) {
      ADD_FAILURE() << "Ed25519 signing failed";
    }
    return core::hexEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }
  // A package signature: over the raw bytes of the hex digest.
  std::string signDigest(std::string_view digestHex) const {
    auto raw = core::hexDecode(digestHex);
    return signHex(raw ? *raw : std::string());
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

struct TarEntry {
  std::string name;
  std::string body;  // file content, or the target of a symbolic link
  unsigned mode = 0644;
  char type = '0';  // '0' file, '5' directory, '2' symbolic link
};

// A ustar archive of the entries, end blocks included.
inline std::string tarArchive(const std::vector<TarEntry>& entries) {
  extract::testing::TarBuilder b;
  for (const TarEntry& e : entries) {
    b.add({.type = e.type,
           .name = e.name,
           .link = e.type == '2' ? e.body : "",
           .body = e.type == '0' ? e.body : "",
           .mode = e.mode});
  }
  return b.finish();
}

using extract::testing::gzip;
using extract::testing::sha256Hex;

// A manifest.json that passes validation for a tree holding an
// executable bin/app.
inline std::string manifestJSON(const std::string& id = "com.example.minion.app", const std::string& version = "1.0.0",
                                bool singleInstance = false, bool autostartDefault = false) {
  return std::string(R"({
  "kind": "veskarine-minion",
  "manifestVersion": 1,
  "id": ")") +
         id + R"(",
  "name": "App",
  "version": ")" +
         version + R"(",
  "singleInstance": )" +
         (singleInstance ? "true" : "false") + R"(,
  "architectures": ["amd64"],
  "runtime": {"entryPoint": "bin/app", "persistence": "ephemeral", "ramLimitBytes": 67108864,
              "autostartDefault": )" +
         (autostartDefault ? "true" : "false") + R"(},
  "storage": {"persistentVolume": false, "hostAccess": "none"},
  "permissions": ["system.counters.read"],
  "operations": ["status"]
})";
}

// The entries of a valid package around the given manifest text.
inline std::vector<TarEntry> packageEntries(const std::string& manifest) {
  return {
      {"manifest.json", manifest, 0644, '0'},
      {"bin/", "", 0755, '5'},
      {"bin/app", "#!/bin/sh\necho ready\n", 0755, '0'},
  };
}

}  // namespace veskarine::minion::testing
