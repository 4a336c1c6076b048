// Handing a tree that untrusted code wrote over to another owner.
//
// Kept data of an uninstalled minion and package trees are given to root
// while the code that wrote them may have left links, odd file kinds or
// deep nesting behind (and, for a tree not yet handed over, may still be
// changing it). The walk therefore never follows a path: every entry is
// opened beneath the descriptor of the directory that lists it, with
// openat2 refusing symbolic links and mount crossings, and the change is
// made on that descriptor. A symbolic link is changed as a link; a
// directory is changed before its entries are walked, so whoever could
// write in it loses that right before the walk goes on below it.
#pragma once

#include <sys/types.h>

#include "internal/core/error.hpp"

namespace veskarine::fsutil {

// Directories below the handed-over one that the walk enters, at most.
inline constexpr int kHandOverMaxDepth = 256;

// Gives the directory dirFd and everything below it to owner:group, and
// clears the mode bits in `clear` on everything but symbolic links (the
// kernel's own rule already drops set-user-id and set-group-id from a
// file whose owner changes). Another mount below is not entered, nothing
// deeper than kHandOverMaxDepth is walked. The walk goes on past a failure
// and returns the first one: "open <path>: <cause>", "chown <path>:
// <cause>", "chmod <path>: <cause>", "readdirent <path>: <cause>", errno
// attached (EXDEV for a mount, ELOOP for too deep); <path> is relative to
// dirFd ("." for itself).
core::Result<void> HandOverTree(int dirFd, uid_t owner, gid_t group, mode_t clear);

}  // namespace veskarine::fsutil
