#include "internal/discovery/mounts.hpp"

#include <gtest/gtest.h>

namespace veskarine::discovery {
namespace {

// Lines as the kernel writes them, including an escaped blank.
constexpr std::string_view kMountInfo =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "35 22 7:0 / /var/lib/kelvarion-veskarine rw,relatime - ext4 /dev/loop0 rw\n"
    "36 22 0:40 / /mnt/my\\040disk rw - vfat /dev/sdb1 rw\n"
    "37 22 0:41 / /mnt/back\\134slash rw - tmpfs tmpfs rw\n"
    "short line\n";

TEST(IsMountPoint, MatchesNormalisedPaths) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c :
       {Case{"/", true}, Case{"/var/lib/kelvarion-veskarine", true}, Case{"/var/lib/kelvarion-veskarine/", true},
        Case{"/var//lib/./x/../kelvarion-veskarine", true}, Case{"/var/lib", false},
        Case{"/var/lib/kelvarion-veskarine/agent", false}, Case{"/mnt/my disk", true}, Case{"/mnt/my\\040disk", false},
        Case{"/mnt/back\\slash", true}, Case{"line", false}}) {
    EXPECT_EQ(mountTableHasMountPoint(kMountInfo, c.path), c.want) << c.path;
  }
}

TEST(IsMountPoint, DecodesEscapesInOnePass) {
  EXPECT_EQ(decodeMountInfoPath("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  // A decoded backslash never starts another escape.
  EXPECT_EQ(decodeMountInfoPath("\\134040"), "\\040");
  // An escape needs three octal digits; with only two left before the end, the text stays as it
  // is.
  EXPECT_EQ(decodeMountInfoPath("end\\04"), "end\\04");
}

TEST(IsMountPoint, ReadsThisProcessTable) {
  auto root = IsMountPoint("/");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(*root);
  // The second argument replaces /proc as the root, and an unreadable table must give an error
  // rather than false.
  auto missing = IsMountPoint("/", "/nonexistent-proc");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "read mount table: open /nonexistent-proc/self/mountinfo: no such file or directory");
}

}  // namespace
}  // namespace veskarine::discovery
