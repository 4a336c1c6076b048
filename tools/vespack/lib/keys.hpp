// Signing keys and package signatures.
//
// A package is signed with pure Ed25519 (no pre-hashing, no context) over
// the 32 raw bytes of the SHA-256 digest of the package file, not over its
// hexadecimal text; the node checks exactly that against its trusted keys.
// The private key is kept as an unencrypted PKCS #8 PEM file ("PRIVATE
// KEY") that only its owner may read; the public key is handed around as
// 64 hexadecimal digits, the form the node's trusted key list takes.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::vespack {

// Creates a new key pair, writes the private key to keyFile (mode 0600;
// an existing file is never replaced) and returns the public key as 64
// lower-case hex digits.
core::Result<std::string> Keygen(const std::string& keyFile);

// The public key of the private key in keyFile, as 64 lower-case hex
// digits.
core::Result<std::string> PublicKeyHex(const std::string& keyFile);

struct PackageSignature {
  std::string digest;     // SHA-256 of the package, 64 lower-case hex digits
  std::string signature;  // Ed25519 over the raw digest, 128 lower-case hex digits
};

// Digests the package file and signs the digest with the key in keyFile.
core::Result<PackageSignature> SignPackage(const std::string& packageFile, const std::string& keyFile);

// Signs a digest given as 64 hex digits with the key in keyFile.
core::Result<std::string> signDigest(std::string_view digestHex, const std::string& keyFile);

}  // namespace veskarine::vespack
