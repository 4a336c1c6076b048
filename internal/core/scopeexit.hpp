// An undo step held by a scope: it runs when the scope ends, by return or
// by exception, unless the work it undoes was kept (dismiss()).
//
//   core::ScopeExit removeDir([&] { ::rmdir(dir.c_str()); });
//   ... steps that may fail and return early ...
//   removeDir.dismiss();  // the directory stays
//
// Guards in one scope run in reverse order of their declaration, so a
// sequence of steps unwinds like a stack. The undo must not throw.
#pragma once

#include <utility>

namespace veskarine::core {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F undo) : undo_(std::move(undo)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) undo_();
  }
  // The work stays: the undo will not run.
  void dismiss() { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace veskarine::core
