// The text forms of a closed set of values.
//
// States and modes are enums inside the agent and words at its edges (JSON,
// flags, logs, the console). Each enum writes its words down once, as a
// table, and goes through that table both ways:
//
//   enum class Mode { Bootstrap, Active };
//   inline constexpr core::Names<Mode> kModeNames[] = {{Mode::Bootstrap, "bootstrap"}, {Mode::Active, "active"}};
//   nameOf(kModeNames, Mode::Active)  -> "active"
//   valueOf(kModeNames, "active")     -> Mode::Active; nullopt for a word not in the table
//
// What an unknown word means is the caller's to decide, next to the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace veskarine::core {

template <class E>
struct Names {
  E value;
  std::string_view name;
};

// The word of v; "" for a value the table does not list.
template <class E, std::size_t N>
constexpr std::string_view nameOf(const Names<E> (&table)[N], E v) {
  for (const Names<E>& n : table) {
    if (n.value == v) return n.name;
  }
  return {};
}

// The value whose word is exactly name (letter case counts), or nullopt.
template <class E, std::size_t N>
constexpr std::optional<E> valueOf(const Names<E> (&table)[N], std::string_view name) {
  for (const Names<E>& n : table) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

}  // namespace veskarine::core
