// What the console touches on the host: the terminals it draws on and the
// interface addresses it shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/console/console.hpp"
#include "internal/core/io.hpp"

namespace veskarine::console {

namespace {

// Whether the address (network byte order) is usable as the node's own:
// not loopback (127/8) and not link-local unicast (169.254/16).
bool usable(const in_addr& addr) {
  std::uint32_t a = ntohl(addr.s_addr);
  if ((a >> 24) == 127) return false;
  if ((a >> 16) == 0xA9FE) return false;
  return true;
}

}  // namespace

void Outputs::write(std::string_view piece) {
  for (const core::Fd& fd : fds_) {
    if (core::writeAll(fd.get(), piece) != 0) break;
  }
}

Outputs consoleOutputs(const core::HostPaths& paths) {
  std::vector<core::Fd> fds;
  for (const std::string* path : {&paths.tty1, &paths.ttyS0}) {
    core::Fd fd(core::retryEintr([&] { return ::open(path->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY); }));
    if (fd.get() >= 0) fds.push_back(std::move(fd));
  }
  return Outputs(std::move(fds));
}

std::string primaryIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string(kWaitingForDHCP);
  std::string found;
  for (const ifaddrs* ifa = list; ifa != nullptr && found.empty(); ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
    } else {
      continue;  // link-layer entries and other families
    }
    if (!usable(v4)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found.empty() ? std::string(kWaitingForDHCP) : found;
}

}  // namespace veskarine::console
