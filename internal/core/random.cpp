#include "internal/core/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

#include "internal/core/io.hpp"

namespace veskarine::core {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // Reads above 256 bytes may be cut short by a signal; loop until full.
    const ssize_t got = retryEintr([&] { return ::getrandom(out.data() + filled, n - filled, 0); });
    if (got < 0) {
      std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::uint64_t randomBelow(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Values below 2^64 mod bound would be drawn once more often than the
  // others; drawing again when one comes up keeps the result uniform.
  const std::uint64_t threshold = -bound % bound;
  for (;;) {
    std::uint64_t v = 0;
    const std::string bytes = randomBytes(sizeof v);
    std::memcpy(&v, bytes.data(), sizeof v);
    if (v >= threshold) return v % bound;
  }
}

}  // namespace veskarine::core
