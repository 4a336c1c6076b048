#include "tools/vesctl/lib/credentials.hpp"

#include <cerrno>
#include <cstdlib>

#include "internal/core/fileio.hpp"
#include "internal/core/text.hpp"
#include "internal/fsutil/atomic.hpp"

namespace veskarine::vesctl {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

core::json::Value Credentials::toJSON() const {
  core::json::Object o;
  o["node_url"] = nodeURL;
  o["controller_id"] = controllerID;
  o["label"] = label;
  o["shared_secret"] = sharedSecretHex;
  o["node_id"] = nodeID;
  if (!nodeKeySHA256.empty()) o["node_key_sha256"] = nodeKeySHA256;
  return o;
}

core::Result<Credentials> Credentials::fromJSON(const core::json::Value& v) {
  auto o = core::json::asObject(v, "credentials");
  if (!o) return o.error();
  Credentials c;
  for (auto [key, field] : {std::pair{"node_url", &c.nodeURL}, std::pair{"controller_id", &c.controllerID},
                            std::pair{"label", &c.label}, std::pair{"shared_secret", &c.sharedSecretHex},
                            std::pair{"node_id", &c.nodeID}, std::pair{"node_key_sha256", &c.nodeKeySHA256}}) {
    if (auto r = core::json::read(**o, key, *field); !r) return r.error();
  }
  // Without these two nothing can be signed; say so now rather than with
  // a signature the node rejects.
  if (c.controllerID.empty()) return core::Error("no controller_id");
  if (c.sharedSecretHex.empty()) return core::Error("no shared_secret");
  if (!c.nodeKeySHA256.empty() && (c.nodeKeySHA256.size() != 64 || !core::hexDecode(c.nodeKeySHA256)))
    return core::Error("node_key_sha256 is not 64 hexadecimal digits");
  return c;
}

core::Result<std::string> defaultConfigDir() {
  if (auto d = envOr("VESCTL_CONFIG_DIR"); !d.empty()) return d;
  if (auto d = envOr("XDG_CONFIG_HOME"); !d.empty()) return d + "/vesctl";
  if (auto d = envOr("HOME"); !d.empty()) return d + "/.config/vesctl";
  return core::Error("no configuration directory: set HOME or VESCTL_CONFIG_DIR");
}

std::string credentialsPath(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + kCredentialsFile;
  return dir + "/" + kCredentialsFile;
}

core::Result<Credentials> loadCredentials(const std::string& dir) {
  const std::string path = credentialsPath(dir);
  auto text = core::readFile(path);
  if (!text) {
    if (core::errnoOf(text.error()) == ENOENT) return core::Error::sentinelf(ErrNotPaired, "run vesctl pair first");
    return core::wrap("read credentials", text.error());
  }
  auto v = core::json::parse(*text);
  if (!v) return core::wrapf(v.error(), "read credentials {}", path);
  auto c = Credentials::fromJSON(*v);
  if (!c) return core::wrapf(c.error(), "read credentials {}", path);
  return c;
}

core::Result<void> saveCredentials(const std::string& dir, const Credentials& c) {
  const std::string path = credentialsPath(dir);
  if (auto r = fsutil::WriteAtomic(path, core::json::encodeIndent(c.toJSON()) + "\n", 0600); !r)
    return core::wrapf(r.error(), "save credentials {}", path);
  return core::ok();
}

}  // namespace veskarine::vesctl
