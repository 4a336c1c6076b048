/*
 * Turns DER into PEM text and back. Encoding puts the base64 body between a BEGIN and an END line.
 * Decoding cuts the text into trimmed lines, looks for a BEGIN line whose END line follows, and
 * decodes what lies between. A block is returned whatever its label, so callers compare the label
 * themselves.
 */
#include "internal/identity/pem.hpp"

#include <vector>

#include "internal/core/text.hpp"

namespace veskarine::identity {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The views point into text and must not outlive it. A final newline adds no empty line: "a\n"
// gives just "a".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string pemEncode(std::string_view label, std::string_view der) {
  constexpr std::size_t kLineWidth = 64;
  const std::string body = core::base64Encode(der);
  std::string out;
  // 20 per label covers the fixed parts of both marker lines (17 and 15 characters with their
  // newlines) and the newline of a short last body line.
  out.reserve(body.size() + body.size() / kLineWidth + 2 * (label.size() + 20));
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < body.size(); i += kLineWidth) {
    out.append(body, i, kLineWidth).push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  const std::vector<std::string_view> ls = lines(text);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const std::string_view begin = ls[i];
    if (!begin.starts_with(kBegin) || !begin.ends_with(kDashes) || begin.size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    const std::string_view label = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
    const std::string end = std::string(kEnd).append(label).append(kDashes);
    std::size_t j = i + 1;
    while (j < ls.size() && ls[j] != end) ++j;
    // A BEGIN line without its END line opens no block; look further.
    if (j == ls.size()) continue;

    std::string base64;
    for (std::size_t k = i + 1; k < j; ++k) {
      for (char c : ls[k]) {
        // Blanks inside a line are dropped here; lines() has already cut those at its end, and any
        // "\r".
        if (c != ' ' && c != '\t') base64.push_back(c);
      }
    }
    auto bytes = core::base64Decode(base64);
    if (!bytes) return std::nullopt;
    return PemBlock{std::string(label), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace veskarine::identity
