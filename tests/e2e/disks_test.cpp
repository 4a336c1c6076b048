// The signed disk listing of the built agent against what lsblk and
// findmnt say about this machine.
#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

constexpr const char* kCode = "135790";

struct ExpectedDisk {
  std::string device, model;
  std::uint64_t size = 0;
  bool removable = false, usb = false;
  std::string name;
};

// Flattens a JSON scalar so that one comparison covers the forms lsblk may print: a removable flag
// given as true, 1 or "1" comes out as "1". Null, which lsblk prints for a missing model or
// transport, becomes "".
std::string text(const core::json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "1" : "0";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return "";
}

// The whole disks lsblk lists, in its order.
std::vector<ExpectedDisk> lsblkDisks() {
  // With -b the sizes are plain byte counts, which is what size_bytes is compared with.
  auto out = runCommand({"lsblk", "-b", "-J", "-o", "NAME,MODEL,SIZE,TYPE,RM,TRAN"});
  EXPECT_EQ(out.status, 0) << out.output;
  auto doc = core::json::parse(out.output);
  EXPECT_TRUE(doc.ok()) << out.output;
  std::vector<ExpectedDisk> disks;
  if (!doc.ok()) return disks;
  for (const auto& e : doc->at("blockdevices").as_array()) {
    const auto& o = e.as_object();
    // In the JSON tree partitions sit below their disk, so this loop does not meet them; the check
    // drops other top-level entries such as loop devices and optical drives.
    if (text(o.at("type")) != "disk") continue;
    ExpectedDisk d;
    d.name = text(o.at("name"));
    d.device = "/dev/" + d.name;
    d.model = std::string(core::trimSpace(text(o.at("model"))));
    // The leading zero keeps stoull from throwing on an empty size, which then reads as 0. Parsing
    // is decimal, so "0512" is still 512.
    d.size = std::stoull("0" + text(o.at("size")));
    d.removable = text(o.at("rm")) == "1";
    d.usb = core::toLower(text(o.at("tran"))) == "usb";
    disks.push_back(d);
  }
  return disks;
}

// The disk under "/", found through lsblk's inverse list (no tree drawing),
// or "" when "/" is not on a block device.
std::string rootDisk() {
  auto src = runCommand({"findmnt", "-n", "-o", "SOURCE", "/"});
  std::string source(core::trimSpace(src.output));
  // For a btrfs subvolume or a bind mount findmnt adds the path in brackets: "/dev/sda2[/@]" is
  // cut to "/dev/sda2".
  if (auto bracket = source.find('['); bracket != std::string::npos) source.resize(bracket);
  if (src.status != 0 || !source.starts_with("/dev/")) return "";
  auto deps = runCommand({"lsblk", "-s", "-l", "-n", "-o", "NAME,TYPE", source});
  // For a root on sda2 the lines are "sda2 part" and "sda disk", giving "sda". If several disks
  // lie under "/", the first one listed is returned.
  for (std::string_view line : core::split(deps.output, "\n")) {
    auto f = core::fields(line);
    if (f.size() == 2 && f[1] == "disk") return std::string(f[0]);
  }
  return "";
}

TEST(Disks, SignedListingMatchesLsblk) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({}, {std::string("VESKARINE_TEST_PAIRING_CODE=") + kCode})) << agent.stderrText();
  Conn c(agent.port);
  std::string init = c.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(init.starts_with("HTTP/1.1 200")) << init;
  auto paired = agent.vesctl({"pair", "--id", "e2e-disks", "--label", "Disks"}, std::string(kCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;

  std::string unsignedRes = c.request("GET /api/v2/system/disks HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(unsignedRes.starts_with("HTTP/1.1 401")) << unsignedRes;
  EXPECT_TRUE(unsignedRes.ends_with("\r\n\r\nauthentication required\n")) << unsignedRes;

  auto res = agent.vesctl({"call", "GET", "/api/v2/system/disks"});
  ASSERT_EQ(res.status, 0) << res.output;
  const std::vector<ExpectedDisk> want = lsblkDisks();
  const std::string root = rootDisk();
  auto doc = core::json::parse(res.output);
  ASSERT_TRUE(doc.ok()) << res.output;
  const auto& o = doc->as_object();
  ASSERT_EQ(o.size(), 1u) << res.output;
  const auto& got = o.at("disks").as_array();
  ASSERT_EQ(got.size(), want.size()) << res.output;
  bool rootListed = false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& d = got[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : d) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "model", "size_bytes", "is_boot_medium"}));
    EXPECT_EQ(d.at("device").as_string(), want[i].device);
    EXPECT_EQ(d.at("model").as_string(), want[i].model) << want[i].device;
    EXPECT_EQ(d.at("size_bytes").to_number<std::uint64_t>(), want[i].size) << want[i].device;
    const bool isRoot = !root.empty() && want[i].name == root;
    rootListed = rootListed || isRoot;
    EXPECT_EQ(d.at("is_boot_medium").as_bool(), want[i].removable || want[i].usb || isRoot) << want[i].device;
  }
  if (!root.empty()) {
    EXPECT_TRUE(rootListed) << "root disk " << root << " in " << res.output;
  }

  // vesctl disks: the disks route's body unchanged with -o json; for
  // people a row for each disk the route lists, with the partitions the
  // partitions route gives it indented under it.
  auto asJSON = agent.vesctl({"-o", "json", "disks"});
  EXPECT_EQ(asJSON.status, 0);
  EXPECT_EQ(asJSON.output, res.output);
  auto parts = agent.vesctl({"call", "GET", "/api/v2/system/partitions"});
  ASSERT_EQ(parts.status, 0) << parts.output;
  auto partsDoc = core::json::parse(parts.output);
  ASSERT_TRUE(partsDoc.ok()) << parts.output;
  const auto cell = [](const core::json::Object& fields, std::string_view key) {
    const core::json::Value* v = fields.if_contains(key);
    return v == nullptr || v->as_string().empty() ? std::string("-") : std::string(v->as_string());
  };
  const auto sizeCell = [](const core::json::Object& fields) {
    const auto size = fields.at("size_bytes").to_number<std::uint64_t>();
    return size == 0 ? std::string("-") : core::formatBytes(size);
  };
  std::vector<std::vector<std::string>> rows;  // the expected cells of each line
  for (const auto& disk : got) {
    const auto& d = disk.as_object();
    rows.push_back({cell(d, "device"), sizeCell(d), d.at("is_boot_medium").as_bool() ? "yes" : "no"});
    if (const std::string model(d.at("model").as_string()); !model.empty()) rows.back().push_back(model);
    for (const auto& part : partsDoc->at("partitions").as_array()) {
      const auto& p = part.as_object();
      if (p.at("parent").as_string() != d.at("device").as_string()) continue;
      rows.push_back(
          {"  " + cell(p, "device"), sizeCell(p), cell(p, "filesystem"), cell(p, "label"), cell(p, "mountpoint")});
    }
  }
  auto table = agent.vesctl({"disks"});
  EXPECT_EQ(table.status, 0) << table.output;
  if (rows.empty()) {
    EXPECT_EQ(table.output, "vesctl: the node sees no disks\n");
  } else {
    const auto lines = core::split(core::trimSpace(table.output), "\n");
    ASSERT_EQ(lines.size(), rows.size() + 1) << table.output;
    EXPECT_EQ(core::fields(lines[0]),
              (std::vector<std::string_view>{"DEVICE", "SIZE", "BOOT", "FILESYSTEM", "LABEL", "MOUNTED", "AT"}));
    // A disk's model stands where its partitions' filesystems do.
    const std::size_t modelAt = lines[0].find("FILESYSTEM");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each expected cell in its order, two blanks or more apart.
      std::string_view line = lines[i + 1];
      EXPECT_TRUE(line.starts_with(rows[i][0] + " ")) << line;
      std::size_t at = rows[i][0].size();
      for (std::size_t k = 1; k < rows[i].size(); ++k) {
        at = line.find("  " + rows[i][k], at);
        ASSERT_NE(at, std::string_view::npos) << rows[i][k] << " in " << line;
        at += 2 + rows[i][k].size();
      }
      if (!rows[i][0].starts_with(" ") && rows[i].size() == 4) {
        EXPECT_EQ(line.size() - rows[i].back().size(), modelAt) << line;
      }
      EXPECT_EQ(at, line.size()) << line;
    }
  }

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

}  // namespace
}  // namespace veskarine::e2e
