// Which package signatures the node accepts.
//
// A package is trusted when its Ed25519 signature over the raw bytes of
// its archive's SHA-256 digest verifies under one of the trusted keys.
// The keys come from VESKARINE_MINION_TRUSTED_KEYS when it names at least
// one well-formed key, otherwise from the release keys fixed when the
// agent was built (the VESKARINE_RELEASE_KEYS build setting). Nothing in
// the program derives a key from anything else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"

namespace veskarine::minion {

// A raw Ed25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;

// The trusted keys for start-up: those of VESKARINE_MINION_TRUSTED_KEYS
// when it holds any, else the built-in release keys (possibly none, in
// which case no package verifies).
std::vector<PublicKey> ReleaseTrustedKeys();

// Succeeds when signatureHex (128 hex digits, either case) is a pure
// Ed25519 signature over the bytes of digestHex under one of the keys,
// tried in order. Errors: "invalid digest encoding: %w",
// "invalid signature encoding", "signature does not match any trusted key".
core::Result<void> VerifySignature(std::string_view digestHex, std::string_view signatureHex,
                                   const std::vector<PublicKey>& keys);

// The keys of a comma-separated list: pieces trimmed of white space, empty
// pieces and pieces that are not 64 hex digits skipped silently, order
// kept. Declared for the tests.
std::vector<PublicKey> parseTrustedKeys(std::string_view list);

}  // namespace veskarine::minion
