// Recursive removal of a directory tree that untrusted code could write.
#pragma once

#include <string>

#include "internal/core/error.hpp"

namespace veskarine::fsutil {

// Removes path and, when it is a directory, everything below it.
//
// The tree may belong to a sandboxed program that is hostile or still
// running, so the walk is descriptor-relative from the directory that holds
// path: it never follows a symbolic link (a link, also path itself, is
// removed as a link), and it never enters another mount — a file system or
// bind mount below path (or on path itself) is left alone and the removal
// fails on it with the error of removing a mount point. The first failure
// ends the removal; what was removed before it stays removed.
//
// A missing path is success. "/", "." and ".." are refused (EINVAL).
// Errors: "open <dir>: <cause>" for the directory holding path,
// "openat <path>: <cause>", "unlinkat <path>: <cause>",
// "readdirent <path>: <cause>", "fstatat <path>: <cause>", and
// "remove <path>: directory moved during removal"; errno attached.
core::Result<void> RemoveAllNoFollow(const std::string& path);

// The same for the entry name of the directory open as dirFd (one plain
// name: no "/", not "." or ".."), for a tree whose holding directory was
// itself reached beneath a root; path names the entry in messages. The
// walk stays on dirFd's mount.
core::Result<void> RemoveAllAt(int dirFd, const std::string& name, const std::string& path);

}  // namespace veskarine::fsutil
