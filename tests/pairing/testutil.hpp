// Helpers shared by the pairing tests: a clock moved by hand, small file
// helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/time.hpp"
#include "internal/pairing/replay.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::pairing::testing {

namespace fs = std::filesystem;

using veskarine::testutil::readFileText;
using veskarine::testutil::TempDir;

inline core::Time at(std::string_view text) {
  auto t = core::parseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.valueOr(core::Time());
}

// A clock that stands still until moved; copies share one time.
class FakeClock {
 public:
  explicit FakeClock(core::Time start = at("2026-12-22T13:45:07Z")) : state_(std::make_shared<State>()) {
    state_->now = start;
  }
  core::Time now() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }
  void set(core::Time t) {
    std::lock_guard lock(state_->mu);
    state_->now = t;
  }
  void advance(core::Duration d) { set(now() + d); }
  Clock clock() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      return s->now;
    };
  }

 private:
  struct State {
    std::mutex mu;
    core::Time now;
  };
  std::shared_ptr<State> state_;
};

inline void writeWholeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The message of a failed result, or "<ok>".
template <class R>
std::string errorText(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

}  // namespace veskarine::pairing::testing
