// Errors as values.
//
// An Error is an immutable, cheaply copied chain: each link holds the full
// message shown to people (context already joined in, as in
// "create /x: permission denied"), and points at the cause it wraps. A link
// may carry a sentinel identity, so callers test for a condition with
// core::is(err, ErrSomething) wherever it sits in the chain, and a link made
// from a system call carries its errno, found with core::errnoOf(err).
//
// Result<T> holds either a T or an Error. It is [[nodiscard]]: an error
// cannot be dropped by accident.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace veskarine::core {

// A named condition, compared by identity (its address), never by text.
// Define sentinels as namespace-scope constants:
//   inline const core::Sentinel ErrArchiveTooLarge{"archive too large"};
class Sentinel {
 public:
  explicit constexpr Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message);
  // The sentinel itself as an error: message is the sentinel's text.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The sentinel of this link only (see core::is for the whole chain).
  const Sentinel* sentinel() const { return node_->sentinel; }
  // errno of this link only, 0 if none (see core::errnoOf).
  int sysErrno() const { return node_->errnum; }

  // Builders for the three shapes of wrapping.
  //  - withCause: an arbitrary message that keeps `cause` attached. Callers
  //    format the whole text themselves, putting cause.message() where the
  //    documented format has %w.
  static Error withCause(std::string message, const Error& cause);
  //  - "%w: %v" with a sentinel: "<sentinel text>: <detail>".
  static Error sentinelf(const Sentinel& s, std::string_view detail);
  //  - a system error: message is the lower-case strerror text
  //    ("no such file or directory"), errno attached.
  static Error fromErrno(int errnum);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const Sentinel* sentinel = nullptr;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: cause" with the cause attached — the common "create %s: %w".
Error wrap(std::string_view prefix, const Error& cause);
// fmt-style: wrapf(cause, "create {}", dir) == wrap("create " + dir, cause).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}
// A plain formatted error.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// An errno with context: "<op> <path>: <strerror>" (the shape of a failed
// open or stat), errno attached.
Error pathError(std::string_view op, std::string_view path, int errnum);
// The current errno, as Error::fromErrno(errno).
inline Error lastErrno() {
  return Error::fromErrno(errno);
}

// Whether `s` appears anywhere in the chain.
bool is(const Error& err, const Sentinel& s);
// The first errno in the chain, 0 if none.
int errnoOf(const Error& err);

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_shared<Error>(std::move(err))) {}  // NOLINT
  Result(const Sentinel& s) : err_(std::make_shared<Error>(s)) {}       // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

// Success of a Result<void>: `return core::ok();`
inline Result<void> ok() {
  return {};
}

}  // namespace veskarine::core

template <>
struct fmt::formatter<veskarine::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const veskarine::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
