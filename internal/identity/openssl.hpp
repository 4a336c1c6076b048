// Ownership of OpenSSL objects and OpenSSL's error queue, for this package.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::identity {

template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<T, Free>>;

using PkeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Pkcs8Ptr = OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509NamePtr = OpenSSLPtr<X509_NAME, X509_NAME_free>;
using BignumPtr = OpenSSLPtr<BIGNUM, BN_free>;
using Asn1IntegerPtr = OpenSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1BitStringPtr = OpenSSLPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;

// An Error for a failed OpenSSL call: "<what>: <reason of the first queued
// error>", or just `what` when OpenSSL queued nothing. Empties the calling
// thread's error queue, so no stale entry is blamed on a later call of
// another package.
core::Error openSSLError(std::string_view what);

// SHA-256 of data (32 bytes).
std::string sha256(std::string_view data);

// The 64-byte form (seed + public key) of an Ed25519 private key.
core::Result<std::string> ed25519PrivateBytes(EVP_PKEY* key);

}  // namespace veskarine::identity
