// What a minion is given and what it says, through the built agent: the
// configuration given at install is what the minion reads (config.json in
// its working directory, through the SDK), and its output lines come back
// through `vesctl logs`, also as they are printed (`vesctl logs -f`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

// The echo minion's "info" answer, or null (see the node's lastOutput).
core::json::Value echoInfo(MinionNode& node, const std::string& id) {
  auto r = node.agent.vesctl({"op", id, "info"});
  node.lastOutput = r.output;
  if (r.status != 0) return nullptr;
  return outputJSON(r.output);
}

TEST(MinionConfiguration, WhatTheInstallGaveIsWhatTheMinionReads) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;

  // One install at a time: the package can be installed only once.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"given",
       {"--config", R"({"greeting": "hello <world>", "port": 8080, "nested": {"b": [1, 2], "a": true}})"},
       R"({"greeting":"hello \u003cworld\u003e","nested":{"a":true,"b":[1,2]},"port":8080})"},
      {"none", {}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = node.installEcho(true, c.args);
    ASSERT_TRUE(id) << node.lastOutput;
    const core::json::Value info = echoInfo(node, *id);
    ASSERT_TRUE(info.is_object()) << node.lastOutput;
    EXPECT_EQ(core::json::encode(info.at("configuration")), c.want);
    // Still what was given after a restart, and the environment is as before.
    ASSERT_EQ(node.agent.vesctl({"restart", *id}).status, 0);
    const core::json::Value again = echoInfo(node, *id);
    ASSERT_TRUE(again.is_object()) << node.lastOutput;
    EXPECT_EQ(core::json::encode(again.at("configuration")), c.want);
    EXPECT_EQ(again.at("environment").as_array().size(), 3u) << core::json::encode(again.at("environment"));
    ASSERT_EQ(node.agent.vesctl({"uninstall", *id}).status, 0);
  }
}

}  // namespace
}  // namespace veskarine::e2e
