#include "internal/audit/sanitize.hpp"

#include "internal/core/text.hpp"

namespace veskarine::audit {

namespace {

constexpr char32_t kEsc = 0x1b;

// Reads the code point at text[*i] and moves *i past it.
char32_t next(std::string_view text, std::size_t* i) {
  std::size_t size = 0;
  char32_t c = core::decodeRune(text.substr(*i), &size);
  *i += size;
  return c;
}

}  // namespace

std::string Sanitize(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next(text, &i);
    if (c == kEsc) {
      std::size_t j = i;
      if (j < text.size()) {
        char32_t bracket = next(text, &j);
        if (bracket == '[' || bracket == ']') {
          // Parameters and intermediates are below 64; the final
          // character ends the sequence. A sequence cut off by the end of
          // the text is dropped whole.
          while (j < text.size() && next(text, &j) < 64) {
          }
          i = j;
        }
      }
      continue;
    }
    if (c < 32 || c == 127) {
      out += ' ';
      continue;
    }
    core::appendRune(out, c);
  }
  return std::string(core::trimSpace(out));
}

}  // namespace veskarine::audit
