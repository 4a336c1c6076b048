#include "internal/pairing/pairing.hpp"

#include "internal/fsutil/dirs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/core/mutex.hpp"
#include "internal/core/random.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"

namespace veskarine::pairing {
namespace {

constexpr std::uint32_t kCodeRange = 1'000'000;
constexpr std::size_t kSecretBytes = 32;

}  // namespace

std::string pairingCodeText(std::uint32_t n) {
  return fmt::format("{:06d}", n);
}

std::string pairingSource(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (host.starts_with('[')) {
    if (auto end = host.find(']'); end != std::string::npos) host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::string(remoteAddr);
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

core::Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, Clock clock) {
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) return core::wrap("create controllers dir", r.error());
  // Controller files whose write a crash cut short; nothing writes here yet.
  fsutil::RemoveTemporaries(dir);
  auto loaded = loadControllerFiles(dir);
  if (!loaded) return loaded.error();
  // Of two files holding one id the later in name order wins; both stay
  // the controller's, so that a revoke removes both.
  std::map<std::string, storedController> controllers;
  std::map<std::string, std::string> files;
  for (auto& f : *loaded) {
    files.insert_or_assign(f.name, f.controller.ID);
    std::string id = f.controller.ID;
    controllers.insert_or_assign(std::move(id), std::move(f.controller));
  }
  return std::unique_ptr<Manager>(new Manager(dir, std::move(clock), std::move(controllers), std::move(files)));
}

Manager::Manager(std::string dir, Clock clock, std::map<std::string, storedController> controllers,
                 std::map<std::string, std::string> files)
    : dir_(std::move(dir)),
      controllers_(std::move(controllers)),
      files_(std::move(files)),
      nonces_(newNonceCache(kNonceTTL, kNonceSweepEvery, clock)),
      clock_(std::move(clock)) {}

bool Manager::HasAnyController() const {
  core::MutexLock lock(mu_);
  return !controllers_.empty();
}

std::optional<std::string> Manager::LastPairedLabel() const {
  core::MutexLock lock(mu_);
  const storedController* last = nullptr;
  for (const auto& [id, c] : controllers_) {
    if (last == nullptr || last->PairedAt < c.PairedAt) last = &c;
  }
  if (last == nullptr) return std::nullopt;
  return last->Label;
}

std::vector<ControllerInfo> Manager::Controllers() const {
  core::MutexLock lock(mu_);
  std::vector<ControllerInfo> out;
  out.reserve(controllers_.size());
  for (const auto& [id, c] : controllers_) out.push_back({.ID = c.ID, .Label = c.Label, .PairedAt = c.PairedAt});
  return out;
}

bool Manager::IsPaired(std::string_view controllerID) const {
  core::MutexLock lock(mu_);
  return controllers_.contains(std::string(controllerID));
}

core::Result<void> Manager::Revoke(std::string_view controllerID) {
  const std::string id(controllerID);
  core::MutexLock files(filesMu_);
  // The controller's files in name order, the one named by its id (which a
  // pairing writes) last: the older copies go first, so a failure part way
  // leaves the copy it was loaded from or last written to.
  std::vector<std::string> names;
  {
    core::MutexLock lock(mu_);
    if (!controllers_.contains(id)) return core::Error(ErrUnknownController);
    for (const auto& [name, owner] : files_) {
      if (owner == id) names.push_back(name);
    }
  }
  const std::string own = id + ".json";
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != own; });

  std::optional<core::Error> failed;
  std::vector<std::string> removed;
  for (const auto& name : names) {
    const std::string path = dir_ + "/" + name;
    auto r = fsutil::RemoveDurably(path);
    // A failed flush comes after the file is gone.
    std::error_code ec;
    if (r || std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
      removed.push_back(name);
    }
    if (!r) {
      failed = core::wrap("remove controller file", r.error());
      break;
    }
  }
  core::MutexLock lock(mu_);
  for (const auto& name : removed) files_.erase(name);
  if (removed.size() == names.size()) controllers_.erase(id);
  if (failed) return *failed;
  return core::ok();
}

core::Result<PairingOffer> Manager::InitPairing(std::string_view remoteAddr) {
  std::string source = pairingSource(remoteAddr);
  // The kernel's random source cannot fail once seeded (core::randomBelow
  // aborts rather than return weak bytes), so there is no error to wrap as
  // "generate pairing code".
  std::string code;
  if (const char* fixed = std::getenv(kTestPairingCodeEnv); fixed != nullptr && *fixed != '\0') {
    code = fixed;
  } else {
    code = pairingCodeText(static_cast<std::uint32_t>(core::randomBelow(kCodeRange)));
  }
  const core::Time now = clock_();
  PairingOffer offer{std::move(code), now + kCodeLifetime};

  core::MutexLock lock(mu_);
  if (pending_ && !pending_->used && now <= pending_->expires && pending_->source != source) {
    return PairingOffer{pending_->code, pending_->expires};
  }
  pending_ = pendingCode{.code = offer.Code, .expires = offer.Expires, .source = std::move(source)};
  return offer;
}

void Manager::forgetOldWrongCodes(core::Time now) {
  while (!wrongCodeTimes_.empty() && now - wrongCodeTimes_.front() >= kWrongCodeWindow) {
    wrongCodeTimes_.pop_front();
  }
  for (auto it = sourceWrongCodes_.begin(); it != sourceWrongCodes_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kSourceWindow) times.pop_front();
    it = times.empty() ? sourceWrongCodes_.erase(it) : std::next(it);
  }
}

core::Result<void> Manager::takeOffer(std::string_view code, const std::string& source) {
  const core::Time now = clock_();
  if (!pending_ || pending_->used) return core::Error("no pairing request is in progress");
  // Exactly at the expiry instant the code is still valid.
  if (now > pending_->expires) return core::Error("pairing code has expired");

  // The source's budget first: what it refuses is neither checked nor
  // counted against the node's.
  forgetOldWrongCodes(now);
  auto mine = sourceWrongCodes_.find(source);
  if ((mine != sourceWrongCodes_.end() && mine->second.size() >= kMaxWrongCodesPerSource) ||
      wrongCodeTimes_.size() >= kMaxWrongCodesPerHour) {
    return core::Error("too many incorrect pairing codes; try again later");
  }

  // Comparing the hexadecimal forms lets any characters through the
  // byte-wise constant-time comparison; different lengths never match.
  if (!constantTimeEqualHex(core::hexEncode(code), core::hexEncode(pending_->code))) {
    wrongCodeTimes_.push_back(now);
    sourceWrongCodes_[source].push_back(now);
    return core::Error("incorrect pairing code");
  }
  pending_->used = true;
  return core::ok();
}

PairingHold Manager::HeldBack() {
  core::MutexLock lock(mu_);
  forgetOldWrongCodes(clock_());
  PairingHold hold;
  if (wrongCodeTimes_.size() >= kMaxWrongCodesPerHour) hold.Until = wrongCodeTimes_.front() + kWrongCodeWindow;
  for (const auto& [source, times] : sourceWrongCodes_) {
    if (times.size() >= kMaxWrongCodesPerSource) hold.Sources.push_back(times.front() + kSourceWindow);
  }
  return hold;
}

std::optional<OfferInProgress> Manager::CurrentOffer() const {
  const core::Time now = clock_();
  core::MutexLock lock(mu_);
  if (!pending_ || pending_->used || now > pending_->expires) return std::nullopt;
  return OfferInProgress{.Offer = {pending_->code, pending_->expires}, .Left = pending_->expires - now};
}

core::Result<std::string> Manager::ConfirmPairing(std::string_view code, std::string_view controllerID,
                                                  std::string_view label, std::string_view remoteAddr) {
  const std::string source = pairingSource(remoteAddr);
  {
    core::MutexLock lock(mu_);
    if (auto r = takeOffer(code, source); !r) return r.error();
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
  // The write and the change in memory together, against a revoke of the
  // same controller in between.
  core::MutexLock files(filesMu_);
  if (auto r = persist(c); !r) return core::wrap("persist controller", r.error());

  std::string secret = c.SharedSecretHex;
  core::MutexLock lock(mu_);
  files_.insert_or_assign(c.ID + ".json", c.ID);
  controllers_.insert_or_assign(c.ID, std::move(c));
  return secret;
}

core::Result<void> Manager::persist(const storedController& c) const {
  return fsutil::WriteAtomic(dir_ + "/" + c.ID + ".json", core::json::encodeIndent(c.toJSON(), "  "), 0600);
}

}  // namespace veskarine::pairing
