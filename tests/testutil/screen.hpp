// A captured terminal screen cut into its lines, each with its line feed
// (a last line without one is kept as it is), for tests that check every
// line of a dashboard or boot screen.
#pragma once

#include <string>
#include <vector>

namespace veskarine::testutil {

inline std::vector<std::string> screenLines(const std::string& screen) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < screen.size()) {
    std::size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size() - 1;
    out.push_back(screen.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

}  // namespace veskarine::testutil
