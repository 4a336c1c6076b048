/*
 * Keeps the surviving elements of a path on a stack while walking its "/"-separated pieces, then
 * writes them back with single slashes; joining only glues two parts with a slash and leaves the
 * rest to that cleaning.
 */
#include "internal/core/path.hpp"

#include <vector>

#include "internal/core/text.hpp"

namespace veskarine::core {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already on the stack cannot be cancelled: "../../a" keeps both, while "a/../b" pops
      // "a" and gives "b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean += out[i];
  }
  return clean.empty() ? "." : clean;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s += b;
  return cleanPath(s);
}

}  // namespace veskarine::core
