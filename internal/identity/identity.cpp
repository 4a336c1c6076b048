// Loading or creating the node identity (see identity.hpp).
#include "internal/identity/identity.hpp"

#include "internal/fsutil/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/fd.hpp"
#include "internal/core/io.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/identity/keys.hpp"
#include "internal/identity/openssl.hpp"

namespace veskarine::identity {
namespace {

// Create or truncate path and write data; a new file gets mode.
core::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return core::pathError("open", path, errno);
  if (const int err = core::writeAll(fd.get(), data); err != 0) return core::pathError("write", path, err);
  if (const int err = fd.close(); err != 0) return core::pathError("close", path, err);
  return core::ok();
}

}  // namespace

std::string Identity::Fingerprint() const {
  return FingerprintOf(PublicKey);
}

std::string FingerprintOf(std::string_view pub) {
  return core::hexEncode(sha256(pub).substr(0, 4));
}

std::string DeriveNodeID(std::string_view pub) {
  return "ves-" + core::hexEncode(sha256(pub).substr(0, 16));
}

core::Result<std::string> kernelHostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return core::lastErrno();
  return std::string(u.nodename);
}

core::Result<Identity> LoadOrCreate(const std::string& dir) {
  return loadOrCreate(dir, kernelHostname);
}

core::Result<Identity> loadOrCreate(const std::string& dir, const HostnameSource& hostname) {
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) return core::wrap("create state dir", r.error());

  // Any reason the stored key cannot be used means a new key: the node
  // must come up with some identity, and a key nobody can read is lost.
  auto priv = loadPrivateKey(core::joinPath(dir, kKeyFile));
  if (!priv) priv = generateAndPersistKey(dir);
  if (!priv) return priv.error();

  Identity id;
  id.PrivateKey = std::move(*priv);
  id.PublicKey = id.PrivateKey.substr(32, 32);
  id.NodeID = DeriveNodeID(id.PublicKey);

  if (auto r = writeFile(core::joinPath(dir, kNodeIDFile), id.NodeID + "\n", 0600); !r) {
    return core::wrap("persist node_id", r.error());
  }

  auto host = hostname();
  if (host && !host->empty()) {
    id.Hostname = std::move(*host);
  } else {
    id.Hostname = "kelvarion-" + id.NodeID;
  }
  return id;
}

}  // namespace veskarine::identity
