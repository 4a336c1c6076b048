// Looking into a package without unpacking it.
//
// The archive is read with the node's own gzip and tar readers, so what is
// listed is what the node's extractor would see: one entry per file system
// object, PAX and GNU long names already applied, PAX global headers shown
// as entries of their own. The manifest is taken from the "manifest.json"
// entry at the archive's root and parsed, not validated (validation needs
// the unpacked tree).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/minion/manifest.hpp"

namespace veskarine::vespack {

struct InspectedEntry {
  char type = '0';  // the raw tar type flag
  std::int64_t mode = 0;
  std::int64_t size = 0;
  std::int64_t uid = 0, gid = 0;
  std::string name;
  std::string linkname;
};

struct Inspection {
  std::string digest;  // SHA-256 of the package file
  std::vector<InspectedEntry> entries;
  // The parsed manifest, or why there is none.
  core::Result<minion::Manifest> manifest = core::Error("no manifest.json at the root of the archive");
};

// Fails when the file cannot be read or is not a complete gzip-compressed
// tar archive; a missing or unparsable manifest is reported in the result.
core::Result<Inspection> Inspect(const std::string& packageFile);

// One listing line: type, mode, size, name (and " -> target" for links),
// e.g. "file    0755      1234 bin/app".
std::string formatEntry(const InspectedEntry& e);

}  // namespace veskarine::vespack
