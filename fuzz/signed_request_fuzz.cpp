// Fuzzes the checks of signed requests. The input's lines are the
// controller id, method, path, timestamp, nonce, signature and raw query;
// the rest is the body. The fuzzed request is verified against a manager
// with one paired controller ("ctl-1"), made once per process in a fresh
// temporary directory; its clock moves one second every thousand inputs,
// so used nonces expire as they would on a node. Properties:
//  - the same method, path, body and a fresh nonce, signed properly with
//    the current time, verify; sent again they are refused as a replay;
//  - signed properly but with one signature digit changed they fail, and
//    leave the nonce unused for the proper request after them;
//  - a nonce longer than the bound is refused as too long;
//  - the query reader takes any text.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/time.hpp"
#include "internal/pairing/auth_middleware.hpp"
#include "internal/pairing/pairing.hpp"

using namespace veskarine;

namespace {

constexpr std::int64_t kStart = 1798551907;  // 2026-12-29T13:45:07Z
std::atomic<std::int64_t> inputs{0};

core::Time fuzzNow() {
  return core::Time::fromUnix(kStart + inputs.load() / 1000);
}

struct Fixture {
  std::string dir;
  std::unique_ptr<pairing::Manager> manager;
  std::string secret;
};

// Never destroyed, so the exit handler that removes the directory can
// still read it.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    char tmpl[] = "/tmp/signed-request-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    fx->dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(fixture().dir); });
    ::setenv(pairing::kTestPairingCodeEnv, "123456", 1);
    auto m = pairing::NewManager(fx->dir + "/controllers", &fuzzNow);
    if (!m.ok()) std::abort();
    fx->manager = std::move(*m);
    auto offer = fx->manager->InitPairing();
    if (!offer.ok()) std::abort();
    auto secret = fx->manager->ConfirmPairing(offer->Code, "ctl-1", "fuzz");
    if (!secret.ok()) std::abort();
    fx->secret = *secret;
    return fx;
  }();
  return *f;
}

std::string_view nextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

[[noreturn]] void fail(const char* what, const core::Result<void>& r) {
  std::fprintf(stderr, "%s: %s\n", what, r.ok() ? "accepted" : r.error().message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fx = fixture();
  const std::int64_t n = ++inputs;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view controller = nextLine(rest);
  const std::string_view method = nextLine(rest);
  const std::string_view path = nextLine(rest);
  const std::string_view timestamp = nextLine(rest);
  const std::string_view nonce = nextLine(rest);
  const std::string_view signature = nextLine(rest);
  const std::string_view query = nextLine(rest);
  const std::string_view body = rest;

  for (std::string_view key : {"controller", "timestamp", "nonce", "signature"}) {
    (void)pairing::queryValue(query, key);
  }
  (void)pairing::queryValue(body, controller);

  (void)fx.manager->Verify(controller, method, path, timestamp, nonce, signature, body);

  // The fuzzer's nonce may collide with one used above; the counter makes
  // it fresh. One longer than the bound is refused however it is signed.
  std::string freshNonce = std::string(nonce) + "#" + std::to_string(n);
  const std::string now = fuzzNow().formatRFC3339();
  if (freshNonce.size() > pairing::kMaxNonceBytes) {
    const std::string sig = pairing::SignRequest(fx.secret, method, path, now, freshNonce, body);
    auto r = fx.manager->Verify("ctl-1", method, path, now, freshNonce, sig, body);
    if (r.ok() || r.error().message() != "nonce is too long") fail("overlong nonce", r);
    freshNonce = "#" + std::to_string(n);
  }
  const std::string good = pairing::SignRequest(fx.secret, method, path, now, freshNonce, body);
  std::string bad = good;
  bad[n % bad.size()] = bad[n % bad.size()] == '0' ? '1' : '0';
  // A forged request does not use up its nonce: the genuine one with the
  // same nonce passes after it, once.
  auto r = fx.manager->Verify("ctl-1", method, path, now, freshNonce, bad, body);
  if (r.ok()) fail("altered signature", r);
  r = fx.manager->Verify("ctl-1", method, path, now, freshNonce, good, body);
  if (!r.ok()) fail("properly signed request", r);
  r = fx.manager->Verify("ctl-1", method, path, now, freshNonce, good, body);
  if (r.ok()) fail("replayed request", r);
  return 0;
}
