// Safe extraction of verified tar archives.
//
// An archive is untrusted input: it is unpacked into one destination
// directory without ever writing outside it, without writing through a
// symbolic link, without overwriting anything, and within limits on the
// number of entries and the total size of regular-file content. Every
// name is resolved lexically against the root (safeJoin) and its existing
// parent chain is checked for symbolic links before anything is created;
// files, links and directories are then created relative to directory
// descriptors opened component by component with O_NOFOLLOW, so even a
// link that appeared unnoticed could not be followed. Times and absolute
// symbolic links are kept; owners and modes as the caller chooses
// (Ownership): an operating-system payload keeps the archive's, a package
// that untrusted code runs from becomes root's and writable by no one else.
//
// Before success is reported everything written is on stable storage:
// every regular file and every directory that got a new name or new
// metadata is flushed. The file flushes run on a FlushPool (flush.hpp) so
// they overlap instead of waiting for one another; the extraction waits
// for all of them, then flushes the directories the same way.
#pragma once

#include <string>

#include "internal/core/error.hpp"
#include "internal/extract/tar.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::extract {

// Who owns what an extraction writes, and which mode bits it keeps.
enum class Ownership {
  // As the archive says: owner and group (when the agent runs as root)
  // and the permission, set-user-id, set-group-id and sticky bits. For an
  // operating-system payload, whose files must be exactly as packed.
  Archive,
  // Root's (when the agent runs as root; otherwise the agent's user),
  // whatever ids the archive names, and writable by no one else: the
  // archive's permission bits without group and other write, set-user-id,
  // set-group-id and sticky bits. For a minion package: code of other
  // uids runs from it and the agent trusts what it holds, so nobody but
  // root may change it (the sticky bit only matters in a directory others
  // can write, which no longer exists here).
  Root,
};

// Unpacks every entry of `reader` into dest (a real directory); the first
// error ends the extraction and is returned. A partial tree stays behind
// on failure: removing it is the caller's business.
core::Result<void> ExtractTar(TarReader& reader, const std::string& dest, Limits limits,
                              Ownership ownership = Ownership::Archive);

// Unpacks the gzip-compressed tar at archivePath into dest.
core::Result<void> ExtractTarGzFile(const std::string& archivePath, const std::string& dest, Limits limits,
                                    Ownership ownership = Ownership::Archive);

// Downloads and verifies the archive into dest itself, unpacks it there,
// and removes the downloaded archive whether or not that succeeded.
core::Result<void> DownloadAndExtractTarGz(const std::string& url, std::string_view expectedSHA256,
                                           const std::string& dest, Limits limits);

// Package-internal helpers, declared for the tests. root is absolute and
// clean throughout.

// The entry name resolved below root; refuses names that are empty,
// absolute, contain a backslash, or lead outside.
core::Result<std::string> safeJoin(const std::string& root, std::string_view name);
// Whether a symbolic link at linkPath with this text stays inside root;
// absolute texts are judged as if root were the file system root.
core::Result<void> safeLinkTarget(const std::string& root, const std::string& linkPath, std::string_view linkText);
core::Result<void> ensureWithinRoot(const std::string& root, const std::string& path);
// No existing component between root and dir is a symbolic link or a
// non-directory.
core::Result<void> ensureNoSymlinkParents(const std::string& root, const std::string& dir);
// Nothing exists at path (not even a dangling symbolic link).
core::Result<void> ensureNewTarget(const std::string& path);
// path relative to base, both absolute and clean, as ".." steps and names.
std::string relativePath(const std::string& base, const std::string& path);

}  // namespace veskarine::extract
