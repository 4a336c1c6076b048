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

constexpr core::json::Field<Credentials> kCredentialsFields[] = {
    core::json::field<&Credentials::nodeURL>("node_url"),
    core::json::field<&Credentials::controllerID>("controller_id"),
    core::json::field<&Credentials::label>("label"),
    core::json::field<&Credentials::sharedSecretHex>("shared_secret"),
    core::json::field<&Credentials::nodeID>("node_id"),
    core::json::field<&Credentials::nodeKeySHA256, core::json::Omit::Empty>("node_key_sha256"),
};

}  // namespace

core::json::Value Credentials::toJSON() const {
  return core::json::encodeFields(*this, kCredentialsFields);
}

core::Result<Credentials> Credentials::fromJSON(const core::json::Value& v) {
  auto decoded = core::json::decodeRecord(v, "credentials", kCredentialsFields);
  if (!decoded) return decoded.error();
  Credentials& c = *decoded;
  // Without these two nothing can be signed; say so now rather than with
  // a signature the node rejects.
  if (c.controllerID.empty()) return core::Error("no controller_id");
  if (c.sharedSecretHex.empty()) return core::Error("no shared_secret");
  if (!c.nodeKeySHA256.empty() && (c.nodeKeySHA256.size() != 64 || !core::hexDecode(c.nodeKeySHA256)))
    return core::Error("node_key_sha256 is not 64 hexadecimal digits");
  return decoded;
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
