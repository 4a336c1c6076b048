#include "internal/provision/provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/transfer.hpp"
#include "internal/fsutil/dirs.hpp"

namespace veskarine::provision {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 63 letters, digits and hyphens, neither first nor last a hyphen.
bool validHostname(std::string_view h) {
  // The empty case has to go first, because front() and back() below need at least one character.
  if (h.empty() || h.size() > 63) return false;
  if (!isAlnum(h.front()) || !isAlnum(h.back())) return false;
  for (char c : h) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

// Letters, digits and hyphens only, at least one: nothing that could break
// a mount table line.
bool validIdentifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool absoluteHTTPURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const std::string scheme = core::toLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

// The payload unpacked into the target may hold symbolic links, absolute
// ones included: they are right for the installed system, but followed from
// here they would lead into the running system's own files. So nothing is
// written through one: every existing directory below root on the way to
// rel must be a real directory (the final file is opened with O_NOFOLLOW).
core::Result<void> ensureNoSymlinks(const std::string& root, std::string_view rel) {
  // The path grows by one component a round: for root "/mnt/target" and rel "etc/default" it looks
  // at /mnt/target/etc, then /mnt/target/etc/default. The root itself is taken as given and not
  // examined.
  std::string path = root;
  for (std::string_view part : core::split(rel, "/")) {
    path += "/";
    path += part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so the walk ends here and leaves the rest for
      // MkdirAll to create.
      if (errno == ENOENT) return core::ok();
      return core::pathError("lstat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return core::errorf("refusing to write through symbolic link {}", path);
    // Anything else that is not a directory is for the creation to report.
    if (!S_ISDIR(st.st_mode)) return core::ok();
  }
  return core::ok();
}

// Creates or truncates path and writes content, leaving the file with
// exactly `mode`: a file that already exists (the payload may carry one)
// keeps its old permissions otherwise, and identity.key must not stay
// readable by others.
core::Result<void> writeFileMode(const std::string& path, std::string_view content, mode_t mode) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return core::pathError("open", path, errno);
  if (::fchmod(fd.get(), mode) != 0) return core::pathError("chmod", path, errno);
  if (const int err = core::writeAll(fd.get(), content); err != 0) return core::pathError("write", path, err);
  if (const int err = fd.close(); err != 0) return core::pathError("close", path, err);
  return core::ok();
}

}  // namespace

namespace {

constexpr core::json::Field<ProvisionRequest> kRequestFields[] = {
    core::json::field<&ProvisionRequest::TargetDisk>("target_disk"),
    core::json::field<&ProvisionRequest::Filesystem>("filesystem"),
    core::json::field<&ProvisionRequest::ImageURL>("image_url"),
    core::json::field<&ProvisionRequest::ImageSHA256>("image_sha256"),
    core::json::field<&ProvisionRequest::Hostname>("hostname"),
};

}  // namespace

core::json::Value ProvisionRequest::toJSON() const {
  return core::json::encodeFields(*this, kRequestFields);
}

core::Result<ProvisionRequest> ProvisionRequest::fromJSON(const core::json::Value& v) {
  return core::json::decodeRecord(v, "provision request", kRequestFields);
}

core::Result<void> ValidateProvisionRequest(config::Mode mode, const std::vector<discovery::Disk>& disks,
                                            const ProvisionRequest& req) {
  if (mode != config::Mode::Bootstrap) return core::Error("disk provisioning is only available in bootstrap mode");
  if (req.TargetDisk.empty()) return core::Error("target_disk is required");
  if (!req.Filesystem.empty() && req.Filesystem != "ext4") {
    return core::errorf("unsupported filesystem {}", core::quote(req.Filesystem));
  }
  if (!req.Hostname.empty() && !validHostname(req.Hostname)) {
    return core::errorf("invalid hostname {}", core::quote(req.Hostname));
  }
  if (!absoluteHTTPURL(req.ImageURL)) return core::Error("image_url must be an absolute http(s) URL");
  if (auto digest = extract::NormalizeSHA256(req.ImageSHA256); !digest) return digest.error();

  const discovery::Disk* target = nullptr;
  for (const auto& d : disks) {
    if (d.Device == req.TargetDisk) {
      target = &d;
      break;
    }
  }
  if (target == nullptr) {
    return core::errorf("target_disk {} is not a recognized disk on this node", core::quote(req.TargetDisk));
  }
  if (target->IsBootMedium) {
    return core::errorf("target_disk {} is the boot medium and cannot be provisioned", core::quote(req.TargetDisk));
  }
  if (target->SizeBytes < kMinTargetDiskBytes) {
    return core::errorf("target_disk {} is too small: need at least 10 GiB", core::quote(req.TargetDisk));
  }
  return core::ok();
}

std::string partitionSuffix(std::string_view disk) {
  const auto slash = disk.rfind('/');
  // Only the last path element is tested: "/dev/nvme0n1" gives "nvme0n1" and the suffix "p",
  // whereas "/dev/sdb" gives "sdb" and none.
  const std::string_view base = slash == std::string_view::npos ? disk : disk.substr(slash + 1);
  for (std::string_view prefix : {"nvme", "mmcblk", "loop"}) {
    if (base.starts_with(prefix)) return "p";
  }
  return "";
}

std::string partitionPath(std::string_view disk, int number) {
  return fmt::format("{}{}{}", disk, partitionSuffix(disk), number);
}

core::Result<FilesystemIdentifiers> readFilesystemIdentifiers(cmdrunner::Runner& runner,
                                                              const std::string& efiPartition,
                                                              const std::string& rootPartition,
                                                              const std::string& dataPartition) {
  FilesystemIdentifiers ids;
  for (auto [partition, out] : {std::pair<const std::string*, std::string*>{&efiPartition, &ids.EFI},
                                {&rootPartition, &ids.Root},
                                {&dataPartition, &ids.Data}}) {
    auto output = runner.Output("blkid", {"-s", "UUID", "-o", "value", *partition});
    if (!output) return output.error();
    const std::string_view uuid = core::trimSpace(*output);
    if (!validIdentifier(uuid)) return core::errorf("blkid returned an invalid UUID for {}", *partition);
    *out = std::string(uuid);
  }
  return ids;
}

core::Result<void> writeProvisionedConfiguration(const std::string& stateDir, const std::string& targetRoot,
                                                 const ProvisionRequest& req, const FilesystemIdentifiers& ids) {
  const std::string activeStateDir = targetRoot + "/etc/veskarine-agent";
  // Must come before MkdirAll, which could otherwise create directories through a link. It also
  // covers etc itself, on which the later writes of hostname and fstab rely.
  if (auto r = ensureNoSymlinks(targetRoot, "etc/veskarine-agent"); !r) {
    return core::wrap("create active state directory", r.error());
  }
  if (auto r = fsutil::MkdirAll(activeStateDir, 0700); !r) {
    return core::wrap("create active state directory", r.error());
  }

  // The installed system takes over the running node's identity, replacing files of these names
  // that the payload may have brought. A failure part way leaves the files already copied in
  // place.
  for (const char* name : {"node_id", "identity.key", "identity.crt"}) {
    auto content = core::readFile(stateDir + "/" + name);
    if (!content) return core::wrapf(content.error(), "read bootstrap {}", name);
    if (auto r = writeFileMode(activeStateDir + "/" + name, *content, 0600); !r) {
      return core::wrapf(r.error(), "write active {}", name);
    }
  }

  auto digest = extract::NormalizeSHA256(req.ImageSHA256);
  if (!digest) return digest.error();
  if (auto r = writeFileMode(activeStateDir + "/payload.sha256", *digest + "\n", 0600); !r) {
    return core::wrap("write payload digest", r.error());
  }

  // Without a host name in the request, the payload's own /etc/hostname stays as it is.
  if (!req.Hostname.empty()) {
    if (auto r = writeFileMode(targetRoot + "/etc/hostname", req.Hostname + "\n", 0644); !r) {
      return core::wrap("write hostname", r.error());
    }
  }

  // Checked again because this function takes ids from its caller: a space or newline inside one
  // would shift the fields or add a line to the table.
  if (!validIdentifier(ids.Root) || !validIdentifier(ids.EFI) || !validIdentifier(ids.Data)) {
    return core::Error("refusing to write fstab with invalid filesystem identifiers");
  }
  // The arguments follow the mount order root, EFI, data, not the member order of
  // FilesystemIdentifiers. The last column is the fsck pass: 1 checks the root first, 2 the others
  // after it.
  const std::string fstab = fmt::format(
      "UUID={} / ext4 rw,relatime 0 1\n"
      "UUID={} /boot/efi vfat rw,noatime,fmask=0022,dmask=0022 0 2\n"
      "UUID={} /mnt/storage ext4 rw,relatime 0 2\n",
      ids.Root, ids.EFI, ids.Data);
  if (auto r = writeFileMode(targetRoot + "/etc/fstab", fstab, 0644); !r) {
    return core::wrap("write fstab", r.error());
  }

  // grub-mkconfig reads etc/default/grub inside the target, so this file has to be written before
  // the boot loader stage.
  if (auto r = ensureNoSymlinks(targetRoot, "etc/default"); !r) return r.error();
  if (auto r = fsutil::MkdirAll(targetRoot + "/etc/default", 0755); !r) return r.error();
  static constexpr std::string_view grubDefaults =
      "GRUB_TIMEOUT=2\n"
      "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet rootfstype=ext4 modules=sd-mod,usb-storage,ext4,nvme\"\n";
  if (auto r = writeFileMode(targetRoot + "/etc/default/grub", grubDefaults, 0644); !r) {
    return core::wrap("write GRUB defaults", r.error());
  }

  // During an installation the data partition is already mounted at mnt/storage, so the directory
  // is created on that partition and not on the root filesystem.
  if (auto r = ensureNoSymlinks(targetRoot, "mnt/storage/shares"); !r) return r.error();
  if (auto r = fsutil::MkdirAll(targetRoot + "/mnt/storage/shares", 0777); !r) return r.error();
  return core::ok();
}

}  // namespace veskarine::provision
