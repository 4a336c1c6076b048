/*
 * Exercises request signing and its checking, from the signed text up to the HTTP wrapper and the
 * WebSocket upgrade. The fixtures pair controllers with a real Manager over a temporary directory,
 * keep the secrets it returns and sign requests with SignRequest as a client would. Time comes
 * from a fake clock that the tests move by hand, so the limits of the time window are hit to the
 * nanosecond. Verify remembers the nonces it accepts, so a request that is to pass needs one its
 * controller has not used lately.
 */
#include "internal/pairing/auth_middleware.hpp"

#include <algorithm>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/http.hpp"
#include "tests/pairing/testutil.hpp"

namespace veskarine::pairing {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::FakeClock;
using testing::TempDir;
namespace http = core::http;

// A request that counts what the wrapper pulls from its transport.
class CountingRequest : public http::MemoryRequest {
 public:
  using MemoryRequest::MemoryRequest;
  std::size_t reads = 0;
  std::size_t bytes = 0;
  // After this many body bytes the transport fails.
  std::size_t failAfter = SIZE_MAX;

 protected:
  // With failAfter 5 and the body "hello world", a large first read is cut to 5 bytes and the next
  // one fails. The check before the subtraction keeps failAfter - bytes from wrapping below zero.
  core::Result<std::size_t> readBody(char* buf, std::size_t n) override {
    ++reads;
    if (bytes >= failAfter) return core::Error("connection reset by peer");
    auto r = MemoryRequest::readBody(buf, std::min(n, failAfter - bytes));
    if (r.ok()) bytes += *r;
    return r;
  }
};

TEST(SignedText, IsFiveLinesEndingInTheBodyDigest) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(signedText("GET", "/api/v2/system/hardware", "2026-12-22T13:45:07Z", "n-1", ""),
            "GET\n/api/v2/system/hardware\n2026-12-22T13:45:07Z\nn-1\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Computed with another HMAC implementation over the same five lines.
  EXPECT_EQ(SignRequest("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "POST", "/api/v2/minions",
                        "2026-12-22T13:45:07Z", "nonce-1", R"({"a":1})"),
            "333beb11e1e7bf226c5e559d38312a4f4e097df073fb755beb8ce10c600a6aa0");
  // A secret that is not hexadecimal gives an empty signature instead of an error.
  EXPECT_EQ(SignRequest("xyz", "GET", "/", "t", "n", ""), "");
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent started an hour ago: requests signed since then are fresh.
    const core::Time now = clock.now();
    // Verify takes a request signed before the manager was created for a replay. Without this step
    // back, the rows signed 30 s ago would get that answer instead of passing.
    clock.set(now - 1h);
    auto m = NewManager(tmp / "controllers", clock.clock());
    clock.set(now);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = std::move(*m);
    secret1 = pair("ctl-1");
    secret2 = pair("ctl-2");
  }

  // A right code is used up by its confirmation, so each controller gets an offer of its own. The
  // checks are EXPECT because ASSERT does not compile in a function that returns a value.
  std::string pair(const std::string& id) {
    auto o = mgr->InitPairing();
    EXPECT_TRUE(o.ok());
    auto s = mgr->ConfirmPairing(o->Code, id, "");
    EXPECT_TRUE(s.ok());
    return s.valueOr("");
  }

  std::string now() const { return clock.now().formatRFC3339Nano(); }
  std::string fresh() { return "nonce-" + std::to_string(++nonces); }

  // Verify of a request signed as it should be, over path and body.
  std::string verify(const std::string& id, const std::string& secret, const std::string& ts, const std::string& nonce,
                     const std::string& body = "") {
    // Gives "<ok>" or the error's message. The same values go into the signature and into Verify,
    // so a refusal comes from the id, secret, time or nonce that the test chose.
    return errorText(mgr->Verify(id, "POST", "/api/v2/x", ts, nonce,
                                 SignRequest(secret, "POST", "/api/v2/x", ts, nonce, body), body));
  }

  TempDir tmp{"pairing-test"};
  FakeClock clock;
  std::unique_ptr<Manager> mgr;
  std::string secret1, secret2;
  int nonces = 0;
};

// The order held here is controller, timestamp form, time window, nonce, signature. Rows with
// several faults prove it: "31 s old" also has an empty nonce and a wrong signature, yet it is
// refused for the window.
TEST_F(AuthTest, VerifyChecksInOrderAndNamesTheFirstFailure) {
  // The clock stands at 2026-12-22T13:45:07Z. The row with an offset, 15:45:20.250+02:00, is
  // 13:45:20.25 in UTC, so 13.25 s ahead and inside the window, which takes in both of its ends at
  // 30 s.
  const std::string good = now();
  struct Case {
    const char* name;
    // The values "63" and "upper" are not sent as they stand: the loop takes them as orders to
    // shorten or recase the proper signature.
    std::string id, ts, nonce, signature;  // empty signature: sign properly
    std::string message;
  } cases[] = {
      {"signed", "ctl-1", good, "n", "", "<ok>"},
      {"unknown before all else", "ctl-9", "bad", "", "00", "unknown controller"},
      {"empty id", "", good, "n", "", "unknown controller"},
      {"timestamp not RFC 3339", "ctl-1", "yesterday", "", "00", "invalid timestamp"},
      {"timestamp without zone", "ctl-1", "2026-12-22T13:45:07", "n", "", "invalid timestamp"},
      {"31 s old", "ctl-1", (clock.now() - 31s).formatRFC3339(), "", "00", "timestamp outside allowed window"},
      {"a hair over 30 s ahead", "ctl-1", (clock.now() + 30s + 1ns).formatRFC3339Nano(), "n", "",
       "timestamp outside allowed window"},
      {"30 s ahead", "ctl-1", (clock.now() + 30s).formatRFC3339(), "n", "", "<ok>"},
      {"30 s old", "ctl-1", (clock.now() - 30s).formatRFC3339(), "n", "", "<ok>"},
      {"fraction and offset", "ctl-1", "2026-12-22T15:45:20.250+02:00", "n", "", "<ok>"},
      {"empty nonce", "ctl-1", good, "", "", "nonce is required"},
      {"nonce one past its bound", "ctl-1", good, std::string(kMaxNonceBytes + 1, 'n'), "", "nonce is too long"},
      {"nonce at its bound", "ctl-1", good, std::string(kMaxNonceBytes, 'n'), "", "<ok>"},
      {"wrong signature", "ctl-1", good, "n", std::string(64, '0'), "signature mismatch"},
      {"other controller's secret", "ctl-2", good, "n", "", "signature mismatch"},
      {"63 digits", "ctl-1", good, "n", "63", "signature mismatch"},
      {"not hexadecimal", "ctl-1", good, "n", std::string(64, 'g'), "signature mismatch"},
      {"upper case", "ctl-1", good, "n", "upper", "<ok>"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a nonce of its own unless it tests the empty one or
    // the bound.
    const std::string nonce = c.nonce.empty() ? "" : c.nonce.size() > 1 ? c.nonce : fresh();
    // Signed with the secret of ctl-1 whatever the row's id, which is what makes the ctl-2 row a
    // mismatch.
    std::string sig = SignRequest(secret1, "POST", "/api/v2/x", c.ts, nonce, "{}");
    if (c.signature == "63") {
      sig.pop_back();
    } else if (c.signature == "upper") {
      // Upper-case digits decode to the same bytes, so this signature still passes.
      std::transform(sig.begin(), sig.end(), sig.begin(), ::toupper);
    } else if (!c.signature.empty()) {
      sig = c.signature;
    }
    EXPECT_EQ(errorText(mgr->Verify(c.id, "POST", "/api/v2/x", c.ts, nonce, sig, "{}")), c.message);
  }
}

TEST_F(AuthTest, SignatureCoversMethodPathTimestampNonceAndBody) {
  const std::string ts = now();
  const std::string sig = SignRequest(secret1, "POST", "/api/v2/x", ts, "n", "body");
  struct Case {
    std::string method, path, ts, body;
  } changed[] = {
      {"PUT", "/api/v2/x", ts, "body"},   {"post", "/api/v2/x", ts, "body"},
      {"POST", "/api/v2/y", ts, "body"},  {"POST", "/api/v2/x", (clock.now() + 1s).formatRFC3339(), "body"},
      {"POST", "/api/v2/x", ts, "body "}, {"POST", "/api/v2/x", ts, ""},
  };
  for (const Case& c : changed) {
    EXPECT_EQ(errorText(mgr->Verify("ctl-1", c.method, c.path, c.ts, fresh(), sig, c.body)), "signature mismatch")
        << c.method << " " << c.path << " " << c.ts << " " << c.body;
  }
}

// Verify looks for a used nonce before it checks the signature, but records one only once the
// signature has passed. Nonces are kept apart by controller, so ctl-2 may use n1 after ctl-1 has.
TEST_F(AuthTest, NoncesAreUsedOncePerController) {
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n1"), "<ok>");
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n1"), "replayed request rejected");
  EXPECT_EQ(verify("ctl-2", secret2, now(), "n1"), "<ok>");

  // A forged request leaves its nonce unused (a stranger cannot fill the
  // node's memory with nonces): the genuine one after it passes, once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errorText(mgr->Verify("ctl-1", "GET", "/api/v2/x", now(), "n2", std::string(64, 'a'), "")),
              "signature mismatch");
  }
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n2"), "<ok>");
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n2"), "replayed request rejected");
  // A used nonce is refused before the signature is looked at.
  EXPECT_EQ(errorText(mgr->Verify("ctl-1", "GET", "/api/v2/x", now(), "n2", std::string(64, 'a'), "")),
            "replayed request rejected");

  // A request refused before the nonce step leaves it unused.
  EXPECT_EQ(verify("ctl-1", secret1, (clock.now() - 1min).formatRFC3339(), "n3"), "timestamp outside allowed window");
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n3"), "<ok>");

  // Two minutes after first use the nonce may come again.
  clock.advance(120s + 1ns);
  // A timestamp passes from 30 s before to 30 s after its instant, a span of 60 s. A nonce
  // forgotten after 120 s therefore belongs to a request that the window already refuses, and n1
  // passes here because it comes with a new timestamp.
  EXPECT_EQ(verify("ctl-1", secret1, now(), "n1"), "<ok>");
}

// A request signed before the agent started may have been accepted by its
// last run, whose nonces are gone: it is a replay, however fresh its
// timestamp. One signed at the start or after is served.
TEST(VerifyAcrossRestarts, RequestsSignedBeforeThisStartAreReplays) {
  TempDir tmp{"pairing-test"};
  FakeClock clock;
  const core::Time start = clock.now();
  auto m = NewManager(tmp / "controllers", clock.clock());
  ASSERT_TRUE(m.ok());
  auto offer = (*m)->InitPairing();
  ASSERT_TRUE(offer.ok());
  const std::string secret = (*m)->ConfirmPairing(offer->Code, "ctl-1", "").valueOr("");
  // The oldest row is now 6 s old and the newest 3 s, well inside the 30 s window, so a refusal
  // here cannot come from the request's age.
  clock.advance(5s);
  struct Case {
    const char* name;
    core::Time signedAt;
    const char* message;
  } cases[] = {
      {"a second before the start", start - 1s, "replayed request rejected"},
      {"a nanosecond before the start", start - 1ns, "replayed request rejected"},
      {"at the start", start, "<ok>"},
      {"after the start", start + 2s, "<ok>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The nanosecond form keeps the row that lies 1 ns before the start distinct from the start
    // itself. A nonce for each row means that a replay answer cannot come from a nonce used
    // earlier.
    const std::string ts = c.signedAt.formatRFC3339Nano(), nonce = "r" + std::to_string(++n);
    EXPECT_EQ(
        errorText((*m)->Verify("ctl-1", "GET", "/", ts, nonce, SignRequest(secret, "GET", "/", ts, nonce, ""), "")),
        c.message)
        << c.name;
  }
}

TEST_F(AuthTest, ControllerPairedWhileRunningSignsAtOnce) {
  EXPECT_EQ(verify("ctl-3", secret1, now(), fresh()), "unknown controller");
  const std::string secret3 = pair("ctl-3");
  EXPECT_EQ(verify("ctl-3", secret3, now(), fresh()), "<ok>");
}

// NewManager accepts these files, and a bad secret shows only when its controller sends a request.
// The row "short" signs with the very secret in its file and is still refused, so a matching
// signature does not make up for a wrong length.
TEST(VerifyStoredSecret, RefusesSecretsThisNodeCouldNotHaveIssued) {
  TempDir tmp{"pairing-test"};
  FakeClock clock;
  auto file = [](const std::string& id, const std::string& secretKey) {
    return R"({"id":")" + id + "\"" + secretKey + "}";
  };
  // Upper case in the file and lower case in the signing call below: both decode to the same 32
  // bytes.
  testing::writeWholeFile(tmp / "good.json", file("good", R"(,"shared_secret":")" + std::string(64, 'A') + "\""));
  testing::writeWholeFile(tmp / "nothex.json", file("nothex", R"(,"shared_secret":"zz")"));
  testing::writeWholeFile(tmp / "missing.json", file("missing", ""));
  testing::writeWholeFile(tmp / "short.json", file("short", R"(,"shared_secret":"abcd")"));
  auto m = NewManager(tmp.path(), clock.clock());
  ASSERT_TRUE(m.ok());
  // The clock has not moved since NewManager, so this is the instant of the start, the earliest
  // signing time that is served.
  const std::string ts = clock.now().formatRFC3339();
  struct Case {
    std::string id, secret, message;
  } cases[] = {
      {"good", std::string(64, 'a'), "<ok>"},
      {"nothex", "zz", "corrupt controller secret"},
      // Without a secret anyone could sign with the empty key.
      {"missing", "", "corrupt controller secret"},
      {"short", "abcd", "corrupt controller secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText((*m)->Verify(c.id, "GET", "/", ts, "n", SignRequest(c.secret, "GET", "/", ts, "n", ""), "")),
              c.message)
        << c.id;
  }
}

// Puts the HTTP wrapper in front of a handler that notes whether it ran and which body it saw. A
// test builds a properly signed request with request(), may then spoil it, and sends it through
// the wrapper with serve().
class WrapperTest : public AuthTest {
 protected:
  // A request signed by ctl-1 over `signedBody` (default: the body sent).
  std::unique_ptr<CountingRequest> request(const std::string& target, const std::string& body,
                                           const std::string* signedBody = nullptr) {
    auto r = std::make_unique<CountingRequest>("POST", target, body);
    const std::string ts = now(), nonce = fresh();
    r->mutableHeaders().set(kHeaderController, "ctl-1");
    r->mutableHeaders().set(kHeaderTimestamp, ts);
    r->mutableHeaders().set(kHeaderNonce, nonce);
    // The signature covers r->path(), which is decoded and has no query, and not the target as it
    // was given.
    r->mutableHeaders().set(kHeaderSignature,
                            SignRequest(secret1, "POST", r->path(), ts, nonce, signedBody ? *signedBody : body));
    return r;
  }

  // Runs the request through the wrapper; the handler records the body it reads.
  http::MemoryResponse serve(http::Request& r, std::size_t limit = kDefaultBodyLimit) {
    http::MemoryResponse w;
    // Reset on each call, so after two requests these fields tell about the last one.
    called = false;
    seenBody.clear();
    auto h = RequireAuthWithLimit(*mgr, limit, [&](http::ResponseWriter& rw, http::Request& req) {
      called = true;
      auto b = req.readUpTo(SIZE_MAX);
      EXPECT_TRUE(b.ok());
      seenBody = b.valueOr("");
      http::writeText(rw, 200, "ok");
    });
    h(w, r);
    return w;
  }

  // The wrapper puts "authentication failed: " before the message from Verify, while a missing
  // header gives "authentication required" alone. Callers pass the full text without its closing
  // newline.
  static void expectRefused(const http::MemoryResponse& w, const std::string& message) {
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), message + "\n");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  }

  bool called = false;
  std::string seenBody;
};

TEST_F(WrapperTest, SignedRequestReachesTheHandlerWithItsBody) {
  auto r = request("/api/v2/minions?x=1", R"({"name":"a"})");
  auto w = serve(*r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(called);
  EXPECT_EQ(seenBody, R"({"name":"a"})");

  // The same request again is a replay.
  r = request("/api/v2/minions", "");
  auto again = std::make_unique<CountingRequest>("POST", "/api/v2/minions", "");
  for (const auto& [name, value] : r->headers().fields()) again->mutableHeaders().add(name, value);
  EXPECT_EQ(serve(*r).status(), 200);
  expectRefused(serve(*again), "authentication failed: replayed request rejected");
  EXPECT_FALSE(called);
}

TEST_F(WrapperTest, QueryIsNotSignedButTheDecodedPathIs) {
  auto r = request("/api/v2/a%20b?limit=5", "");
  EXPECT_EQ(r->path(), "/api/v2/a b");
  // Because r itself is not served, its nonce is still unused when its headers arrive under
  // another query. Changing limit=5 to limit=500 leaves the signature valid, so a handler cannot
  // take the query as signed.
  auto moved = std::make_unique<CountingRequest>("POST", "/api/v2/a%20b?limit=500&x", "");
  for (const auto& [name, value] : r->headers().fields()) moved->mutableHeaders().add(name, value);
  EXPECT_EQ(serve(*moved).status(), 200);

  auto other = request("/api/v2/a%20b", "");
  auto repathed = std::make_unique<CountingRequest>("POST", "/api/v2/a%20c", "");
  for (const auto& [name, value] : other->headers().fields()) repathed->mutableHeaders().add(name, value);
  expectRefused(serve(*repathed), "authentication failed: signature mismatch");
}

TEST_F(WrapperTest, MissingHeaderNeedsAuthentication) {
  for (std::string_view header : {kHeaderController, kHeaderTimestamp, kHeaderNonce, kHeaderSignature}) {
    // An empty header counts as a missing one: both get the same answer, and the body stays
    // unread.
    for (bool empty : {false, true}) {
      auto r = request("/api/v2/minions", "payload");
      if (empty) {
        r->mutableHeaders().set(header, "");
      } else {
        r->mutableHeaders().del(header);
      }
      auto w = serve(*r);
      expectRefused(w, "authentication required");
      EXPECT_FALSE(called) << header;
      EXPECT_EQ(r->reads, 0u) << header;
    }
  }
}

TEST_F(WrapperTest, StrangersAreRefusedBeforeAnyBodyByteIsRead) {
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string id, ts, message;
  } cases[] = {
      {"unknown controller", "stranger", now(), "unknown controller"},
      {"bad timestamp", "ctl-1", "now", "invalid timestamp"},
      {"stale timestamp", "ctl-1", (clock.now() - 5min).formatRFC3339(), "timestamp outside allowed window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("/api/v2/minions/install-package", big);
    // Overwrites what request() set and leaves the signature as it was. The answer names the id or
    // the timestamp because these are judged from the headers alone, before the body that the
    // signature needs is read.
    r->mutableHeaders().set(kHeaderController, c.id);
    r->mutableHeaders().set(kHeaderTimestamp, c.ts);
    expectRefused(serve(*r), "authentication failed: " + c.message);
    EXPECT_FALSE(called);
    EXPECT_EQ(r->reads, 0u);
  }
}

// A body past the limit is not refused for its length: the wrapper verifies and hands on just the
// first bytes. With a limit of 8 the 16 bytes become "01234567", so a signature over the whole
// body fails and one over that prefix passes.
TEST_F(WrapperTest, BodyIsCutAtTheLimit) {
  const std::string body = "0123456789abcdef";
  const std::string prefix = body.substr(0, 8);

  auto whole = request("/api/v2/x", body);
  expectRefused(serve(*whole, 8), "authentication failed: signature mismatch");
  EXPECT_LE(whole->bytes, 8u);
  EXPECT_FALSE(called);

  auto cut = request("/api/v2/x", body, &prefix);
  EXPECT_EQ(serve(*cut, 8).status(), 200);
  EXPECT_EQ(seenBody, prefix);
  EXPECT_EQ(cut->bytes, 8u);

  // The default limit is 8 MiB.
  EXPECT_EQ(kDefaultBodyLimit, 8'388'608u);
  // One byte over the default limit and signed without that byte, so it passes only if RequireAuth
  // cuts at exactly 8 MiB.
  const std::string large(kDefaultBodyLimit + 1, 'y');
  const std::string limited = large.substr(0, kDefaultBodyLimit);
  auto r = request("/api/v2/x", large, &limited);
  http::MemoryResponse w;
  bool reached = false;
  RequireAuth(*mgr, [&](http::ResponseWriter&, http::Request& req) {
    reached = true;
    auto b = req.readUpTo(SIZE_MAX);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->size(), kDefaultBodyLimit);
  })(w, *r);
  EXPECT_TRUE(reached);
}

TEST_F(WrapperTest, ReadErrorEndsTheBodyAndWhatWasReadIsVerified) {
  const std::string sent = "hello";
  auto r = request("/api/v2/x", "hello world", &sent);
  // The transport delivers "hello" and then fails. The wrapper takes the failure as the end of the
  // body, so a signature over those 5 bytes passes where one over the full 11 would not.
  r->failAfter = 5;
  EXPECT_EQ(serve(*r).status(), 200);
  EXPECT_EQ(seenBody, "hello");
}

// A transport whose body read waits until released, as a client that
// sends its body slowly.
class SlowRequest : public http::MemoryRequest {
 public:
  SlowRequest(std::string target, std::string body, std::shared_future<void> release)
      : MemoryRequest("POST", std::move(target), std::move(body)), release_(std::move(release)) {}
  // Counted down when the first body read begins, which tells the test that the wrapper has
  // finished its checks of the headers.
  std::latch reading{1};

 protected:
  // The first read blocks until the release and later ones run straight through. The flag started_
  // also keeps the latch from being counted down twice, which is undefined behaviour for a count
  // of one.
  core::Result<std::size_t> readBody(char* buf, std::size_t n) override {
    if (!started_) {
      started_ = true;
      reading.count_down();
      release_.wait();
    }
    return MemoryRequest::readBody(buf, n);
  }

 private:
  std::shared_future<void> release_;
  bool started_ = false;
};

// Whoever knows a controller's id passes the checks that come before the
// body: each controller has one large body in memory unverified at a
// time. A second one is refused before any byte is read; small bodies,
// other controllers and the next large body once the first was verified
// are not.
TEST_F(WrapperTest, OneLargeUnverifiedBodyPerController) {
  // One byte past the bound, since a body of exactly kLargeBodyBytes still counts as small, as the
  // third row shows.
  const std::string large(kLargeBodyBytes + 1, 'L');
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto signedAs = [&](http::MemoryRequest& r, const std::string& id, const std::string& secret,
                      const std::string& body) {
    const std::string ts = now(), nonce = fresh();
    r.mutableHeaders().set(kHeaderController, id);
    r.mutableHeaders().set(kHeaderTimestamp, ts);
    r.mutableHeaders().set(kHeaderNonce, nonce);
    r.mutableHeaders().set(kHeaderSignature, SignRequest(secret, "POST", r.path(), ts, nonce, body));
  };
  auto handler = RequireAuthWithLimit(*mgr, kDefaultBodyLimit, [](http::ResponseWriter& w, http::Request& req) {
    http::writeText(w, 200, std::to_string(req.readUpTo(SIZE_MAX).valueOr("").size()));
  });
  auto serveOne = [&](http::Request& r) {
    http::MemoryResponse w;
    handler(w, r);
    return w;
  };

  SlowRequest slow("/api/v2/x", large, released);
  signedAs(slow, "ctl-1", secret1, large);
  http::MemoryResponse slowAnswer;
  std::thread first([&] { handler(slowAnswer, slow); });
  // Without this wait the rows could run before the slow request holds its controller's place, and
  // the second large body would pass.
  slow.reading.wait();

  struct Case {
    const char* name;
    std::string id, secret, body;
    int status;
  } cases[] = {
      {"a second large body of the same controller", "ctl-1", secret1, large, 429},
      {"a small body of the same controller", "ctl-1", secret1, "{}", 200},
      {"a body at the large bound", "ctl-1", secret1, std::string(kLargeBodyBytes, 's'), 200},
      {"a large body of another controller", "ctl-2", secret2, large, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRequest r("POST", "/api/v2/x", c.body);
    signedAs(r, c.id, c.secret, c.body);
    auto w = serveOne(r);
    // EXPECT lets the test go on to release and join the thread after a failure. Leaving early
    // would destroy a thread that is still joinable, which ends the program.
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 429) {
      EXPECT_EQ(w.body(), std::string(kBusyMessage) + "\n");
      EXPECT_EQ(w.sentHeaders().get("Retry-After"), "5");
      EXPECT_EQ(r.reads, 0u);
    }
  }
  // The release has to come before the join, or the join waits for a thread that stays blocked in
  // readBody. After the join slowAnswer can be read, as the other thread no longer writes it.
  release.set_value();
  first.join();
  EXPECT_EQ(slowAnswer.status(), 200);
  // The place is free again.
  CountingRequest next("POST", "/api/v2/x", large);
  signedAs(next, "ctl-1", secret1, large);
  EXPECT_EQ(serveOne(next).status(), 200);
}

// Pairs are split at "&", and one that does not decode is passed over, so "a=%zz&a=3" gives 3. A
// pair holding ";" is passed over too: in "a=1;b=2&b=3" the value of b is 3. A missing key and an
// empty value both give "", so a caller cannot tell them apart.
TEST(QueryValue, DecodesTheFirstUsableValue) {
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a=%zz&a=3", "a", "3"},
      {"a=%4", "a", ""},
      {"a=1;b=2&b=3", "b", "3"},
      {"x", "x", ""},
      {"k=a+b%2B%20c", "k", "a b+ c"},
      {"%6B=v", "k", "v"},
      {"", "a", ""},
      {"ab=1", "a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query;
}

TEST_F(AuthTest, WebSocketUpgradeIsVerifiedFromTheQuery) {
  // The query takes the place of the headers here. A missing parameter acts as an empty one, so a
  // bare path is refused as "unknown controller" and not with the wrapper's "authentication
  // required".
  auto refuse = [&](const std::string& target) {
    http::MemoryRequest r("GET", target);
    return errorText(VerifyWebSocketUpgrade(*mgr, r));
  };
  EXPECT_EQ(refuse("/api/v2/ws"), "unknown controller");
  EXPECT_EQ(refuse("/api/v2/ws?controller=ctl-1&timestamp=" + now()), "nonce is required");

  // "+" must be escaped, or it decodes to a space.
  const std::string ts = "2026-12-22T15:45:07.5+02:00";
  // An upgrade is signed as a GET of the path without its query, with an empty body and the
  // decoded values: the nonce is "a b" here and a+b in the target.
  const std::string sig = SignRequest(secret1, "GET", "/api/v2/ws", ts, "a b", "");
  http::MemoryRequest r("GET",
                        "/api/v2/ws?controller=ctl%2D1&timestamp=2026-12-22T15:45:07.5%2B02:00"
                        "&nonce=a+b&signature=" +
                            sig + "&extra=1");
  auto id = VerifyWebSocketUpgrade(*mgr, r);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "ctl-1");
  // A successful upgrade uses up its nonce as any other request does, so the same target does not
  // work twice.
  EXPECT_EQ(errorText(VerifyWebSocketUpgrade(*mgr, r)), "replayed request rejected");
  EXPECT_EQ(refuse("/api/v2/ws?controller=ctl-1&timestamp=2026-12-22T15:45:07.5+02:00&nonce=n2&signature=" +
                   SignRequest(secret1, "GET", "/api/v2/ws", ts, "n2", "")),
            "invalid timestamp");
}

}  // namespace
}  // namespace veskarine::pairing
