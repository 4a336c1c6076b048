// A command runner that plays a script: each call must be the next
// expected command line (program and arguments joined by blanks), and gets
// the canned output or error given for it. Whatever is left unplayed when
// the runner goes away fails the test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cmdrunner/runner.hpp"

namespace veskarine::testutil {

class ScriptedRunner final : public cmdrunner::Runner {
 public:
  struct Step {
    std::string command;
    core::Result<std::string> result;
  };

  ScriptedRunner() = default;
  explicit ScriptedRunner(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  ~ScriptedRunner() override {
    for (const Step& s : steps_) ADD_FAILURE() << "command not run: " << s.command;
  }

  // Appends a step.
  void expect(std::string command, core::Result<std::string> result) {
    std::lock_guard lock(mu_);
    steps_.push_back({std::move(command), std::move(result)});
  }

  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    std::lock_guard lock(mu_);
    if (steps_.empty()) {
      ADD_FAILURE() << "unexpected command: " << line;
      return core::Error("unexpected command: " + line);
    }
    Step s = std::move(steps_.front());
    steps_.pop_front();
    EXPECT_EQ(line, s.command);
    return std::move(s.result);
  }

  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override {
    auto r = Output(name, args);
    if (!r) return r.error();
    return core::ok();
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
};

}  // namespace veskarine::testutil
