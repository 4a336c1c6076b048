// Building a minion package from a directory.
//
// A package is the directory's whole tree as a gzip-compressed tar, with
// manifest.json at its root. Before anything is written the manifest is
// parsed and validated exactly as the node does it at installation, with
// the directory as the package root, so a package that builds is one the
// node's manifest check accepts. Entry names and symbolic links are held
// to the node's extraction rules too, and the archive to the node's size
// and entry limits, for the same reason.
//
// The archive is reproducible: the tree is walked in sorted order (each
// directory's names compared bytewise, a directory before its contents),
// and only what belongs to the content is recorded: entry type, name,
// permission bits (set-id and sticky bits are dropped: the node unpacks as
// root), size, link text. Regular files, directories and symbolic links
// are packaged; any other kind of file is refused. The archive is written
// beside the output under a temporary name and renamed into place when it
// is complete, so a failed build leaves no partial package behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "tools/vespack/lib/tar_writer.hpp"

namespace veskarine::vespack {

struct BuildResult {
  std::string digest;       // SHA-256 of the package file, 64 lower-case hex digits
  std::uint64_t bytes = 0;  // size of the package file
  std::size_t entries = 0;  // tar entries written (without PAX headers)
};

// Validates dir/manifest.json against the default policy, then writes the
// package of dir to output (replacing a file there). output may not lie
// inside dir.
core::Result<BuildResult> Build(const std::string& dir, const std::string& output);

// The package's entries in archive order, read from the tree at dir
// without following symbolic links. Fails on the first entry that cannot
// be packaged.
core::Result<std::vector<TarEntry>> collectTree(const std::string& dir);

}  // namespace veskarine::vespack
