// Lexical path checks that keep every archive name inside the root.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "internal/core/path.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/extract.hpp"

namespace veskarine::extract {

namespace {

// Empty parts are dropped, so "/a//b/" gives a and b. The views point into p, which must outlive
// them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view part : core::split(p, "/")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting "/a" at its slash would leave an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Drops the leading components both paths share, climbs once for each one left in base, then
// descends through the rest of path. Whole components are compared, so with base /srv/root the
// sibling /srv/rootkit gives "../rootkit", while /srv/root/a gives "a".
std::string relativePath(const std::string& base, const std::string& path) {
  const auto b = components(base), p = components(path);
  std::size_t common = 0;
  while (common < b.size() && common < p.size() && b[common] == p[common]) ++common;
  std::string rel;
  for (std::size_t i = common; i < b.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel.empty() ? "." : rel;
}

core::Result<void> ensureWithinRoot(const std::string& root, const std::string& path) {
  const std::string rel = relativePath(root, path);
  // Only ".." as a complete first component counts as leaving, so a file named "..data" is
  // accepted.
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return core::errorf("{} is outside {}", path, root);
  }
  return core::ok();
}

core::Result<std::string> safeJoin(const std::string& root, std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/') {
    return core::errorf("unsafe tar entry path {}", core::quote(name));
  }
  // Cleaning comes before the check, so steps inside the name cancel out: "a/../b" is accepted as
  // "b", but "a/../../b" becomes "../b" and is refused.
  const std::string clean = core::cleanPath(name);
  if (clean == ".." || clean.starts_with("../")) {
    return core::errorf("tar entry {} escapes destination", core::quote(name));
  }
  std::string joined = core::joinPath(root, clean);
  if (auto r = ensureWithinRoot(root, joined); !r) {
    return core::wrap(fmt::format("tar entry {} escapes destination", core::quote(name)), r.error());
  }
  return joined;
}

core::Result<void> safeLinkTarget(const std::string& root, const std::string& linkPath, std::string_view linkText) {
  if (linkText.empty() || linkText.find('\\') != std::string_view::npos) {
    return core::errorf("unsafe empty or platform-specific link target {}", core::quote(linkText));
  }
  std::string resolved;
  if (linkText.front() == '/') {
    resolved = core::joinPath(root, core::cleanPath(linkText).substr(1));
  } else {
    // A relative text counts from the directory holding the link, not from root: for a link at
    // root/a/l, "../b" means root/b and passes, while "../../b" is refused.
    resolved = core::joinPath(dirOf(linkPath), linkText);
  }
  if (auto r = ensureWithinRoot(root, core::cleanPath(resolved)); !r) {
    return core::wrap(fmt::format("link target {} escapes destination", core::quote(linkText)), r.error());
  }
  return core::ok();
}

core::Result<void> ensureNoSymlinkParents(const std::string& root, const std::string& dir) {
  if (auto r = ensureWithinRoot(root, dir); !r) return r;
  const std::string rel = relativePath(root, dir);
  // The walk starts below root, so root itself is not examined.
  if (rel == ".") return core::ok();
  std::string current = root;
  for (std::string_view part : components(rel)) {
    current = current == "/" ? "/" + std::string(part) : current + "/" + std::string(part);
    struct stat st {};
    // lstat describes the link itself; stat would follow it and report the directory behind it.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return core::ok();  // nothing below can exist either
      return core::pathError("lstat", current, errno);
    }
    if (S_ISLNK(st.st_mode)) return core::errorf("parent {} is a symlink", current);
    if (!S_ISDIR(st.st_mode)) return core::errorf("parent {} is not a directory", current);
  }
  return core::ok();
}

// Only ENOENT passes. Any other lstat failure, such as ENOTDIR when a parent is a file, is
// returned as an error.
core::Result<void> ensureNewTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::ok();
    return core::pathError("lstat", path, errno);
  }
  return core::errorf("duplicate archive target {}", path);
}

}  // namespace veskarine::extract
