// Small pieces of HTTP field syntax the parsers of this package share.
#pragma once

#include <string_view>

namespace veskarine::httpfiles {

// s without the optional white space (spaces and tabs) around it.
inline std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace veskarine::httpfiles
