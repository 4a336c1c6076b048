/*
 * Checks how a disk provisioning request is validated, written to JSON and read back, and how
 * partition paths are built. Validation runs from a table: a row starts with a request that
 * passes, applies one edit, and expects either acceptance or an error text. Some rows break two
 * rules together, which also fixes the order in which the rules report. The remaining tests pin
 * the exact JSON text, the reading of incomplete or mistyped JSON, and the names of partitions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/provision/provision.hpp"

namespace veskarine::provision {
namespace {

// 64 lower-case hexadecimal digits, the exact length the validator asks for; the digest rows cut
// it or change its case.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// 10 * 1024^3 bytes, the smallest disk size that is accepted.
constexpr std::uint64_t kTenGiB = 10737418240ULL;

// One disk for each outcome of the disk rules. The stick is 64 times the minimum, so its refusal
// can only come from the boot flag, and sdb and sdc sit on either side of the size limit, one byte
// apart.
std::vector<discovery::Disk> nodeDisks() {
  return {
      {"/dev/sda", "USB stick", 64 * kTenGiB, true},  // the node booted from it
      {"/dev/sdb", "exact", kTenGiB, false},
      {"/dev/sdc", "short", kTenGiB - 1, false},
      {"/dev/nvme0n1", "SSD", 50 * kTenGiB, false},
  };
}

// Passes every rule against nodeDisks() in bootstrap mode, so a refused row owes its error to its
// own edit. The values are positional: disk, filesystem, URL, digest, hostname.
ProvisionRequest validRequest() {
  return {"/dev/nvme0n1", "ext4", "https://images.example/os.tar.gz", kDigest, "node-1"};
}

struct Case {
  const char* name;
  config::Mode mode = config::Mode::Bootstrap;
  // A plain function pointer, so only lambdas without captures can be used here.
  void (*edit)(ProvisionRequest&);
  std::string want;           // empty: accepted
  bool wantIsPrefix = false;  // the message continues with a cause of another package
};

// The rows follow the order of the checks: mode, disk given, filesystem, hostname, URL, digest,
// disk listed, boot medium, size. Moving a check in the validator changes which message a request
// with two faults gets, and the rows with two edits then fail.
TEST(ValidateProvisionRequest, RulesInOrderFirstBrokenWins) {
  const std::vector<Case> cases = {
      {"valid", config::Mode::Bootstrap, [](ProvisionRequest&) {}, ""},
      {"active mode whatever else", config::Mode::Active, [](ProvisionRequest& r) { r = ProvisionRequest{}; },
       "disk provisioning is only available in bootstrap mode"},
      {"vesstate-init mode", config::Mode::VesstateInit, [](ProvisionRequest&) {},
       "disk provisioning is only available in bootstrap mode"},
      {"no target disk", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // The filesystem is changed too, yet the missing disk must be the one reported.
         r.TargetDisk = "";
         r.Filesystem = "xfs";
       },
       "target_disk is required"},
      {"capital EXT4", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // The name is matched with its case, and the bad hostname set next to it must stay
         // unreported because the filesystem is checked first.
         r.Filesystem = "EXT4";
         r.Hostname = "-bad";
       },
       "unsupported filesystem \"EXT4\""},
      {"empty filesystem is ext4", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Filesystem = ""; }, ""},
      {"hostname 63 chars", config::Mode::Bootstrap,
       [](ProvisionRequest& r) { r.Hostname = "a" + std::string(61, '-') + "z"; }, ""},
      {"no hostname", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = ""; }, ""},
      {"single-char hostname", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = "x"; }, ""},
      {"hostname 64 chars", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = std::string(64, 'a'); },
       "invalid hostname \"" + std::string(64, 'a') + "\""},
      {"hostname leading hyphen", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // Both hostname and URL are bad; the hostname is reported.
         r.Hostname = "-node";
         r.ImageURL = "ftp://x/y";
       },
       "invalid hostname \"-node\""},
      {"hostname trailing hyphen", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = "node-"; },
       "invalid hostname \"node-\""},
      {"hostname with dot", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = "node.local"; },
       "invalid hostname \"node.local\""},
      {"hostname escaped in message", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.Hostname = "a\"b"; },
       "invalid hostname \"a\\\"b\""},
      {"ftp url", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // Both URL and digest are bad; the URL is reported.
         r.ImageURL = "ftp://images.example/os.tar.gz";
         r.ImageSHA256 = "short";
       },
       "image_url must be an absolute http(s) URL"},
      {"relative url", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.ImageURL = "/images/os.tar.gz"; },
       "image_url must be an absolute http(s) URL"},
      {"url without host", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.ImageURL = "http:///os.tar.gz"; },
       "image_url must be an absolute http(s) URL"},
      {"empty url", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.ImageURL = ""; },
       "image_url must be an absolute http(s) URL"},
      {"upper-case HTTPS", config::Mode::Bootstrap,
       [](ProvisionRequest& r) { r.ImageURL = "HTTPS://images.example/os.tar.gz"; }, ""},
      {"plain http with port", config::Mode::Bootstrap,
       [](ProvisionRequest& r) { r.ImageURL = "http://10.0.0.5:8080/os.tgz"; }, ""},
      {"digest of 63 digits", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // Dropping one digit leaves 63. The disk is also unlisted, which shows that the digest is
         // checked before the disk is looked up.
         r.ImageSHA256 = kDigest.substr(1);
         r.TargetDisk = "/dev/sdz";
       },
       "sha256 must contain exactly 64 hexadecimal characters"},
      {"digest not hex", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.ImageSHA256 = std::string(64, 'g'); },
       "sha256 is not valid hexadecimal: ", true},
      {"digest upper case with blanks", config::Mode::Bootstrap,
       [](ProvisionRequest& r) {
         // Surrounding blanks and a newline must be ignored before the 64 characters are counted,
         // and upper-case digits are accepted.
         r.ImageSHA256 = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\n";
       },
       ""},
      {"unlisted disk", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/sdz"; },
       "target_disk \"/dev/sdz\" is not a recognized disk on this node"},
      {"partition is not a disk", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/nvme0n1p1"; },
       "target_disk \"/dev/nvme0n1p1\" is not a recognized disk on this node"},
      {"boot medium large enough", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/sda"; },
       "target_disk \"/dev/sda\" is the boot medium and cannot be provisioned"},
      {"exactly 10 GiB", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/sdb"; }, ""},
      {"one byte short", config::Mode::Bootstrap, [](ProvisionRequest& r) { r.TargetDisk = "/dev/sdc"; },
       "target_disk \"/dev/sdc\" is too small: need at least 10 GiB"},
  };
  const auto disks = nodeDisks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, so that edits do not add up.
    ProvisionRequest req = validRequest();
    c.edit(req);
    auto r = ValidateProvisionRequest(c.mode, disks, req);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when an error
      // exists to be read.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else if (c.wantIsPrefix) {
      // ASSERT leaves the test here, so error() is not read from an accepted request.
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// An empty list gets the same message as an unlisted disk; it does not mean that any disk will do.
TEST(ValidateProvisionRequest, NoDisksListedRefusesTheTarget) {
  auto r = ValidateProvisionRequest(config::Mode::Bootstrap, {}, validRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "target_disk \"/dev/nvme0n1\" is not a recognized disk on this node");
}

// Comparing the encoded text pins key names and key order, which a comparison of parsed values
// would miss. The round trip then shows that no field is lost.
TEST(ProvisionRequest, JSONKeysInOrderAndRoundTrip) {
  const ProvisionRequest req = validRequest();
  EXPECT_EQ(core::json::encode(req.toJSON()),
            "{\"target_disk\":\"/dev/nvme0n1\",\"filesystem\":\"ext4\",\"image_url\":"
            "\"https://images.example/os.tar.gz\",\"image_sha256\":\"" +
                kDigest + "\",\"hostname\":\"node-1\"}");
  auto back = ProvisionRequest::fromJSON(req.toJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, req);
}

// Reading is lenient about absent, null and unknown keys but strict about types: a number where a
// string belongs is an error that names the key.
TEST(ProvisionRequest, FromJSONMissingKeysAndWrongTypes) {
  auto partial = core::json::parse(R"({"target_disk":"/dev/sdb","hostname":null,"extra":1})");
  ASSERT_TRUE(partial.ok());
  auto r = ProvisionRequest::fromJSON(*partial);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Reading does not fill in defaults: the filesystem stays empty here, and the validator is what
  // accepts an empty one. The extra parentheses keep the commas in the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(*r, (ProvisionRequest{"/dev/sdb", "", "", "", ""}));

  auto wrong = core::json::parse(R"({"target_disk":5})");
  ASSERT_TRUE(wrong.ok());
  auto w = ProvisionRequest::fromJSON(*wrong);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "json: cannot unmarshal number into field \"target_disk\" of type string");

  // Valid JSON that is not an object is refused; the wording is left open.
  auto notObject = core::json::parse("[1]");
  ASSERT_TRUE(notObject.ok());
  EXPECT_FALSE(ProvisionRequest::fromJSON(*notObject).ok());
}

// In these rows a disk name that ends in a digit takes a "p" before the partition number. Without
// it, partition 1 of nvme0n1 would read nvme0n11; with it, the path is nvme0n1p1. A name ending in
// a letter takes the number directly, as in sda1.
TEST(PartitionNaming, SuffixAndPath) {
  struct Naming {
    std::string disk;
    std::string suffix;
    std::string first;
    std::string third;
  };
  const std::vector<Naming> table = {
      {"/dev/sda", "", "/dev/sda1", "/dev/sda3"},
      {"/dev/sdb", "", "/dev/sdb1", "/dev/sdb3"},
      {"/dev/vda", "", "/dev/vda1", "/dev/vda3"},
      {"/dev/nvme0n1", "p", "/dev/nvme0n1p1", "/dev/nvme0n1p3"},
      {"/dev/mmcblk0", "p", "/dev/mmcblk0p1", "/dev/mmcblk0p3"},
      {"/dev/loop7", "p", "/dev/loop7p1", "/dev/loop7p3"},
      {"sda", "", "sda1", "sda3"},
      {"nvme0n1", "p", "nvme0n1p1", "nvme0n1p3"},
      // Only the last element counts.
      {"/dev/nvme/sdx", "", "/dev/nvme/sdx1", "/dev/nvme/sdx3"},
  };
  for (const auto& n : table) {
    SCOPED_TRACE(n.disk);
    EXPECT_EQ(partitionSuffix(n.disk), n.suffix);
    EXPECT_EQ(partitionPath(n.disk, 1), n.first);
    EXPECT_EQ(partitionPath(n.disk, 3), n.third);
  }
}

}  // namespace
}  // namespace veskarine::provision
