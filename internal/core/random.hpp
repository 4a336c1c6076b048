// Secure random bytes from the kernel (getrandom).
#pragma once

#include <cstdint>
#include <string>

namespace veskarine::core {

// n bytes from the kernel's cryptographic source. Never fails: the
// kernel's source cannot run dry once seeded, and a failure of the system
// call itself aborts the process rather than hand out weak bytes.
std::string randomBytes(std::size_t n);
// A uniformly distributed number below bound (bound > 0; 0 gives 0).
std::uint64_t randomBelow(std::uint64_t bound);

}  // namespace veskarine::core
