// Turning arbitrary text into one printable line.
#pragma once

#include <string>
#include <string_view>

namespace veskarine::audit {

// Cleans text for the audit log and the console: terminal escape sequences
// (ESC "[" ... and ESC "]" ... up to and including their final character,
// the first code point of 64 or above) are removed, a lone ESC is dropped,
// other control characters and DEL become a space, invalid UTF-8 bytes
// become U+FFFD, and white space is trimmed from both ends. Code points from
// 128 up pass through unchanged. There is no length limit.
std::string Sanitize(std::string_view text);

}  // namespace veskarine::audit
