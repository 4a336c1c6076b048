// What a racing test must find unchanged in a directory it owns: every
// entry below it (and the directory itself) with its type and mode, owner
// and inode, so that an entry created, removed, replaced, chowned or
// chmodded shows as a difference. Links are listed, not followed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <tuple>

namespace veskarine::testutil {

using TreeSnapshot = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, ino_t>>;

inline TreeSnapshot snapshotTree(const std::string& dir) {
  TreeSnapshot out;
  auto add = [&out](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) out[path] = {st.st_mode, st.st_uid, st.st_gid, st.st_ino};
  };
  add(dir);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    add(it->path().string());
  }
  return out;
}

}  // namespace veskarine::testutil
