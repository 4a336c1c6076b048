#include "internal/pairing/pairing.hpp"

#include "internal/fsutil/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"

namespace veskarine::pairing {
namespace {

constexpr std::uint32_t kCodeRange = 1'000'000;
constexpr std::size_t kSecretBytes = 32;

}  // namespace

std::string pairingCodeText(std::uint32_t n) { return fmt::format("{:06d}", n); }

core::Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, Clock clock) {
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) return core::wrap("create controllers dir", r.error());
  // Controller files whose write a crash cut short; nothing writes here yet.
  fsutil::RemoveTemporaries(dir);
  auto controllers = loadControllers(dir);
  if (!controllers) return controllers.error();
  return std::unique_ptr<Manager>(new Manager(dir, std::move(clock), std::move(*controllers)));
}

Manager::Manager(std::string dir, Clock clock, std::map<std::string, storedController> controllers)
    : dir_(std::move(dir)),
      controllers_(std::move(controllers)),
      nonces_(newNonceCache(kNonceTTL, kNonceSweepEvery, clock)),
      clock_(std::move(clock)) {}

bool Manager::HasAnyController() const {
  std::lock_guard lock(mu_);
  return !controllers_.empty();
}

core::Result<PairingOffer> Manager::InitPairing() {
  // The kernel's random source cannot fail once seeded (core::randomBelow
  // aborts rather than return weak bytes), so there is no error to wrap as
  // "generate pairing code".
  std::string code;
  if (const char* fixed = std::getenv(kTestPairingCodeEnv); fixed != nullptr && *fixed != '\0') {
    code = fixed;
  } else {
    code = pairingCodeText(static_cast<std::uint32_t>(core::randomBelow(kCodeRange)));
  }
  PairingOffer offer{std::move(code), clock_() + kCodeLifetime};

  std::lock_guard lock(mu_);
  pending_ = pendingCode{.code = offer.Code, .expires = offer.Expires};
  return offer;
}

core::Result<void> Manager::takeOffer(std::string_view code) {
  const core::Time now = clock_();
  if (!pending_ || pending_->used) return core::Error("no pairing request is in progress");
  // Exactly at the expiry instant the code is still valid.
  if (now > pending_->expires) return core::Error("pairing code has expired");

  while (!wrongCodeTimes_.empty() && now - wrongCodeTimes_.front() >= kWrongCodeWindow) {
    wrongCodeTimes_.pop_front();
  }
  if (wrongCodeTimes_.size() >= kMaxWrongCodesPerHour) {
    return core::Error("too many incorrect pairing codes; try again later");
  }

  // Comparing the hexadecimal forms lets any characters through the
  // byte-wise constant-time comparison; different lengths never match.
  if (!constantTimeEqualHex(core::hexEncode(code), core::hexEncode(pending_->code))) {
    wrongCodeTimes_.push_back(now);
    if (++pending_->wrongCodes >= kMaxWrongCodesPerOffer) pending_->used = true;
    return core::Error("incorrect pairing code");
  }
  pending_->used = true;
  return core::ok();
}

core::Result<std::string> Manager::ConfirmPairing(std::string_view code,
                                                  std::string_view controllerID,
                                                  std::string_view label) {
  {
    std::lock_guard lock(mu_);
    if (auto r = takeOffer(code); !r) return r.error();
  }
  // From here on the code is consumed, whatever happens next.
  if (controllerID.empty()) return core::Error("controller_id is required");
  // The id names the controller's file; one that is not a single file name
  // could write outside the controllers directory.
  if (!isFileNameSafe(controllerID)) return core::Error("controller_id is not a valid identifier");

  // Like the pairing code, the secret comes from a source that does not
  // fail, so "generate shared secret" has no error to wrap.
  storedController c{.ID = std::string(controllerID),
                     .Label = std::string(label),
                     .SharedSecretHex = core::hexEncode(core::randomBytes(kSecretBytes)),
                     .PairedAt = clock_()};
  if (auto r = persist(c); !r) return core::wrap("persist controller", r.error());

  std::string secret = c.SharedSecretHex;
  std::lock_guard lock(mu_);
  controllers_.insert_or_assign(c.ID, std::move(c));
  return secret;
}

core::Result<void> Manager::persist(const storedController& c) const {
  return fsutil::WriteAtomic(dir_ + "/" + c.ID + ".json", core::json::encodeIndent(c.toJSON(), "  "),
                             0600);
}

}  // namespace veskarine::pairing
