#include "tools/vesctl/lib/signing.hpp"

#include <utility>

#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/core/time.hpp"
#include "internal/pairing/auth_middleware.hpp"

namespace veskarine::vesctl {

core::Result<std::string> signature(std::string_view secretHex, std::string_view method, std::string_view path,
                                    std::string_view timestamp, std::string_view nonce, std::string_view body) {
  // Decoded here just to report a bad secret as an error; the key is dropped, since SignRequest
  // takes the hexadecimal text itself.
  if (auto key = core::hexDecode(secretHex); !key) return core::wrap("shared secret", key.error());
  // The node's own signing routine: client and verifier cannot drift apart.
  return pairing::SignRequest(secretHex, method, path, timestamp, nonce, body);
}

core::Result<Signed> signWith(const Credentials& creds, std::string_view method, std::string_view path,
                              std::string_view body, std::string timestamp, std::string nonce) {
  // Must come before the moves below, as signature reads timestamp and nonce through views.
  auto sig = signature(creds.sharedSecretHex, method, path, timestamp, nonce, body);
  if (!sig) return sig.error();
  return Signed{creds.controllerID, std::move(timestamp), std::move(nonce), std::move(*sig)};
}

core::Result<Signed> sign(const Credentials& creds, std::string_view method, std::string_view path,
                          std::string_view body) {
  return signWith(creds, method, path, body, core::Time::now().formatRFC3339Nano(),
                  core::hexEncode(core::randomBytes(16)));
}

core::Result<core::http::Headers> signHeaders(const Credentials& creds, std::string_view method, std::string_view path,
                                              std::string_view body) {
  auto s = sign(creds, method, path, body);
  if (!s) return s.error();
  core::http::Headers h;
  h.set("X-Veskarine-Controller", s->controller);
  h.set("X-Veskarine-Timestamp", s->timestamp);
  h.set("X-Veskarine-Nonce", s->nonce);
  h.set("X-Veskarine-Signature", s->signature);
  return h;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      // ':' is 0x3A: the high nibble picks '3' and the low one 'A', giving "%3A". c is unsigned so
      // that bytes from 0x80 up still index within kHex.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string signedQuery(const Signed& s) {
  return "controller=" + queryEscape(s.controller) + "&timestamp=" + queryEscape(s.timestamp) +
         "&nonce=" + queryEscape(s.nonce) + "&signature=" + queryEscape(s.signature);
}

core::Result<std::string> signQuery(const Credentials& creds, std::string_view path) {
  // The upgrade is a GET without a body, so that is what gets signed.
  auto s = sign(creds, "GET", path, "");
  if (!s) return s.error();
  return signedQuery(*s);
}

}  // namespace veskarine::vesctl
