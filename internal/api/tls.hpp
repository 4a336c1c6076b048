// The control API over TLS: the same routes and WebSocket as the plain
// port, on a port of their own, with the node's identity certificate.
//
// Only TLS 1.3 is spoken. The certificate is the node's self-signed
// Ed25519 one; a controller trusts it by pinning its key, whose SHA-256
// starts with the fingerprint the console shows, so there is no chain to
// verify and no client certificate is asked for. There are no session
// tickets and no session cache: controllers hold few, long connections.
//
// The server runs the handshake under the header-read deadline (see
// Server::runSession), so a stranger who stalls it holds a connection no
// longer than one who stalls a request header.
//
// A TLS connection holds about 75 KiB (OpenSSL's state and the record
// buffers on both sides of it) where a plain one holds a few, from before
// anyone is known. So the TLS connections a context serves at once are
// bounded, in all and per client address: past either bound a new
// connection is closed before its handshake, and a stranger on one
// address cannot take the port from a controller on another.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::api {

class TlsContext;

struct TlsLimits {
  std::size_t connections = 1024;  // at most ~75 MiB of TLS state
  std::size_t connectionsPerAddress = 64;
};

// A server context for the Ed25519 key pair (the 64-byte private key:
// seed, then public key) and its certificate (PEM). Errors: "tls: load
// certificate: ...", "tls: load key: ...", "tls: key does not match
// certificate".
core::Result<std::shared_ptr<TlsContext>> NewTlsContext(std::string_view privateKey, std::string_view certPEM,
                                                        TlsLimits limits = {});

}  // namespace veskarine::api
