// Mount points, as the kernel's mount table of this process lists them.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::discovery {

// Whether path (normalised lexically) is the mount point of some mount in
// /proc/self/mountinfo. Error: "read mount table: %w".
core::Result<bool> IsMountPoint(const std::string& path, const std::string& procRoot = "/proc");

// The same test against mount table text.
bool mountTableHasMountPoint(std::string_view mountinfo, std::string_view path);

// Undoes the kernel's octal escapes in mountinfo paths: "\040" blank,
// "\011" tab, "\012" line feed, "\134" backslash, in one left-to-right pass.
std::string decodeMountInfoPath(std::string_view s);

}  // namespace veskarine::discovery
