#include "tools/vesctl/lib/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/core/time.hpp"

namespace veskarine::vesctl {

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot SHA-256 over memory we hold cannot fail short of an
  // allocation failure inside OpenSSL; an empty digest then never matches.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string signedText(std::string_view method, std::string_view path, std::string_view timestamp,
                       std::string_view nonce, std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + 68);
  text.append(method).append("\n");
  text.append(path).append("\n");
  text.append(timestamp).append("\n");
  text.append(nonce).append("\n");
  text.append(sha256Hex(body));
  return text;
}

core::Result<std::string> signature(std::string_view secretHex, std::string_view method, std::string_view path,
                                    std::string_view timestamp, std::string_view nonce, std::string_view body) {
  auto key = core::hexDecode(secretHex);
  if (!key) return core::wrap("shared secret", key.error());
  const std::string text = signedText(method, path, timestamp, nonce, body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &len) == nullptr)
    return core::Error("hmac: openssl failure");
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

core::Result<Signed> signWith(const Credentials& creds, std::string_view method, std::string_view path,
                              std::string_view body, std::string timestamp, std::string nonce) {
  auto sig = signature(creds.sharedSecretHex, method, path, timestamp, nonce, body);
  if (!sig) return sig.error();
  return Signed{creds.controllerID, std::move(timestamp), std::move(nonce), std::move(*sig)};
}

core::Result<Signed> sign(const Credentials& creds, std::string_view method, std::string_view path,
                          std::string_view body) {
  return signWith(creds, method, path, body, core::Time::now().formatRFC3339Nano(),
                  core::hexEncode(core::randomBytes(16)));
}

core::Result<core::http::Headers> signHeaders(const Credentials& creds, std::string_view method,
                                              std::string_view path, std::string_view body) {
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
  auto s = sign(creds, "GET", path, "");
  if (!s) return s.error();
  return signedQuery(*s);
}

}  // namespace veskarine::vesctl
