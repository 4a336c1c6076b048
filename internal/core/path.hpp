// Lexical path handling, as the shell's users expect it.
#pragma once

#include <string>
#include <string_view>

namespace veskarine::core {

// The shortest equivalent path by pure lexical processing: duplicate and
// trailing separators removed, "." elements removed, ".." elements
// removed together with the element before them (and dropped at the root).
// "" becomes ".".
std::string cleanPath(std::string_view p);
// a and b joined with one separator, then cleaned; empty parts are ignored.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace veskarine::core
