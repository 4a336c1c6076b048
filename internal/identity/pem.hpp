// The PEM textual encoding (RFC 7468) of the identity files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskarine::identity {

struct PemBlock {
  std::string label;  // "PRIVATE KEY", "CERTIFICATE", ...
  std::string bytes;  // the decoded DER
};

// One block: BEGIN line, base64 in lines of 64 characters, END line.
std::string pemEncode(std::string_view label, std::string_view der);

// The first block of text: the first "-----BEGIN <label>-----" line that
// has a matching "-----END <label>-----" line after it. Text around blocks
// is ignored; lines may end in "\r\n" and carry trailing blanks. Later
// blocks never stand in for the first: nullopt when there is no block or
// its body is not base64.
std::optional<PemBlock> firstPemBlock(std::string_view text);

}  // namespace veskarine::identity
