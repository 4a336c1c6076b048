// Disks and partitions from lsblk's JSON, and the root disk from findmnt.
//
// lsblk is asked for a fixed set of columns per question and only those
// keys are read from each entry; every value goes through
// flexibleJSONScalar first, so the typed output of newer lsblk versions
// (numbers, booleans, null) and the all-strings output of older ones end up
// as the same text before anything is interpreted.
#include "internal/discovery/disks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "internal/core/text.hpp"

namespace veskarine::discovery {

namespace {

// One lsblk entry: the keys read, as text ("" when absent or null).
struct lsblkDevice {
  std::string Name, PKName, Label, PartLabel, Model, FSType, Mountpoint, Size, Type, RM, Tran;
};

using lsblkField = std::pair<std::string_view, std::string lsblkDevice::*>;

constexpr std::array<lsblkField, 11> kDiskFields{{
    {"name", &lsblkDevice::Name},
    {"pkname", &lsblkDevice::PKName},
    {"label", &lsblkDevice::Label},
    {"partlabel", &lsblkDevice::PartLabel},
    {"model", &lsblkDevice::Model},
    {"fstype", &lsblkDevice::FSType},
    {"mountpoint", &lsblkDevice::Mountpoint},
    {"size", &lsblkDevice::Size},
    {"type", &lsblkDevice::Type},
    {"rm", &lsblkDevice::RM},
    {"tran", &lsblkDevice::Tran},
}};

constexpr std::array<lsblkField, 7> kPartitionFields{{
    {"name", &lsblkDevice::Name},
    {"pkname", &lsblkDevice::PKName},
    {"label", &lsblkDevice::Label},
    {"fstype", &lsblkDevice::FSType},
    {"mountpoint", &lsblkDevice::Mountpoint},
    {"size", &lsblkDevice::Size},
    {"type", &lsblkDevice::Type},
}};

constexpr std::array<lsblkField, 4> kBootDiskFields{{
    {"name", &lsblkDevice::Name},
    {"pkname", &lsblkDevice::PKName},
    {"label", &lsblkDevice::Label},
    {"type", &lsblkDevice::Type},
}};

constexpr std::array<std::string_view, 10> kBrowsableFilesystems{"ext2",  "ext3", "ext4",  "vfat", "fat",
                                                                 "exfat", "ntfs", "ntfs3", "xfs",  "btrfs"};

constexpr std::array<std::string_view, 3> kProtectedLabels{"VESBOOT", "VESSTATE", "VESSTATE-PENDING"};

// The top-level entries of {"blockdevices": [...]}; nested "children" are
// not looked at. A missing or null list is no devices.
core::Result<std::vector<lsblkDevice>> decodeLsblk(std::string_view text, std::span<const lsblkField> fields) {
  auto doc = core::json::parse(text);
  if (!doc) return doc.error();
  auto top = core::json::asObject(*doc, "lsblk output");
  if (!top) return top.error();
  std::vector<lsblkDevice> devices;
  const core::json::Value* list = (*top)->if_contains("blockdevices");
  if (list == nullptr || list->is_null()) return devices;
  const core::json::Array* entries = list->if_array();
  if (entries == nullptr) {
    return core::errorf("json: cannot unmarshal {} into field \"blockdevices\" of type list",
                        core::json::kindName(*list));
  }
  devices.reserve(entries->size());
  for (const core::json::Value& entry : *entries) {
    auto obj = core::json::asObject(entry, "lsblk device");
    if (!obj) return obj.error();
    lsblkDevice& d = devices.emplace_back();
    for (const auto& [key, member] : fields) {
      const core::json::Value* v = (*obj)->if_contains(key);
      if (v == nullptr) continue;
      auto scalar = flexibleJSONScalar(*v);
      if (!scalar) return scalar.error();
      d.*member = std::move(*scalar);
    }
  }
  return devices;
}

// An unreadable size is reported as 0 rather than failing the listing.
std::uint64_t parseSize(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// lsblk draws the dependency tree in front of names ("└─sda", or "`-sda"
// in a non-UTF-8 locale). Box-drawing characters are U+2500..U+257F, which
// UTF-8 writes as E2 94 80..E2 95 BF.
std::string_view stripTreePrefix(std::string_view name) {
  for (;;) {
    if (!name.empty() && (name[0] == '`' || name[0] == '|' || name[0] == '-')) {
      name.remove_prefix(1);
    } else if (name.size() >= 3 && static_cast<unsigned char>(name[0]) == 0xE2 &&
               (static_cast<unsigned char>(name[1]) == 0x94 || static_cast<unsigned char>(name[1]) == 0x95)) {
      name.remove_prefix(3);
    } else {
      return name;
    }
  }
}

}  // namespace

core::json::Value Disk::toJSON() const {
  core::json::Object o;
  o["device"] = Device;
  o["model"] = Model;
  o["size_bytes"] = SizeBytes;
  o["is_boot_medium"] = IsBootMedium;
  return o;
}

core::json::Value Partition::toJSON() const {
  core::json::Object o;
  o["device"] = Device;
  o["parent"] = Parent;
  o["label"] = Label;
  o["filesystem"] = Filesystem;
  core::json::putOmitEmpty(o, "mountpoint", Mountpoint);
  o["size_bytes"] = SizeBytes;
  o["browsable"] = Browsable;
  o["protected"] = Protected;
  return o;
}

core::Result<std::string> flexibleJSONScalar(const core::json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return std::string();
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::bool_: return std::string(v.get_bool() ? "1" : "0");
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::int64:
      if (v.get_int64() >= 0) return std::to_string(v.get_int64());
      break;
    default: break;
  }
  return core::errorf("unsupported lsblk JSON scalar {}", core::quote(core::json::encode(v)));
}

core::Result<std::vector<Disk>> ParseLsblkDisks(std::string_view lsblkJSON, std::string_view rootDisk) {
  auto devices = decodeLsblk(lsblkJSON, kDiskFields);
  if (!devices) return core::wrap("parse lsblk output", devices.error());
  std::vector<Disk> disks;
  for (const lsblkDevice& d : *devices) {
    if (d.Type != "disk") continue;
    disks.push_back(Disk{
        .Device = "/dev/" + d.Name,
        .Model = std::string(core::trimSpace(d.Model)),
        .SizeBytes = parseSize(d.Size),
        .IsBootMedium = d.RM == "1" || core::toLower(d.Tran) == "usb" || (!rootDisk.empty() && d.Name == rootDisk),
    });
  }
  return disks;
}

core::Result<std::vector<Disk>> ListDisks(cmdrunner::Runner& runner) {
  auto out = runner.Output("lsblk", {"-b", "-J", "-o", "NAME,MODEL,SIZE,TYPE,RM,TRAN"});
  if (!out) return core::wrap("lsblk", out.error());
  return ParseLsblkDisks(*out, RootDiskDevice(runner));
}

std::string RootDiskDevice(cmdrunner::Runner& runner) {
  auto out = runner.Output("findmnt", {"-n", "-o", "SOURCE", "/"});
  if (!out) return "";
  std::string source(core::trimSpace(*out));
  if (!source.starts_with("/dev/")) return "";
  // A root that is a subdirectory of its filesystem (a btrfs subvolume, a
  // bind mount) is shown as "/dev/sda2[/@]": the device is the part before
  // the bracket.
  if (source.ends_with(']')) {
    if (auto open = source.find('['); open != std::string::npos) source.resize(open);
  }
  if (auto tree = runner.Output("lsblk", {"-s", "-n", "-o", "NAME,TYPE", source})) {
    for (std::string_view line : core::split(*tree, "\n")) {
      auto f = core::fields(line);
      if (f.size() != 2 || f[1] != "disk") continue;
      std::string_view name = stripTreePrefix(f[0]);
      if (!name.empty()) return std::string(name);
    }
  }
  return source.substr(5);
}

core::Result<std::string> BootDiskDevice(cmdrunner::Runner& runner) {
  auto out = runner.Output("lsblk", {"-b", "-J", "-l", "-o", "NAME,PKNAME,LABEL,TYPE"});
  if (!out) return core::wrap("lsblk", out.error());
  auto devices = decodeLsblk(*out, kBootDiskFields);
  if (!devices) return core::wrap("parse lsblk output", devices.error());
  for (const lsblkDevice& d : *devices) {
    if (d.Type == "part" && IsProtectedLabel(d.Label) && !d.PKName.empty()) return d.PKName;
  }
  return core::Error("no VESBOOT/VESSTATE partition found");
}

bool IsProtectedLabel(std::string_view label) {
  return std::ranges::find(kProtectedLabels, core::toUpper(core::trimSpace(label))) != kProtectedLabels.end();
}

core::Result<std::vector<Partition>> ParsePartitions(std::string_view lsblkJSON) {
  auto devices = decodeLsblk(lsblkJSON, kPartitionFields);
  if (!devices) return core::wrap("parse partitions", devices.error());
  std::vector<Partition> parts;
  for (const lsblkDevice& d : *devices) {
    if (d.Type != "part") continue;
    Partition p{
        .Device = d.Name,
        .Parent = d.PKName,
        .Label = d.Label,
        .Filesystem = core::toLower(d.FSType),
        .Mountpoint = d.Mountpoint,
        .SizeBytes = parseSize(d.Size),
        .Protected = IsProtectedLabel(d.Label),
    };
    p.Browsable = std::ranges::find(kBrowsableFilesystems, p.Filesystem) != kBrowsableFilesystems.end() && !p.Protected;
    parts.push_back(std::move(p));
  }
  return parts;
}

core::Result<std::vector<Partition>> ListPartitions(cmdrunner::Runner& runner) {
  auto out = runner.Output("lsblk", {"-b", "-J", "-l", "-p", "-o", "NAME,PKNAME,LABEL,FSTYPE,MOUNTPOINT,SIZE,TYPE"});
  if (!out) return core::wrap("lsblk partitions", out.error());
  return ParsePartitions(*out);
}

}  // namespace veskarine::discovery
