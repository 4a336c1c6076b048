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
  auto r = node.agent.vesctl({"-o", "json", "op", id, "info"});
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
    ASSERT_EQ(node.agent.vesctl({"-o", "json", "restart", *id}).status, 0);
    const core::json::Value again = echoInfo(node, *id);
    ASSERT_TRUE(again.is_object()) << node.lastOutput;
    EXPECT_EQ(core::json::encode(again.at("configuration")), c.want);
    EXPECT_EQ(again.at("environment").as_array().size(), 3u) << core::json::encode(again.at("environment"));
    ASSERT_EQ(node.agent.vesctl({"-o", "json", "uninstall", *id}).status, 0);
  }
}

// The echo minion prints lines (its "log" operation) to standard output.
bool echoPrints(MinionNode& node, const std::string& id, const std::vector<std::string>& lines) {
  core::json::Array a;
  for (const auto& l : lines) a.emplace_back(l);
  core::json::Object o;
  o["lines"] = std::move(a);
  auto r = node.agent.vesctl({"-o", "json", "op", id, "log", "--data", core::json::encode(o)});
  node.lastOutput = r.output;
  return r.status == 0;
}

// The "LINE" parts of `vesctl logs` output ("TIME LINE" lines), checking
// each TIME.
std::vector<std::string> loggedLines(const std::string& output) {
  std::vector<std::string> out;
  for (std::string_view l : core::split(output, "\n")) {
    if (l.empty()) continue;
    const auto space = l.find(' ');
    EXPECT_NE(space, std::string_view::npos) << l;
    if (space == std::string_view::npos) continue;
    EXPECT_TRUE(core::parseRFC3339(l.substr(0, space)).ok()) << l;
    out.emplace_back(l.substr(space + 1));
  }
  return out;
}

TEST(MinionLogs, ShowAndFollowWhatTheMinionPrints) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  auto id = node.installEcho();
  ASSERT_TRUE(id) << node.lastOutput;

  ASSERT_TRUE(echoPrints(node, *id, {"first line", "second <line> & more"})) << node.lastOutput;
  // The output arrives beside the operation's answer: read until it is there.
  CommandResult shown;
  for (int i = 0; i < 200; ++i) {
    shown = node.agent.vesctl({"logs", *id});
    if (shown.status != 0 || shown.output.find("second") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_EQ(loggedLines(shown.output), (std::vector<std::string>{"first line", "second <line> & more"}));
  auto tail = node.agent.vesctl({"logs", *id, "--tail", "1"});
  EXPECT_EQ(loggedLines(tail.output), (std::vector<std::string>{"second <line> & more"})) << tail.output;

  // Followed: what was there, then each line as the minion prints it; over
  // plain HTTP and over TLS.
  std::vector<std::unique_ptr<Background>> followers;
  for (const std::string& url : {node.agent.url(), node.agent.tlsURL()}) {
    followers.push_back(std::make_unique<Background>(std::vector<std::string>{
        VESCTL_BINARY, "--node", url, "--config-dir", node.agent.vesctlConfigDir(), "logs", "-f", *id, "--tail", "1"}));
  }
  for (auto& f : followers) ASSERT_TRUE(f->waitFor("second <line> & more\n")) << f->output();
  for (const std::string line : {"live one", "live two"}) {
    ASSERT_TRUE(echoPrints(node, *id, {line})) << node.lastOutput;
    for (auto& f : followers) ASSERT_TRUE(f->waitFor(" " + line + "\n")) << f->output();
  }
  for (auto& f : followers) {
    EXPECT_EQ(loggedLines(f->output()), (std::vector<std::string>{"second <line> & more", "live one", "live two"}));
  }

  // The follow ends when the minion stops; the lines stay.
  ASSERT_EQ(node.agent.vesctl({"-o", "json", "stop", *id}).status, 0);
  for (auto& f : followers) EXPECT_EQ(f->wait(), 0) << f->output();
  EXPECT_EQ(loggedLines(node.agent.vesctl({"logs", *id}).output).size(), 4u);
  // Following a stopped minion prints what there is and ends.
  auto stopped = node.agent.vesctl({"logs", "-f", *id, "--tail", "1"});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(loggedLines(stopped.output), (std::vector<std::string>{"live two"}));

  auto unknown = node.agent.vesctl({"logs", "dep-00000000000000000000000000000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.output, "vesctl: unknown deployment\n");
  auto usage = node.agent.vesctl({"logs", *id, "--tail", "x"});
  EXPECT_EQ(usage.status, 2);
}

// A follower that leaves is noticed: its place comes free again, so after
// the bound's worth of followers left, as many new ones are served.
TEST(MinionLogs, FollowersThatLeaveAreLetGo) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  auto id = node.installEcho();
  ASSERT_TRUE(id) << node.lastOutput;
  const std::vector<std::string> follow = {
      VESCTL_BINARY, "--node", node.agent.url(), "--config-dir", node.agent.vesctlConfigDir(), "logs", "-f", *id,
      "--tail",      "1"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string line = "round " + std::to_string(round);
    ASSERT_TRUE(echoPrints(node, *id, {line})) << node.lastOutput;
    // Each is started again until the agent takes it (a refused one ends
    // at once; one taken shows the last line and goes on).
    std::vector<std::unique_ptr<Background>> followers;
    for (int tries = 0; followers.size() < 4 && tries < 400; ++tries) {
      auto f = std::make_unique<Background>(follow);
      bool served = false, refused = false;
      for (int i = 0; i < 400 && !served && !refused; ++i) {
        served = f->output().find(" " + line + "\n") != std::string::npos;
        refused = !served && f->wait(std::chrono::milliseconds(50)).has_value();
      }
      ASSERT_TRUE(served || refused) << "neither served nor refused: " << f->output();
      if (served) followers.push_back(std::move(f));
    }
    ASSERT_EQ(followers.size(), 4u);
    // A fifth is refused while they follow.
    auto refused = node.agent.vesctl({"logs", "-f", *id});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("vesctl: too many followers"));
    for (auto& f : followers) {
      f->signal(SIGINT);
      EXPECT_TRUE(f->wait().has_value());
    }
  }
}

}  // namespace
}  // namespace veskarine::e2e
