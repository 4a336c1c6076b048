// Fuzzes the smb.conf share reader and the section editing. The first
// line of the input gives a share name (its letters, digits, "-" and "_",
// made valid), the rest is the file's text. Properties:
//  - the text with the share's section written in lists the share, with
//    the path of that section;
//  - writing the section in and taking it out again leaves exactly the
//    lines of the text that lay outside the share's (first) section, in
//    order; when the text had no such section, the appended section's
//    blank separating line may remain at the end, and a text that is
//    nothing but that section becomes empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/text.hpp"
#include "internal/legacynas/shares.hpp"

using namespace veskarine;

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string shareName(std::string_view line) {
  std::string name;
  for (char c : line) {
    if (isNameChar(c)) name.push_back(c);
  }
  if (name.empty() || name.front() == '-' || name.front() == '_') name.insert(0, "s");
  if (name.size() > 32) name.resize(32);
  if (!legacynas::ValidateShareName(name).ok()) name = "share";
  return name;
}

bool isHeader(std::string_view line) {
  line = core::trimSpace(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view result) {
  std::fprintf(stderr, "%s\n--- text\n%.*s\n--- result\n%.*s\n", what, static_cast<int>(text.size()), text.data(),
               static_cast<int>(result.size()), result.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string name = shareName(input.substr(0, nl));
  const std::string_view text = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  (void)legacynas::ParseSmbConfShares(text);

  legacynas::Share share;
  share.Name = name;
  share.ReadOnly = size % 2 == 1;
  const std::string block = legacynas::buildShareBlock("/srv/shares", share);
  const std::string upserted = legacynas::upsertShareBlock(text, name, block);

  bool listed = false;
  for (const auto& s : legacynas::ParseSmbConfShares(upserted)) {
    listed = listed || (s.Name == name && s.Path == "/srv/shares/" + name);
  }
  if (!listed) fail("share not listed after writing its section", text, upserted);

  // The lines outside the first section headed exactly "[name]".
  const std::string header = "[" + name + "]";
  const std::vector<std::string_view> lines = core::split(text, "\n");
  std::vector<std::string_view> outside;
  bool found = false;
  bool inSection = false;
  for (std::string_view line : lines) {
    if (isHeader(line)) inSection = !found && core::trimSpace(line) == header;
    if (inSection) found = true;
    if (!inSection) outside.push_back(line);
  }

  const std::string removed = legacynas::removeShareBlock(upserted, name);
  std::vector<std::string_view> result = core::split(removed, "\n");
  if (!found && result.size() == outside.size() + 1 && result.back().empty()) result.pop_back();
  // An empty text is one empty line to split: no lines and one empty line
  // are the same text.
  const std::vector<std::string_view> none{""};
  if (outside == none) outside.clear();
  if (result == none) result.clear();
  if (result != outside) fail("lines outside the share's section changed", text, removed);
  return 0;
}
