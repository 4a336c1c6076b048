// Opening files inside trees that others can write.
//
// Package, runtime, data, panel and volume directories can be changed by a
// minion while the agent works in them as root. Checking a path and then
// using it leaves a gap in which a component can be swapped for a link, so
// the agent never does that: it holds a descriptor of the tree's root,
// resolves the rest with openat2 beneath it, and then acts on the descriptor
// it got (fstat, fchown, fchmod, openat, unlinkat).
//
// Links::Beneath lets symbolic links inside the tree work as long as they
// never lead out of it (absolute links and ".." that would leave the root
// fail with EXDEV); Links::None refuses every symbolic link (ELOOP) and
// every ".." out of the root. Both refuse crossing into another mount
// below the root only when asked (NoMounts), since volumes are mounts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/fd.hpp"

namespace veskarine::fsutil {

enum class Links {
  Beneath,  // links are followed while they stay inside the root
  None,     // no symbolic link anywhere on the way
};

struct BeneathOptions {
  Links links = Links::None;
  bool noMounts = false;  // refuse crossing a mount point below the root
};

// Opens a directory the agent itself names (a fixed or configured path, not
// one a minion can change) as the root of later lookups: O_DIRECTORY |
// O_CLOEXEC, and O_NOFOLLOW on its last component.
// Error: "open <path>: <cause>", errno attached.
core::Result<core::Fd> OpenRoot(const std::string& path);

// openat2(root, rel, flags | O_CLOEXEC, mode) resolved beneath root. rel
// is relative ("" or "." names root itself); a leading "/" is refused.
// Error: "open <rel>: <cause>", errno attached (EXDEV: the path leaves
// the root; ELOOP: a link where none is allowed).
core::Result<core::Fd> OpenBeneath(int root, std::string_view rel, int flags, BeneathOptions opts = {},
                                   mode_t mode = 0);

// The directory rel beneath root, O_DIRECTORY.
core::Result<core::Fd> OpenDirBeneath(int root, std::string_view rel, BeneathOptions opts = {});

// mkdir -p beneath root: each missing component of rel is made with mode
// (umask applies) and every component is entered without following a link
// (Links::None whatever the tree holds). Returns the last directory, open.
// Error: "mkdir <rel>: <cause>" or "open <rel>: <cause>", errno attached.
core::Result<core::Fd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode, bool noMounts = false);

}  // namespace veskarine::fsutil
