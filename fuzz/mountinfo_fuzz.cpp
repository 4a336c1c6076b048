// Fuzzes the mount table reader: the first line of the input is the path
// asked about, the rest is mountinfo text. The path decoder must leave
// text without a backslash as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/discovery/mounts.hpp"

using namespace veskarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view path = text.substr(0, nl);
  const std::string_view table = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  (void)discovery::mountTableHasMountPoint(table, path);
  (void)discovery::mountTableHasMountPoint(text, "/");
  const std::string decoded = discovery::decodeMountInfoPath(text);
  if (text.find('\\') == std::string_view::npos && decoded != text) {
    std::fprintf(stderr, "path without escapes changed by decoding\n");
    std::abort();
  }
  return 0;
}
