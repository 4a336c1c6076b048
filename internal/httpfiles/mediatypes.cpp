/*
 * Maps a file name's extension to a Content-Type through one map that the constructor fills and
 * lookups only read. Keys are lower case and keep their leading dot, so loading and lookup must
 * build them the same way. The shared instance is built on first use, so later edits to the system
 * file go unseen until the process restarts.
 */
#include "internal/httpfiles/mediatypes.hpp"

#include <fstream>

#include "internal/core/text.hpp"

namespace veskarine::httpfiles {

MediaTypes::MediaTypes(const std::string& mimeTypesFile)
    : types_{
          {".avif", "image/avif"},
          {".css", "text/css; charset=utf-8"},
          {".gif", "image/gif"},
          {".htm", "text/html; charset=utf-8"},
          {".html", "text/html; charset=utf-8"},
          {".jpeg", "image/jpeg"},
          {".jpg", "image/jpeg"},
          {".js", "text/javascript; charset=utf-8"},
          {".json", "application/json"},
          {".mjs", "text/javascript; charset=utf-8"},
          {".pdf", "application/pdf"},
          {".png", "image/png"},
          {".svg", "image/svg+xml"},
          {".wasm", "application/wasm"},
          {".webp", "image/webp"},
          {".xml", "text/xml; charset=utf-8"},
      } {
  std::ifstream in(mimeTypesFile);
  std::string line;
  while (std::getline(in, line)) {
    auto f = core::fields(line);
    if (f.size() < 2 || f[0].starts_with("#")) continue;
    std::string type(f[0]);
    if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (f[i].starts_with("#")) break;
      // emplace leaves an existing key alone: built-in entries win over the file, and the first of
      // two lines naming the same extension wins.
      types_.emplace("." + core::toLower(f[i]), type);
    }
  }
}

const MediaTypes& MediaTypes::System() {
  static const MediaTypes types("/etc/mime.types");
  return types;
}

std::string MediaTypes::Of(std::string_view path) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the final element only, so a.d/readme has no extension, while x.tar.gz is looked
  // up as .gz.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types_.find(core::toLower(base.substr(dot)));
    if (it != types_.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string MediaTypeOf(std::string_view path) {
  return MediaTypes::System().Of(path);
}

}  // namespace veskarine::httpfiles
