// Fuzzes the audit file reader. The records it finds must come back the
// same after being written out as JSON Lines and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/audit/file.hpp"

using namespace veskarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = audit::parseRecords(text);
  if (!records.ok()) return 0;
  auto content = audit::marshalJSONLines(*records);
  if (!content.ok()) return 0;
  auto again = audit::parseRecords(*content);
  if (!again.ok() || *again != *records) {
    std::fprintf(stderr, "records changed on rewriting:\n%s\n", content->c_str());
    std::abort();
  }
  return 0;
}
