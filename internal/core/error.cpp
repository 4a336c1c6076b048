#include "internal/core/error.hpp"

#include <cctype>
#include <cstring>

namespace veskarine::core {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, 0})) {}

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{sentinel.text(), nullptr, &sentinel, 0})) {}

Error Error::withCause(std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(cause), nullptr, 0}));
}

Error Error::sentinelf(const Sentinel& s, std::string_view detail) {
  std::string msg = fmt::format("{}: {}", s.text(), detail);
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::make_shared<const Error>(Error(s)), nullptr, 0}));
}

Error Error::fromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, errnum}));
}

Error wrap(std::string_view prefix, const Error& cause) {
  return Error::withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  // The errno stays one link down: sysErrno() on the result is 0, while errnoOf() reaches it.
  return wrap(fmt::format("{} {}", op, path), Error::fromErrno(errnum));
}

bool is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &s) return true;
  }
  return false;
}

int errnoOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sysErrno() != 0) return e->sysErrno();
  }
  return 0;
}

}  // namespace veskarine::core
