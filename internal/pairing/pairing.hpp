// The pairing manager: which controllers the node trusts, and the code on
// offer to a new one.
//
// A controller earns trust by proving that a person can see the node's
// screen: the node shows a six-digit code on its console (never over the
// network), the person types it into the controller, and the controller
// confirms it, receiving a fresh random shared secret that keys every
// later request signature (see auth_middleware.hpp).
//
// The code is the only barrier against a stranger on the network, and one
// guess in a million would pair them, so the node checks few wrong codes.
// But every bound on wrong codes is also a way to keep the owner out, so
// the bounds are set such that one stranger can only shut out itself:
//
//   - per source: at most kMaxWrongCodesPerSource wrong codes in any
//     kSourceWindow from one source, past which that source's
//     confirmations are refused unchecked until its oldest wrong code is
//     kSourceWindow old. A source is an IPv4 address, or the /64 of an
//     IPv6 address (one host usually holds a whole /64);
//   - node-wide: at most kMaxWrongCodesPerHour wrong codes in any
//     kWrongCodeWindow, from all sources together, past which every
//     confirmation is refused until the oldest has aged out.
//
// The source budget comes first: a refused attempt is not checked and not
// counted, so a source that spent its budget spends nothing of the
// node's. One source can have at most 48 wrong codes checked in an hour,
// below the node-wide 60, so a stranger at one address never holds the
// owner back, and an owner behind the stranger's address waits at most
// kSourceWindow. The node-wide bound is what keeps brute force infeasible
// whatever the number of addresses: at most 24 x 60 = 1,440 wrong codes a
// day, each with at most one chance in 10^6 - 1,440 (an offer of six
// digits lives 5 minutes; new offers are drawn afresh), so at most about
// 0.14 % a day (one in 690); a single source manages 1,152 a day, 0.12 %.
// Spending the node-wide budget takes two or more sources (two IPv4
// addresses, or two /64s) keeping at it, and the console then shows that
// pairing is held back (HeldBack). An offer is not withdrawn after wrong
// codes, nor replaced by another source's request (InitPairing): either
// would let any stranger cancel the owner's offer.
//
// The wrong-code history holds only the last window's checked wrong codes:
// at most kMaxWrongCodesPerHour times, and entries for at most as many
// sources.
//
// A paired controller stays trusted until it is revoked (Revoke): a lost
// laptop's secret must stop working. Revoking removes every file that
// loaded as the controller, durably, and only then forgets it, so a
// revoke that fails leaves the controller paired in memory and on disk
// alike, never trusted now and gone after a restart (or the reverse).
//
// mu_ guards the controllers, the files they came from, the offer and the
// wrong-code history, and is held only for in-memory steps: the secret is
// drawn and the file written outside it. The offer is checked and consumed
// in one critical section, so two simultaneous confirmations with the
// right code cannot both win. filesMu_ is held across the file work of a
// pairing's write and a revoke's removals (each followed by the change in
// memory), so that the two never interleave on one controller; both are
// rare, and nothing that verifies a request takes it. Order: filesMu_,
// then mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/http.hpp"
#include "internal/core/mutex.hpp"
#include "internal/core/time.hpp"
#include "internal/pairing/controllers.hpp"
#include "internal/pairing/replay.hpp"

namespace veskarine::pairing {

// How long an offered code can be confirmed.
inline constexpr std::chrono::seconds kCodeLifetime{300};
// Wrong codes the node checks from one source in any sliding kSourceWindow.
inline constexpr std::size_t kMaxWrongCodesPerSource = 4;
inline constexpr std::chrono::minutes kSourceWindow{5};
// Wrong codes the node checks in any sliding kWrongCodeWindow, all sources
// together.
inline constexpr std::size_t kMaxWrongCodesPerHour = 60;
inline constexpr std::chrono::hours kWrongCodeWindow{1};
// One source alone never spends the node-wide budget.
static_assert(kMaxWrongCodesPerSource * (kWrongCodeWindow / kSourceWindow) < kMaxWrongCodesPerHour);
// How long a request's nonce stays used, and how often old ones are swept.
inline constexpr std::chrono::seconds kNonceTTL{120};
inline constexpr std::chrono::seconds kNonceSweepEvery{120};
// How far a signed request's timestamp may lie from the node's clock.
inline constexpr std::chrono::seconds kTimestampWindow{30};
// How long a panel token opens a deployment's panel after its issue.
inline constexpr std::chrono::seconds kPanelTokenLifetime{300};

// The environment variable whose non-empty value replaces the drawn code.
inline constexpr const char* kTestPairingCodeEnv = "VESKARINE_TEST_PAIRING_CODE";

// A code on offer and the moment it stops being accepted.
struct PairingOffer {
  std::string Code;
  core::Time Expires;
};

// An offer that can still be confirmed, and the time it has left by the
// manager's clock (never negative).
struct OfferInProgress {
  PairingOffer Offer;
  core::Duration Left{};
};

// "%06d" of n: 12345 becomes "012345".
std::string pairingCodeText(std::uint32_t n);

// The source that a request's remote address ("192.0.2.7:5000",
// "[2001:db8::1]:5000") counts as for the wrong-code budgets: the IPv4
// address, or the IPv6 address's /64 ("2001:db8::/64"). Text that is not
// such an address is its own source.
std::string pairingSource(std::string_view remoteAddr);

// Whether, and until when, wrong codes hold pairing back.
struct PairingHold {
  // Until then no code is checked from anywhere (node-wide budget spent);
  // zero when it is not spent.
  core::Time Until;
  // One entry per source whose own budget is spent: until when.
  std::vector<core::Time> Sources;
};

// Revoking a controller that is not paired.
inline const core::Sentinel ErrUnknownController{"unknown controller"};

// A paired controller as a list of them shows it: never its secret.
struct ControllerInfo {
  std::string ID;
  std::string Label;
  core::Time PairedAt;
};

class Manager;

// Creates dir (and missing parents) with mode 0700 and loads the
// controllers stored there. Errors: "create controllers dir: <cause>",
// "read controllers dir: <cause>". clock gives the current time; tests
// pass their own.
core::Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, Clock clock = &core::Time::now);

core::http::Handler RequireAuthWithLimit(Manager& m, std::size_t limit, core::http::Handler next);

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Whether at least one controller is paired.
  bool HasAnyController() const;
  // The label of the controller paired last (the latest PairedAt), or
  // nothing when none is paired: what the console shows after a start.
  std::optional<std::string> LastPairedLabel() const;
  // The paired controllers, in id order.
  std::vector<ControllerInfo> Controllers() const;
  // Whether the controller is paired now.
  bool IsPaired(std::string_view controllerID) const;

  // Unpairs a controller: every file in the controllers directory that
  // loaded as it (whatever its name) or was written for it is removed, the
  // directory flushed after each; once none is left it is forgotten, so
  // that from the moment this returns Verify answers "unknown controller"
  // and its panel tokens no longer open anything. Requests verified before
  // go on. Errors: ErrUnknownController ("unknown controller") when it is
  // not paired; "remove controller file: <cause>" when a file could not be
  // removed, and then the controller stays paired (the files removed
  // before were older copies: the one it was last written to goes last),
  // or when the last flush failed, and then it is unpaired all the same.
  core::Result<void> Revoke(std::string_view controllerID);

  // Offers a new code, valid for kCodeLifetime; any earlier offer is
  // forgotten. The code is drawn from the kernel's random source, or taken
  // verbatim from VESKARINE_TEST_PAIRING_CODE when that is set and not
  // empty. Error: "generate pairing code: <cause>" (the kernel source does
  // not fail in practice).
  //
  // An offer asked for from one source (remoteAddr, as for ConfirmPairing)
  // stands against requests from other sources until it is used or has
  // expired: they get that offer back, still on the console, instead of a
  // new one. Otherwise a stranger asking again and again would replace the
  // owner's code before the owner could type it, forever. Whoever reads the
  // console can confirm the offer on it, whoever asked for it.
  core::Result<PairingOffer> InitPairing(std::string_view remoteAddr = {});

  // Confirms the offered code for a controller and returns its new shared
  // secret (64 lowercase hexadecimal digits). Errors, in the order checked:
  //   "no pairing request is in progress"  (none, consumed or withdrawn)
  //   "pairing code has expired"           (the offer stays, unused)
  //   "too many incorrect pairing codes; try again later"
  //                                        (the source's or the node's
  //                                        budget is spent; not checked)
  //   "incorrect pairing code"             (the offer stays)
  // and, once the code matched and is consumed:
  //   "controller_id is required"
  //   "controller_id is not a valid identifier"
  //   "generate shared secret: <cause>"
  //   "persist controller: <cause>"
  // No error text holds the code or the secret.
  // remoteAddr is the request's remote address; it decides the source
  // whose budget a wrong code spends.
  core::Result<std::string> ConfirmPairing(std::string_view code, std::string_view controllerID, std::string_view label,
                                           std::string_view remoteAddr = {});

  // Whether wrong codes hold pairing back now, for everyone or for some
  // sources.
  PairingHold HeldBack();

  // The offer in progress: issued, not used and not expired (exactly at
  // its expiry instant it still is), or nothing. Its code is for the
  // console only; no answer to the network carries it.
  std::optional<OfferInProgress> CurrentOffer() const;

  // Checks a signed request (see auth_middleware.hpp for the signed text).
  // Errors, the first failing check deciding: "unknown controller",
  // "invalid timestamp", "timestamp outside allowed window",
  // "nonce is required", "nonce is too long", "replayed request rejected"
  // (also for a request signed before this start of the agent),
  // "corrupt controller secret", "signature mismatch". Only a request that
  // verified uses up its nonce.
  core::Result<void> Verify(std::string_view controllerID, std::string_view method, std::string_view path,
                            std::string_view timestamp, std::string_view nonce, std::string_view signature,
                            std::string_view body);

  // A panel token for one deployment, valid for kPanelTokenLifetime (see
  // panel_token.cpp for its form). Errors: "unknown controller",
  // "corrupt controller secret".
  core::Result<std::string> IssuePanelToken(std::string_view controllerID, std::string_view deploymentID) const;
  // Whether token opens deploymentID's panel now: made for that deployment,
  // not expired, and keyed with the secret of a controller paired now. It
  // gives no reason.
  bool VerifyPanelToken(std::string_view deploymentID, std::string_view token) const;

  // Writes the controller's file, "<id>.json" in the controllers directory,
  // atomically with mode 0600. Errors are those of the write.
  core::Result<void> persist(const storedController& c) const;

  const std::string& dir() const { return dir_; }

 private:
  struct pendingCode {
    std::string code;
    core::Time expires;
    bool used = false;
    std::string source;  // that asked for it
  };

  Manager(std::string dir, Clock clock, std::map<std::string, storedController> controllers,
          std::map<std::string, std::string> files);
  friend core::Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, Clock clock);
  friend core::http::Handler RequireAuthWithLimit(Manager& m, std::size_t limit, core::http::Handler next);

  // Steps of ConfirmPairing: checks the code and consumes the offer.
  core::Result<void> takeOffer(std::string_view code, const std::string& source) VK_REQUIRES(mu_);
  // Drops the wrong codes that no longer count.
  void forgetOldWrongCodes(core::Time now) VK_REQUIRES(mu_);

  // The checks of a signed request that need no body: the controller is
  // paired, the timestamp parses and lies within the window. Returns the
  // controller's record as looked up.
  core::Result<storedController> verifySender(std::string_view controllerID, std::string_view timestamp) const;
  // The remaining checks: nonce, secret, signature over the body.
  core::Result<void> verifySigned(const storedController& c, std::string_view method, std::string_view path,
                                  std::string_view timestamp, std::string_view nonce, std::string_view signature,
                                  std::string_view body);

  core::Mutex filesMu_;
  mutable core::Mutex mu_;
  std::string dir_;
  std::map<std::string, storedController> controllers_ VK_GUARDED_BY(mu_);
  // Each file of the directory that holds a controller (as loaded at the
  // start, or written since): its name, and the id inside it.
  std::map<std::string, std::string> files_ VK_GUARDED_BY(mu_);
  std::optional<pendingCode> pending_ VK_GUARDED_BY(mu_);
  std::unique_ptr<nonceCache> nonces_;
  // When each wrong code of the last kWrongCodeWindow was checked, oldest
  // first; never longer than kMaxWrongCodesPerHour.
  std::deque<core::Time> wrongCodeTimes_ VK_GUARDED_BY(mu_);
  // The same for each source over the last kSourceWindow, never longer
  // than kMaxWrongCodesPerSource; sources without one are dropped.
  std::map<std::string, std::deque<core::Time>, std::less<>> sourceWrongCodes_ VK_GUARDED_BY(mu_);
  Clock clock_;
};

}  // namespace veskarine::pairing
