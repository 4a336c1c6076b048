// Package-internal pieces of the identity: the key file, the certificate
// and the host-name source. Only identity.cpp and the package's tests use
// them.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/identity/identity.hpp"

namespace veskarine::identity {

inline constexpr const char* kKeyFile = "identity.key";
inline constexpr const char* kCertFile = "identity.crt";
inline constexpr const char* kNodeIDFile = "node_id";

// The 64-byte private key (seed + public key) from the PKCS #8 "PRIVATE
// KEY" PEM file at path. Only the first PEM block of the file counts.
core::Result<std::string> loadPrivateKey(const std::string& path);

// A fresh key pair: "identity.key" and "identity.crt" written atomically
// into dir (mode 0600); returns the 64-byte private key.
core::Result<std::string> generateAndPersistKey(const std::string& dir);

// The PEM text of the self-signed certificate for the key pair (pub: 32
// bytes; priv: 64 bytes), valid from now - 1 hour to now + 20 years.
core::Result<std::string> selfSignedCert(std::string_view pub, std::string_view priv);
// The same, as if created at `now`.
core::Result<std::string> selfSignedCert(std::string_view pub, std::string_view priv, std::time_t now);

// The kernel's host name.
core::Result<std::string> kernelHostname();

using HostnameSource = std::function<core::Result<std::string>()>;
// LoadOrCreate with the host name taken from `hostname`.
core::Result<Identity> loadOrCreate(const std::string& dir, const HostnameSource& hostname);

}  // namespace veskarine::identity
