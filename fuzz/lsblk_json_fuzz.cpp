// Fuzzes discovery's readers of lsblk's JSON output (the disk list and the
// partition list). Whatever they accept must also encode as JSON.
#include <cstdint>
#include <string_view>

#include "internal/core/json.hpp"
#include "internal/discovery/disks.hpp"

using namespace veskarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view root : {std::string_view{}, std::string_view{"/dev/sda"}, std::string_view{"sda"}}) {
    if (auto disks = discovery::ParseLsblkDisks(text, root); disks.ok()) {
      for (const auto& d : *disks) (void)core::json::encode(d.toJSON());
    }
  }
  if (auto parts = discovery::ParsePartitions(text); parts.ok()) {
    for (const auto& p : *parts) (void)core::json::encode(p.toJSON());
  }
  return 0;
}
