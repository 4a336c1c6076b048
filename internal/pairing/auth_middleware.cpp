#include "internal/pairing/auth_middleware.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "internal/core/mutex.hpp"
#include "internal/core/text.hpp"
#include "internal/pairing/hmac.hpp"

namespace veskarine::pairing {
namespace {

constexpr std::size_t kSecretBytes = 32;

// OpenSSL 3 looks algorithms up by name on every one-shot call, which costs
// more than hashing a request; fetch them once for the process.
EVP_MAC* hmacAlgorithm() {
  // The static is initialised once even when threads race here. A failed fetch stays null and is
  // not retried.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const EVP_MD* sha256Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One HMAC-SHA-256 context per thread, its digest chosen once; each use
// only sets the key.
struct ThreadMAC {
  ThreadMAC() {
    char digest[] = "SHA256";
    // Length 0 lets OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    ctx = hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
    // A context without its digest is dropped, so a non-null ctx is always ready for a key.
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~ThreadMAC() { EVP_MAC_CTX_free(ctx); }
  EVP_MAC_CTX* ctx = nullptr;
};

}  // namespace

// Gives 64 lower-case hex digits, or an empty string when any OpenSSL step fails; callers must
// treat empty as failure.
std::string hmacSHA256Hex(std::string_view key, std::string_view data) {
  thread_local ThreadMAC t;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t len = 0;
  // The key pointer must not be null even for an empty key.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  // Init with a key restarts the context, so nothing from the thread's previous message carries
  // over. A null key would mean keeping the previous one.
  bool ok = t.ctx != nullptr && EVP_MAC_init(t.ctx, k, key.size(), nullptr) == 1 &&
            EVP_MAC_update(t.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(t.ctx, mac.data(), &len, mac.size()) == 1;
  if (!ok) return {};
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

namespace {

// The body bytes up to limit. A read error ends the reading and what was
// read so far counts: it is what gets verified.
std::string readBodyPrefix(core::http::Request& r, std::size_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  while (out.size() < limit) {
    const std::size_t old = out.size();
    // Grows by one chunk at most, so memory follows what arrives and not the limit. With a limit
    // of 100000, a full first read of 65536 leaves at most 34464 for the second.
    out.resize(old + std::min(kChunk, limit - old));
    auto n = r.read(out.data() + old, out.size() - old);
    // Cuts the unfilled tail off, so the zero bytes added by the resize never reach the hash.
    out.resize(old + (n ? *n : 0));
    if (!n || *n == 0) break;
  }
  return out;
}

void refuse(core::http::ResponseWriter& w, const core::Error& err) {
  core::http::writeText(w, 401, "authentication failed: " + err.message());
}

// The large bodies being read for each controller before their signature
// is checked, by manager (one per process, several in tests).
core::Mutex unverifiedMu;
std::set<std::pair<const Manager*, std::string>>& unverified() VK_REQUIRES(unverifiedMu) {
  static auto* held = new std::set<std::pair<const Manager*, std::string>>;  // outlives every request
  return *held;
}

// The place of one large unverified body of a controller, held while it is
// read and verified.
class BodySlot {
 public:
  // needed false: no place is taken, and held() is true.
  BodySlot(const Manager& m, std::string_view id, bool needed) : key_(&m, std::string(id)) {
    if (!needed) return;
    core::MutexLock lock(unverifiedMu);
    taken_ = unverified().insert(key_).second;
    held_ = taken_;
  }
  ~BodySlot() {
    if (!taken_) return;
    core::MutexLock lock(unverifiedMu);
    unverified().erase(key_);
  }
  BodySlot(const BodySlot&) = delete;
  BodySlot& operator=(const BodySlot&) = delete;
  bool held() const { return held_; }

 private:
  std::pair<const Manager*, std::string> key_;
  bool taken_ = false, held_ = true;
};

// Whether the wrapper reads this body from the connection itself (the
// server holds no copy of it).
bool largeBody(const core::http::Request& r) {
  return r.hasBody() && (!r.contentLength() || *r.contentLength() > kLargeBodyBytes);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query key or value; false on a bad escape.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%2F" passes with i = 0 and size 3, "%2" fails.
      if (i + 2 >= s.size()) return false;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The loop's own step then moves past the last
      // digit.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  // Most signed requests have no body.
  static const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  if (data.empty()) return kEmpty;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, sha256Algorithm(), nullptr) != 1) return {};
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string signedText(std::string_view method, std::string_view path, std::string_view timestamp,
                       std::string_view nonce, std::string_view body) {
  std::string text;
  // 68 is the four newlines plus the 64 hex digits of the body hash.
  text.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + 68);
  text.append(method).append("\n");
  text.append(path).append("\n");
  text.append(timestamp).append("\n");
  text.append(nonce).append("\n");
  // The body enters as its hash, so the text stays short whatever the body's size. Changing the
  // order or separators here invalidates signatures made by peers using the present layout.
  text.append(sha256Hex(body));
  return text;
}

// Empty when the secret is not hex or the HMAC fails. The key length is not checked here, but
// verifySigned accepts 32 bytes only.
std::string SignRequest(std::string_view secretHex, std::string_view method, std::string_view path,
                        std::string_view timestamp, std::string_view nonce, std::string_view body) {
  auto key = core::hexDecode(secretHex);
  if (!key) return {};
  return hmacSHA256Hex(*key, signedText(method, path, timestamp, nonce, body));
}

core::Result<storedController> Manager::verifySender(std::string_view controllerID, std::string_view timestamp) const {
  std::optional<storedController> c;
  {
    core::MutexLock lock(mu_);
    auto it = controllers_.find(std::string(controllerID));
    if (it == controllers_.end()) return core::Error("unknown controller");
    c = it->second;
  }
  auto ts = core::parseRFC3339(timestamp);
  if (!ts) return core::Error("invalid timestamp");
  const core::Duration d = clock_() - *ts;
  if (d > kTimestampWindow || d < -kTimestampWindow) {
    return core::Error("timestamp outside allowed window");
  }
  return std::move(*c);
}

core::Result<void> Manager::verifySigned(const storedController& c, std::string_view method, std::string_view path,
                                         std::string_view timestamp, std::string_view nonce, std::string_view signature,
                                         std::string_view body) {
  if (nonce.empty()) return core::Error("nonce is required");
  if (nonce.size() > kMaxNonceBytes) return core::Error("nonce is too long");
  std::string nonceKey;
  nonceKey.reserve(c.ID.size() + 1 + nonce.size());
  nonceKey.append(c.ID).append("/").append(nonce);
  // verifySender parsed the timestamp already.
  const core::Time signedAt = core::parseRFC3339(timestamp).valueOr(core::Time{});
  if (nonces_->Used(nonceKey, signedAt)) return core::Error("replayed request rejected");
  // Only a 32-byte secret is one this node issued: an empty or short one
  // (from a damaged or hand-edited file) would let anyone sign.
  auto key = core::hexDecode(c.SharedSecretHex);
  if (!key || key->size() != kSecretBytes) return core::Error("corrupt controller secret");
  const std::string expected = hmacSHA256Hex(*key, signedText(method, path, timestamp, nonce, body));
  if (expected.empty() || !constantTimeEqualHex(expected, signature)) {
    return core::Error("signature mismatch");
  }
  // Only now is the nonce used up: a forged request leaves nothing behind.
  // Of two simultaneous copies of one request, the second finds it taken.
  if (!nonces_->Record(nonceKey)) return core::Error("replayed request rejected");
  return core::ok();
}

core::Result<void> Manager::Verify(std::string_view controllerID, std::string_view method, std::string_view path,
                                   std::string_view timestamp, std::string_view nonce, std::string_view signature,
                                   std::string_view body) {
  auto c = verifySender(controllerID, timestamp);
  if (!c) return c.error();
  return verifySigned(*c, method, path, timestamp, nonce, signature, body);
}

core::http::Handler RequireAuthWithLimit(Manager& m, std::size_t limit, core::http::Handler next) {
  return [&m, limit, next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    const std::string_view controllerID = r.header(kHeaderController);
    const std::string_view timestamp = r.header(kHeaderTimestamp);
    const std::string_view nonce = r.header(kHeaderNonce);
    const std::string_view signature = r.header(kHeaderSignature);
    if (controllerID.empty() || timestamp.empty() || nonce.empty() || signature.empty()) {
      core::http::writeText(w, 401, "authentication required");
      return;
    }
    // Nobody but a paired controller with a fresh timestamp makes the node
    // hold a body in memory.
    auto sender = m.verifySender(controllerID, timestamp);
    if (!sender) return refuse(w, sender.error());

    std::string body;
    core::Result<void> verified;
    {
      // A large body sits in memory whole until its signature can be
      // checked: one at a time for each controller, so whoever merely
      // knows an id cannot make the node hold many.
      BodySlot slot(m, sender->ID, largeBody(r));
      if (!slot.held()) {
        w.header().set("Retry-After", "5");
        core::http::writeText(w, 429, kBusyMessage);
        return;
      }
      if (r.hasBody()) body = readBodyPrefix(r, limit);
      verified = m.verifySigned(*sender, r.method(), r.path(), timestamp, nonce, signature, body);
    }
    if (r.hasBody()) r.replaceBody(std::move(body));
    if (!verified) return refuse(w, verified.error());
    next(w, r);
  };
}

core::http::Handler RequireAuth(Manager& m, core::http::Handler next) {
  return RequireAuthWithLimit(m, kDefaultBodyLimit, std::move(next));
}

// The first usable pair wins: "a=1&a=2" gives "1", and "a=%zz&a=2" gives "2" because the bad
// escape is skipped. A missing key and an empty value both give an empty string.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  std::string k, v;
  for (std::string_view pair : core::split(rawQuery, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    // Only the first '=' splits, so "k=a=b" has the value "a=b"; a pair without one has an empty
    // value.
    const std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!unescapeQuery(rawKey, k) || k != key) continue;
    if (!unescapeQuery(rawValue, v)) continue;
    return v;
  }
  return {};
}

core::Result<std::string> VerifyWebSocketUpgrade(Manager& m, const core::http::Request& r) {
  const std::string_view q = r.rawQuery();
  const std::string controllerID = queryValue(q, "controller");
  auto res = m.Verify(controllerID, "GET", r.path(), queryValue(q, "timestamp"), queryValue(q, "nonce"),
                      queryValue(q, "signature"), "");
  if (!res) return res.error();
  return controllerID;
}

}  // namespace veskarine::pairing
