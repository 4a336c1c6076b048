// The minion manifest: what a package says about itself in the
// manifest.json at the root of its archive, and the store policy it is
// judged by.
//
// Parsing and validation are separate steps. The store parses and
// validates a freshly extracted package before it trusts it; the
// dispatcher parses and validates the installed copy again before every
// start, so a package tree changed on disk after installation is caught
// before it runs. Everything in a manifest comes from an untrusted
// package: validation checks every field the agent later acts on, and the
// two entry points are confined to the package root.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/core/names.hpp"

namespace veskarine::minion {

// How the package is run.
struct RuntimeSpec {
  std::string EntryPoint;          // "entryPoint": program, relative to the package root
  std::string Persistence;         // "persistence": "ephemeral" or "persistent"
  std::int64_t RAMLimitBytes = 0;  // "ramLimitBytes"
  bool AutostartDefault = false;   // "autostartDefault"
  // "restart": what follows an unexpected exit, a RestartPolicy word;
  // empty (the key left out) means "no". Written only when set.
  std::string Restart;

  core::json::Value toJSON() const;
  bool operator==(const RuntimeSpec&) const = default;
};

// What the dispatcher does when a deployment's process exits without being
// asked to: "no" leaves it in "error", "on-failure" starts it again after a
// back-off (dispatcher.hpp). The word of a manifest's "runtime.restart", of
// a deployment's override and of the deployment view's "restart_policy".
enum class RestartPolicy { No, OnFailure };
inline constexpr core::Names<RestartPolicy> kRestartPolicyNames[] = {
    {RestartPolicy::No, "no"},
    {RestartPolicy::OnFailure, "on-failure"},
};
// The persistent volume and host storage access.
struct StorageSpec {
  bool PersistentVolume = false;              // "persistentVolume"
  std::int64_t PersistentVolumeMinBytes = 0;  // "persistentVolumeMinBytes"
  std::string HostAccess;                     // "hostAccess": "none", "read-only", "read-write"

  core::json::Value toJSON() const;
  bool operator==(const StorageSpec&) const = default;
};

// Declared network use; carried, not enforced.
struct NetworkSpec {
  bool Outbound = false;  // "outbound"
  bool Inbound = false;   // "inbound"

  core::json::Value toJSON() const;
  bool operator==(const NetworkSpec&) const = default;
};

// The minion's web panel.
struct PanelSpec {
  std::string EntryPoint;  // "entryPoint": start file, relative to the package root; optional

  core::json::Value toJSON() const;
  bool operator==(const PanelSpec&) const = default;
};

struct Manifest {
  std::string Kind;                        // "kind"
  std::int64_t ManifestVersion = 0;        // "manifestVersion"
  std::string ID;                          // "id"
  std::string Name;                        // "name"
  std::string Version;                     // "version"
  std::string Description;                 // "description"
  std::string Author;                      // "author"
  std::string Category;                    // "category"
  std::string Icon;                        // "icon"
  bool SingleInstance = false;             // "singleInstance"
  std::vector<std::string> Architectures;  // "architectures"
  RuntimeSpec Runtime;                     // "runtime"
  StorageSpec Storage;                     // "storage"
  NetworkSpec Network;                     // "network"
  std::vector<std::string> Permissions;    // "permissions"
  std::vector<std::string> Operations;     // "operations"
  PanelSpec Panel;                         // "panel"

  // Every field under its key, in the order above. The agent itself never
  // writes manifests; this serves tools that build packages.
  core::json::Value toJSON() const;
  bool operator==(const Manifest&) const = default;
};

// The policy a manifest's runtime.restart asks for: "no" when it is empty
// or (never after Validate) not one of the words.
RestartPolicy manifestRestartPolicy(const Manifest& m);

// The limits the package store judges packages by.
struct Policy {
  std::int64_t MaxRAMLimitBytes = 0;       // the largest accepted ramLimitBytes
  std::int64_t MaxPackageBytes = 0;        // the largest accepted package archive
  std::set<std::string> KnownPermissions;  // the permissions a manifest may claim
};

// The program's one policy: 512 MiB of RAM at most, packages of at most
// 256 MiB, and the seven broker permissions of this version.
Policy DefaultPolicy();

// Decodes manifest.json. Keys match fields without regard to letter case,
// a key spelled exactly like the field winning over any other spelling;
// unknown keys are ignored; null leaves a field at its zero value; a wrong
// type, a fraction or exponent for an integer, or anything after the
// object fails the whole parse with "invalid manifest JSON: <cause>".
// Does not validate.
core::Result<Manifest> ParseManifest(std::string_view json);

// Checks a manifest against the policy and the package tree at
// packageRoot; the error is that of the first rule that fails. Reads the
// file system only to examine the two entry points.
core::Result<void> Validate(const Manifest& m, const Policy& policy, std::string_view packageRoot);

// The package id rule alone: a reverse-domain name of at least four
// segments of [a-z0-9] groups joined by single hyphens, one of which is
// exactly "minion".
core::Result<void> validatePackageID(std::string_view id);

// Whether v is three runs of ASCII digits joined by two dots, and nothing
// else.
bool validVersion(std::string_view v);

// The absolute, cleaned path of rel inside root, or "unsafe relative
// path %q" / "path %q escapes the package root". Purely lexical: symbolic
// links are not resolved.
core::Result<std::string> containedPath(std::string_view root, std::string_view rel);

}  // namespace veskarine::minion
