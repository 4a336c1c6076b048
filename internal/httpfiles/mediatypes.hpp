// The media type (Content-Type) a static file is served with, from its
// name's extension.
//
// A built-in table of the common web types, extended (never overridden) by
// the system's /etc/mime.types, so the types a web page depends on (HTML,
// CSS, JavaScript, SVG, WebAssembly) are the same on every node whatever
// that file says, and the rarer ones come from the system.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace veskarine::httpfiles {

class MediaTypes {
 public:
  // The built-in table extended by a file in the mime.types format: a type
  // and its extensions (without dots) on each line, "#" starting a comment.
  // A text/ type without parameters gets "; charset=utf-8". A missing or
  // unreadable file leaves the built-in table alone.
  explicit MediaTypes(const std::string& mimeTypesFile);
  // The built-in table extended by /etc/mime.types, read once.
  static const MediaTypes& System();

  // The type for a path's extension (from the last "." of its final
  // element, compared without regard to case), or "application/octet-stream".
  std::string Of(std::string_view path) const;

 private:
  std::map<std::string, std::string> types_;  // ".ext" (lower case) -> type
};

// MediaTypes::System().Of(path).
std::string MediaTypeOf(std::string_view path);

}  // namespace veskarine::httpfiles
