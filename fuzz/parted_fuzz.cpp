// Fuzzes the reader of parted's machine output ("parted -m ... unit B
// print") and of its byte fields.
#include <cstdint>
#include <string_view>

#include "internal/vesstate/partitions.hpp"

using namespace veskarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vesstate::ParsePartedMachine(text);
  (void)vesstate::parseByteField(text.substr(0, text.find('\n')));
  return 0;
}
