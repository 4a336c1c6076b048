/*
 * Checks request signing from the text that gets signed up to the headers and query string that
 * carry the result. Fixed inputs are compared with stored answers in one test, which pins the
 * layout of the text by hand. The other tests build on that layout: where the library picks its
 * own timestamp and nonce, they read both back from its output, rebuild the text with signedText
 * and recompute the signature through evpMacHex.
 */
#include "tools/vesctl/lib/signing.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/url/parse.hpp>

#include <string>

#include "internal/core/text.hpp"
#include "internal/core/time.hpp"

namespace veskarine::vesctl {
namespace {

// 64 hex digits that decode to the 32 bytes 0x00 to 0x1f. The first byte is zero, so the decoded
// key has to be passed with its length and never as a C string.
constexpr const char* kSecret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
// SHA-256 of empty input, which ends the signed text of a request without a body.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Credentials testCreds() {
  return Credentials{.nodeURL = "http://127.0.0.1:8080",
                     .controllerID = "ctl-1",
                     .label = "test",
                     .sharedSecretHex = kSecret,
                     .nodeID = "node-1"};
}

// HMAC-SHA-256 through OpenSSL's EVP_MAC interface, a different road from
// the one the library takes, so the two cannot share a mistake.
std::string evpMacHex(std::string_view keyHex, std::string_view text) {
  // The result is dereferenced unchecked, so keyHex must be valid hex; the callers here pass
  // kSecret.
  const std::string key = *core::hexDecode(keyHex);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  // A size of 0 makes OpenSSL measure the name with strlen. The name sits in a writable array
  // because this function takes a non-const char pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The steps stop at the first failure, but the outcome is reported only after both objects are
  // freed. On failure before the final step len stays 0 and the function returns an empty string,
  // which matches no signature.
  const bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The signed text is five parts joined by line feeds, with none at the end: method, path,
// timestamp, nonce and the hex SHA-256 of the body. The second case has a +02:00 offset and a
// short fraction, which shows that the timestamp is signed as written and not converted to UTC
// first.
TEST(Signing, KnownAnswers) {
  // Expected values computed with `openssl dgst -sha256 -mac HMAC -macopt hexkey:...`
  // over the hand-written text.
  struct Case {
    const char* method;
    const char* path;
    const char* timestamp;
    const char* nonce;
    std::string body;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api/v2/system/hardware", "2026-12-22T13:45:07.123456789Z", "00112233445566778899aabbccddeeff", "",
       std::string("GET\n/api/v2/system/hardware\n2026-12-22T13:45:07.123456789Z\n"
                   "00112233445566778899aabbccddeeff\n") +
           kEmptyDigest,
       "46a3a6caa23cb3496d09344f6cc7cf2c2eff2fd6cb278445deddaa212bdebcc1"},
      {"POST", "/api/v2/shares", "2026-12-22T15:45:07.5+02:00", "nonce-1", R"({"name":"media"})",
       "POST\n/api/v2/shares\n2026-12-22T15:45:07.5+02:00\nnonce-1\n"
       "0ef4288f0a71d3fdfdb3f519e3417c4f93a8d7adc3f9c79377fc66050db0c8b2",
       "4419ac8b7c4a1a5f4765830dfeea342a407a20499ecac55ae5e3057d325e5044"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signedText(c.method, c.path, c.timestamp, c.nonce, c.body), c.text);
    auto sig = signature(kSecret, c.method, c.path, c.timestamp, c.nonce, c.body);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(*sig, c.want);
    EXPECT_EQ(*sig, evpMacHex(kSecret, c.text));

    // signWith takes the body before the timestamp and nonce, while signedText and signature take
    // it last. testCreds holds kSecret, so the same stored answer applies.
    auto s = signWith(testCreds(), c.method, c.path, c.body, c.timestamp, c.nonce);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->controller, "ctl-1");
    EXPECT_EQ(s->timestamp, c.timestamp);
    EXPECT_EQ(s->nonce, c.nonce);
    EXPECT_EQ(s->signature, c.want);
  }
  EXPECT_EQ(sha256Hex(""), kEmptyDigest);
}

// The bad secrets cover an odd number of digits ("abc"), no hex digit at all ("zz") and a bad
// digit after a good one ("0g").
TEST(Signing, SecretMustBeHex) {
  for (const char* bad : {"abc", "zz", "0g"}) {
    SCOPED_TRACE(bad);
    auto sig = signature(bad, "GET", "/", "t", "n", "");
    ASSERT_FALSE(sig.ok());
    EXPECT_TRUE(sig.error().message().starts_with("shared secret: ")) << sig.error().message();
  }
  // The decoding failure must also come back through the two calls that take whole credentials.
  Credentials c = testCreds();
  c.sharedSecretHex = "not hex";
  EXPECT_FALSE(signHeaders(c, "GET", "/", "").ok());
  EXPECT_FALSE(signQuery(c, "/api/v2/ws").ok());
}

TEST(Signing, HeadersAreFreshAndVerify) {
  const Credentials creds = testCreds();
  const std::string body = R"({"a":1})";
  auto first = signHeaders(creds, "POST", "/api/v2/shares", body);
  auto second = signHeaders(creds, "POST", "/api/v2/shares", body);
  ASSERT_TRUE(first.ok() && second.ok());

  for (const auto* h : {&*first, &*second}) {
    // The exact count means that a fifth header fails here even if the four known ones are right.
    EXPECT_EQ(h->fields().size(), 4u);
    EXPECT_EQ(h->get("X-Veskarine-Controller"), "ctl-1");
    const std::string ts(h->get("X-Veskarine-Timestamp"));
    EXPECT_TRUE(core::parseRFC3339(ts).ok()) << ts;
    EXPECT_TRUE(ts.ends_with("Z")) << ts;
    const std::string nonce(h->get("X-Veskarine-Nonce"));
    // 32 hex digits are 16 bytes of nonce.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_TRUE(core::hexDecode(nonce).ok()) << nonce;
    EXPECT_EQ(h->get("X-Veskarine-Signature"),
              evpMacHex(kSecret, signedText("POST", "/api/v2/shares", ts, nonce, body)));
  }
  // Both calls had identical input, so the nonce has to differ by itself and not through the path
  // or body.
  EXPECT_NE(first->get("X-Veskarine-Nonce"), second->get("X-Veskarine-Nonce"));
}

// The node reads the query with a URL library that decodes "+" as a space,
// so every reserved character of a value must travel percent-encoded.
TEST(Signing, QueryStringSurvivesDecoding) {
  Credentials creds = testCreds();
  // A raw "&" would end the value and start a parameter named x. The nonce below has both a plus
  // and a space, which must arrive as %2B and %20 to stay apart.
  creds.controllerID = "ctl one/2&x=y";
  auto s = signWith(creds, "GET", "/api/v2/ws", "", "2026-12-22T15:45:07.5+02:00", "n+1 2");
  ASSERT_TRUE(s.ok());
  const std::string q = signedQuery(*s);
  EXPECT_EQ(q,
            "controller=ctl%20one%2F2%26x%3Dy&timestamp=2026-12-22T15%3A45%3A07.5%2B02%3A00&nonce=n%2B1%202"
            "&signature=" +
                s->signature);

  const std::string target = "/api/v2/ws?" + q;  // the view below points into it
  auto url = boost::urls::parse_origin_form(target);
  ASSERT_TRUE(url.has_value());
  auto params = url->params();
  // Returns the decoded value. The marker keeps an absent key from passing as an empty value.
  auto get = [&](std::string_view key) {
    auto it = params.find(key);
    return it == params.end() ? std::string("<missing>") : std::string((*it).value);
  };
  EXPECT_EQ(get("controller"), creds.controllerID);
  EXPECT_EQ(get("timestamp"), "2026-12-22T15:45:07.5+02:00");
  EXPECT_EQ(get("nonce"), "n+1 2");
  EXPECT_EQ(get("signature"), s->signature);
  // The signature covers the values before percent-encoding and the path without its query, so a
  // verifier has to decode the parameters first.
  EXPECT_EQ(s->signature,
            evpMacHex(kSecret, signedText("GET", "/api/v2/ws", "2026-12-22T15:45:07.5+02:00", "n+1 2", "")));
}

TEST(Signing, SignQueryIsAnEmptyBodyGet) {
  auto q = signQuery(testCreds(), "/api/v2/ws");
  ASSERT_TRUE(q.ok());
  const std::string target = "/api/v2/ws?" + *q;  // the view below points into it
  auto url = boost::urls::parse_origin_form(target);
  ASSERT_TRUE(url.has_value());
  auto params = url->params();
  std::string ts, nonce, sig, controller;
  // The timestamp and nonce are made inside signQuery, so they are collected here to rebuild the
  // signed text with method GET and an empty body.
  for (auto p : params) {
    if (p.key == "timestamp") ts = p.value;
    if (p.key == "nonce") nonce = p.value;
    if (p.key == "signature") sig = p.value;
    if (p.key == "controller") controller = p.value;
  }
  EXPECT_EQ(controller, "ctl-1");
  EXPECT_TRUE(core::parseRFC3339(ts).ok()) << ts;
  EXPECT_EQ(sig, evpMacHex(kSecret, signedText("GET", "/api/v2/ws", ts, nonce, "")));
}

}  // namespace
}  // namespace veskarine::vesctl
