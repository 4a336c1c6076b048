// The package installation endpoints' parts that stand on their own: the
// registry of pending uploads, the mapping of store failures to statuses
// and codes, and the check that the store stays on the persistent
// partition.
//
// A pending upload is what a controller announced through the metadata
// route, kept under a one-time id until the upload that names it. An entry is good for 5 minutes and for one upload:
// consume() removes it whatever its state, so an id can never be used twice, even by an upload that is then refused.
// Entries that are never consumed stay until the process ends; each is a few hundred bytes plus its configuration, and
// only paired controllers can make them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/mutex.hpp"

namespace veskarine::api {

struct pendingUpload {
  std::string packageID;
  std::string digest;
  std::string signature;
  bool autostart = false;
  std::optional<core::json::Object> configuration;
  std::chrono::steady_clock::time_point expires;
};

inline constexpr std::chrono::minutes kUploadLifetime{5};

// "upl-" and 32 lower-case hex digits from 16 secure random bytes.
core::Result<std::string> newRandomID();

class UploadRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit UploadRegistry(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // Stores u under a new id, expiring kUploadLifetime from now.
  core::Result<std::string> create(pendingUpload u);
  // Removes the entry; returns it when it existed and has not expired.
  std::optional<pendingUpload> consume(const std::string& id);

 private:
  Clock now_;
  core::Mutex mu_;
  std::map<std::string, pendingUpload> pending_ VK_GUARDED_BY(mu_);
};

// The status and stable code of a failure of the store's receive, verify
// and create steps, from the first sentinel found in its chain;
// 500 "MINION_INTERNAL_ERROR" when it holds none.
struct installFailure {
  int status;
  std::string_view code;
};
installFailure classifyInstallError(const core::Error& err);

// Nothing when path, with all symbolic links resolved, lies within root,
// with all symbolic links resolved. Errors: "resolve %s: %w",
// "minion package store resolves outside VESSTATE: %s".
core::Result<void> verifyWithinMount(const std::string& path, const std::string& root);

}  // namespace veskarine::api
