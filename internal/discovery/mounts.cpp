/*
 * Tells whether a path is a mount point by reading the mount table under procRoot afresh on each
 * call and comparing the fifth field of its lines with the path.
 */
#include "internal/discovery/mounts.hpp"

#include "internal/core/fileio.hpp"
#include "internal/core/path.hpp"
#include "internal/core/text.hpp"

namespace veskarine::discovery {

std::string decodeMountInfoPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view esc = s.substr(i + 1, 3);
      char c = 0;
      if (esc == "040") c = ' ';
      else if (esc == "011") c = '\t';
      else if (esc == "012") c = '\n';
      else if (esc == "134") c = '\\';
      // Other sequences leave c at 0, and their backslash is copied unchanged.
      if (c != 0) {
        out.push_back(c);
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool mountTableHasMountPoint(std::string_view mountinfo, std::string_view path) {
  const std::string want = core::cleanPath(path);
  for (std::string_view line : core::split(mountinfo, "\n")) {
    auto f = core::fields(line);
    // Skips lines without a fifth field, such as the empty piece after a final line feed.
    if (f.size() <= 4) continue;
    // Decoding follows the split, so an escaped blank cannot break the path in two.
    if (core::cleanPath(decodeMountInfoPath(f[4])) == want) return true;
  }
  return false;
}

core::Result<bool> IsMountPoint(const std::string& path, const std::string& procRoot) {
  auto table = core::readFile(procRoot + "/self/mountinfo");
  if (!table) return core::wrap("read mount table", table.error());
  return mountTableHasMountPoint(*table, path);
}

}  // namespace veskarine::discovery
