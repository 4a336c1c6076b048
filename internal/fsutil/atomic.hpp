// Whole-file replacement that survives crashes and power loss.
//
// The new content goes into a hidden temporary file beside the target,
// which is flushed to stable storage and then renamed over the target, so
// a reader (and the file system after a power loss) sees either the
// complete old file or the complete new one. Every durable record of the
// agent is written this way; one that must stay deleted is removed with
// RemoveDurably.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace veskarine::fsutil {

// Replaces the content of `path` with `data`; the finished file has exactly
// the permission bits `mode`, whatever an older file had. Missing parent
// directories are created with mode 0700. Errors keep the system error
// attached (core::errnoOf).
core::Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteAtomic leaves in `dir` when the
// process dies between creating one and renaming it: regular files named
// "." + base + ".tmp-" + decimal digits, for the given base name, or for
// any base when `base` is empty. Only for start-up, while nothing writes
// into `dir` (a running write's temporary file looks the same). Returns
// how many were removed; a directory that cannot be read removes none.
int RemoveTemporaries(const std::string& dir, std::string_view base = {});

// Removes the file at `path` and flushes its directory, so that the removal
// survives a power loss as WriteAtomic's content does. A file that is
// already gone counts as removed (the directory is still flushed). Errors:
// "remove <path>: <cause>", "sync <dir>: <cause>", errno attached.
core::Result<void> RemoveDurably(const std::string& path);

}  // namespace veskarine::fsutil
