// Decoding and validation of minion manifests.
//
// Decoding goes through a generic JSON value first (the core parser, which
// refuses trailing data and repairs invalid UTF-8), then field by field.
// Package authors write keys in whatever case their tooling produces, so a
// key matches its field without regard to letter case; when an object
// holds several spellings of one field, the exact one is used whatever its
// position, and among other spellings the last one. Only the spelling that
// is used is decoded; the others are ignored like unknown keys.
//
// Validation is one function that reads like the list of rules it
// applies, in their order: the first failing rule decides the message,
// which the store and the dispatcher show to the controller.
#include "internal/minion/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "internal/core/path.hpp"
#include "internal/core/text.hpp"

namespace veskarine::minion {

namespace json = core::json;
using core::Error;
using core::Result;
using json::Object;
using json::Value;

// ---- encoding ----

Value RuntimeSpec::toJSON() const {
  Object o;
  o["entryPoint"] = EntryPoint;
  o["persistence"] = Persistence;
  o["ramLimitBytes"] = RAMLimitBytes;
  o["autostartDefault"] = AutostartDefault;
  json::putOmitEmpty(o, "restart", Restart);
  return o;
}

Value StorageSpec::toJSON() const {
  Object o;
  o["persistentVolume"] = PersistentVolume;
  o["persistentVolumeMinBytes"] = PersistentVolumeMinBytes;
  o["hostAccess"] = HostAccess;
  return o;
}

Value NetworkSpec::toJSON() const {
  Object o;
  o["outbound"] = Outbound;
  o["inbound"] = Inbound;
  return o;
}

Value PanelSpec::toJSON() const {
  Object o;
  o["entryPoint"] = EntryPoint;
  return o;
}

Value Manifest::toJSON() const {
  Object o;
  o["kind"] = Kind;
  o["manifestVersion"] = ManifestVersion;
  o["id"] = ID;
  o["name"] = Name;
  o["version"] = Version;
  o["description"] = Description;
  o["author"] = Author;
  o["category"] = Category;
  o["icon"] = Icon;
  o["singleInstance"] = SingleInstance;
  o["architectures"] = json::stringArray(Architectures);
  o["runtime"] = Runtime.toJSON();
  o["storage"] = Storage.toJSON();
  o["network"] = Network.toJSON();
  o["permissions"] = json::stringArray(Permissions);
  o["operations"] = json::stringArray(Operations);
  o["panel"] = Panel.toJSON();
  return o;
}

// ---- policy ----

Policy DefaultPolicy() {
  return Policy{
      .MaxRAMLimitBytes = 536870912,
      .MaxPackageBytes = 268435456,
      .KnownPermissions =
          {
              "block-devices.list",
              "block-devices.disks.list",
              "block-devices.mount-read-only",
              "system.counters.read",
              "storage.locations.list",
              "storage.directory.provision",
              "network.http-service.publish",
          },
  };
}

// ---- decoding ----

namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether key spells the (ASCII) field name without regard to letter case.
// Under Unicode simple case folding two non-ASCII letters belong to ASCII
// ones, the Kelvin sign (U+212A) to k and the long s (U+017F) to s; any
// other non-ASCII character cannot match.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    char folded;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      folded = asciiLower(key[i]);
      ++i;
    } else {
      std::size_t size = 0;
      const char32_t r = core::decodeRune(key.substr(i), &size);
      if (r == 0x212A) {
        folded = 'k';
      } else if (r == 0x017F) {
        folded = 's';
      } else {
        return false;
      }
      i += size;
    }
    if (folded != asciiLower(name[j])) return false;
    ++j;
  }
  return i == key.size() && j == name.size();
}

// The key of o whose value decodes into the field `name`: the exact
// spelling when present, otherwise the last key equal to it under case
// folding, otherwise none. The view points into o.
std::optional<std::string_view> matchKey(const Object& o, std::string_view name) {
  std::optional<std::string_view> folded;
  for (const auto& kv : o) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (key == name) return key;
    if (equalFold(key, name)) folded = key;
  }
  return folded;
}

Error typeError(const Value& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", json::kindName(v), key, type));
}

Result<void> firstError(std::initializer_list<Result<void>> results) {
  for (const auto& r : results) {
    if (!r.ok()) return r;
  }
  return core::ok();
}

// Text, boolean and integer fields: the core readers, under the key that
// matched (so an error names the key as written).
template <class T>
Result<void> field(const Object& o, std::string_view name, T& out) {
  const auto key = matchKey(o, name);
  if (!key) return core::ok();
  return json::read(o, *key, out);
}

// A list of text. A null element is an empty text, as a null leaves a
// fresh element at its zero value.
Result<void> field(const Object& o, std::string_view name, std::vector<std::string>& out) {
  const auto key = matchKey(o, name);
  if (!key) return core::ok();
  const Value& v = o.at(*key);
  if (v.is_null()) return core::ok();
  if (!v.is_array()) return typeError(v, *key, "[]string");
  std::vector<std::string> got;
  got.reserve(v.get_array().size());
  for (const Value& e : v.get_array()) {
    if (e.is_null()) {
      got.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(e, *key, "string");
    // The core parser has already repaired invalid UTF-8.
    got.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(got);
  return core::ok();
}

// A nested object, decoded into the existing value of its field.
template <class Decode>
Result<void> nested(const Object& o, std::string_view name, std::string_view type, Decode decode) {
  const auto key = matchKey(o, name);
  if (!key) return core::ok();
  const Value& v = o.at(*key);
  if (v.is_null()) return core::ok();
  if (!v.is_object()) return typeError(v, *key, type);
  return decode(v.get_object());
}

Result<void> decode(const Object& o, RuntimeSpec& r) {
  return firstError({
      field(o, "entryPoint", r.EntryPoint),
      field(o, "persistence", r.Persistence),
      field(o, "ramLimitBytes", r.RAMLimitBytes),
      field(o, "autostartDefault", r.AutostartDefault),
      field(o, "restart", r.Restart),
  });
}

Result<void> decode(const Object& o, StorageSpec& s) {
  return firstError({
      field(o, "persistentVolume", s.PersistentVolume),
      field(o, "persistentVolumeMinBytes", s.PersistentVolumeMinBytes),
      field(o, "hostAccess", s.HostAccess),
  });
}

Result<void> decode(const Object& o, NetworkSpec& n) {
  return firstError({
      field(o, "outbound", n.Outbound),
      field(o, "inbound", n.Inbound),
  });
}

Result<void> decode(const Object& o, PanelSpec& p) {
  return field(o, "entryPoint", p.EntryPoint);
}

template <class T>
auto into(T& target) {
  return [&target](const Object& o) { return decode(o, target); };
}

Result<void> decode(const Object& o, Manifest& m) {
  return firstError({
      field(o, "kind", m.Kind),
      field(o, "manifestVersion", m.ManifestVersion),
      field(o, "id", m.ID),
      field(o, "name", m.Name),
      field(o, "version", m.Version),
      field(o, "description", m.Description),
      field(o, "author", m.Author),
      field(o, "category", m.Category),
      field(o, "icon", m.Icon),
      field(o, "singleInstance", m.SingleInstance),
      field(o, "architectures", m.Architectures),
      nested(o, "runtime", "RuntimeSpec", into(m.Runtime)),
      nested(o, "storage", "StorageSpec", into(m.Storage)),
      nested(o, "network", "NetworkSpec", into(m.Network)),
      field(o, "permissions", m.Permissions),
      field(o, "operations", m.Operations),
      nested(o, "panel", "PanelSpec", into(m.Panel)),
  });
}

Result<Manifest> decodeManifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  Manifest m;
  // A top-level null decodes to nothing, like a null field.
  if (v->is_null()) return m;
  auto o = json::asObject(*v, "Manifest");
  if (!o) return o.error();
  if (auto r = decode(**o, m); !r) return r.error();
  return m;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text) {
  auto m = decodeManifest(text);
  if (!m) return core::wrap("invalid manifest JSON", m.error());
  return m;
}

// ---- validation ----

namespace {

constexpr std::string_view kKind = "veskarine-minion";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLowerAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z');
}

// ^[a-z0-9]+(-[a-z0-9]+)*$
bool validIDSegment(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') {
      if (s[i + 1] == '-') return false;  // s.back() is not '-', so i + 1 is in range
    } else if (!isLowerAlnum(s[i])) {
      return false;
    }
  }
  return true;
}

bool acceptedArchitecture(std::string_view a) {
  return a == "amd64";
}

bool acceptedPersistence(std::int64_t manifestVersion, std::string_view p) {
  if (p == "ephemeral") return true;
  return manifestVersion == 2 && p == "persistent";
}

bool acceptedHostAccess(std::string_view h) {
  return h == "none" || h == "read-only" || h == "read-write";
}

// The path made absolute against the working directory, and cleaned.
std::optional<std::string> absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return core::cleanPath(p);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return core::joinPath(cwd, p);
}

// Whether the clean absolute path p is root itself or lies below it.
bool within(const std::string& root, const std::string& p) {
  if (p == root || root == "/") return true;
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

Error entryPointMissing(std::string_view what, std::string_view entryPoint, const Error& sysErr) {
  return Error::withCause(
      fmt::format("{} {} does not exist in the package: {}", what, core::quote(entryPoint), sysErr.message()), sysErr);
}

Result<void> validateRuntimeEntryPoint(const Manifest& m, std::string_view root) {
  const std::string& ep = m.Runtime.EntryPoint;
  if (ep.empty()) return Error("runtime.entryPoint is required");
  auto path = containedPath(root, ep);
  if (!path) return core::wrap("runtime.entryPoint", path.error());
  struct stat st {};
  // A final symbolic link is not followed: the launcher must run the file
  // that was checked, not whatever the link points at.
  if (::lstat(path->c_str(), &st) != 0) {
    return entryPointMissing("runtime.entryPoint", ep, core::pathError("lstat", *path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::errorf("runtime.entryPoint {} must be a regular file", core::quote(ep));
  }
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return core::errorf("runtime.entryPoint {} must be executable", core::quote(ep));
  }
  return core::ok();
}

Result<void> validatePanelEntryPoint(const Manifest& m, std::string_view root) {
  const std::string& ep = m.Panel.EntryPoint;
  if (ep.empty()) return core::ok();
  auto path = containedPath(root, ep);
  if (!path) return core::wrap("panel.entryPoint", path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return entryPointMissing("panel.entryPoint", ep, core::pathError("stat", *path, errno));
  }
  return core::ok();
}

}  // namespace

bool validVersion(std::string_view v) {
  const auto parts = core::split(v, ".");
  if (parts.size() != 3) return false;
  for (std::string_view p : parts) {
    if (p.empty()) return false;
    for (char c : p) {
      if (!isDigit(c)) return false;
    }
  }
  return true;
}

Result<void> validatePackageID(std::string_view id) {
  const auto segments = core::split(id, ".");
  if (segments.size() < 4) {
    return core::errorf("id {} must be a reverse-domain identifier with a dedicated .minion. segment", core::quote(id));
  }
  for (std::string_view s : segments) {
    if (!validIDSegment(s)) {
      return core::errorf("id {} has an invalid segment {}", core::quote(id), core::quote(s));
    }
  }
  for (std::string_view s : segments) {
    if (s == "minion") return core::ok();
  }
  return core::errorf("id {} must contain a dedicated .minion. segment", core::quote(id));
}

Result<std::string> containedPath(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string_view::npos) {
    return core::errorf("unsafe relative path {}", core::quote(rel));
  }
  const auto absRoot = absolutePath(root);
  if (!absRoot) return core::errorf("path {} escapes the package root", core::quote(rel));
  std::string candidate = core::joinPath(*absRoot, rel);
  // Unreachable after the checks above as long as cleaning is lexical;
  // kept so a later change to those checks cannot open an escape.
  if (!within(*absRoot, candidate)) {
    return core::errorf("path {} escapes the package root", core::quote(rel));
  }
  return candidate;
}

RestartPolicy manifestRestartPolicy(const Manifest& m) {
  return core::valueOf(kRestartPolicyNames, m.Runtime.Restart).value_or(RestartPolicy::No);
}

Result<void> Validate(const Manifest& m, const Policy& policy, std::string_view packageRoot) {
  using core::errorf;
  using core::quote;

  if (m.Kind != kKind) return errorf("kind must be \"{}\", got {}", kKind, quote(m.Kind));
  if (m.ManifestVersion != 1 && m.ManifestVersion != 2) {
    return errorf("unsupported manifestVersion {}", m.ManifestVersion);
  }
  if (auto r = validatePackageID(m.ID); !r) return r;
  if (m.Name.empty()) return Error("name is required");
  if (!validVersion(m.Version)) {
    return errorf("version {} is not a valid semantic version (X.Y.Z)", quote(m.Version));
  }

  if (m.Architectures.empty()) {
    return Error("architectures must list at least one supported architecture");
  }
  for (const auto& a : m.Architectures) {
    if (!acceptedArchitecture(a)) return errorf("unsupported architecture {}", quote(a));
  }

  const std::string& persistence = m.Runtime.Persistence;
  if (!acceptedPersistence(m.ManifestVersion, persistence)) {
    return errorf("unsupported runtime.persistence {} for manifestVersion {}", quote(persistence), m.ManifestVersion);
  }
  if (!acceptedHostAccess(m.Storage.HostAccess)) {
    return errorf("unsupported storage.hostAccess {}", quote(m.Storage.HostAccess));
  }
  if (m.Storage.PersistentVolume != (persistence == "persistent")) {
    return errorf(
        "storage.persistentVolume and runtime.persistence {} must agree (both persistent, or "
        "neither)",
        quote(persistence));
  }
  if (m.Storage.PersistentVolume && m.Storage.PersistentVolumeMinBytes < 1) {
    return Error("storage.persistentVolumeMinBytes must be positive when storage.persistentVolume is true");
  }

  if (m.Runtime.RAMLimitBytes < 1) return Error("runtime.ramLimitBytes must be positive");
  if (m.Runtime.RAMLimitBytes > policy.MaxRAMLimitBytes) {
    return errorf("runtime.ramLimitBytes {} exceeds supervisor policy limit {}", m.Runtime.RAMLimitBytes,
                  policy.MaxRAMLimitBytes);
  }

  if (!m.Runtime.Restart.empty() && !core::valueOf(kRestartPolicyNames, m.Runtime.Restart)) {
    return errorf(R"(unsupported runtime.restart {} (want "no" or "on-failure"))", quote(m.Runtime.Restart));
  }

  std::set<std::string_view> seen;
  for (const auto& p : m.Permissions) {
    if (!seen.insert(p).second) return errorf("duplicate permission {}", quote(p));
    if (!policy.KnownPermissions.contains(p)) return errorf("unknown permission {}", quote(p));
  }
  seen.clear();
  for (const auto& op : m.Operations) {
    if (!seen.insert(op).second) return errorf("duplicate operation {}", quote(op));
  }

  if (auto r = validateRuntimeEntryPoint(m, packageRoot); !r) return r;
  return validatePanelEntryPoint(m, packageRoot);
}

}  // namespace veskarine::minion
