#include "internal/core/scopeexit.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace veskarine::core {
namespace {

// A set-up of three steps that gives up after `steps` of them; every step
// done leaves an undo, and all are kept when the set-up completes.
void setUp(int steps, std::string& log) {
  ScopeExit undoOne([&] { log += "-1"; });
  log += "+1";
  if (steps == 1) return;
  ScopeExit undoTwo([&] { log += "-2"; });
  log += "+2";
  if (steps == 2) throw std::runtime_error("step 3");
  log += "+3";
  undoOne.dismiss();
  undoTwo.dismiss();
}

TEST(ScopeExit, UndoesTheStepsDoneInReverseOnReturnAndExceptionAndNoneWhenKept) {
  const struct {
    int steps;
    const char* log;
  } cases[] = {
      {1, "+1-1"},
      {2, "+1+2-2-1"},  // by exception
      {3, "+1+2+3"},
  };
  for (const auto& c : cases) {
    std::string log;
    try {
      setUp(c.steps, log);
    } catch (const std::runtime_error&) {
      log += "!";
      EXPECT_EQ(c.steps, 2);
      EXPECT_EQ(log, std::string(c.log) + "!");
      continue;
    }
    EXPECT_EQ(log, c.log) << c.steps << " steps";
  }
}

}  // namespace
}  // namespace veskarine::core
