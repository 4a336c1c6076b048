// Reading whole files and descriptors.
#pragma once

#include <string>

#include "internal/core/error.hpp"

namespace veskarine::core {

// Everything readable from fd until end of file (EINTR retried). The
// descriptor stays open. Error: "read <what>: <cause>".
Result<std::string> readAll(int fd, std::string_view what);
// The whole file. Errors: "open <path>: <cause>", "read <path>: <cause>",
// with the errno attached.
Result<std::string> readFile(const std::string& path);

}  // namespace veskarine::core
