// Directory creation shared by everything that keeps files.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/core/error.hpp"

namespace veskarine::fsutil {

// mkdir -p: path and its missing parents are created with mode (the
// process umask applies); directories that exist are left as they are.
// Error: "mkdir <dir>: <cause>" for the directory that failed, errno
// attached; a path that exists but is not a directory fails with ENOTDIR.
core::Result<void> MkdirAll(const std::string& path, mode_t mode);

}  // namespace veskarine::fsutil
