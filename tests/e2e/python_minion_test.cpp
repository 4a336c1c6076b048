// The minion written in Python (examples/python-minion), which speaks the
// control protocol without the SDK: installed with a configuration, its
// operation, its broker call, its web page through the gateway and its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/crash_node.hpp"
#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

TEST(PythonMinion, OperationBrokerGatewayAndLog) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  auto id = node.install("python-minion", true, {"--config", R"({"greeting":"hej"})"});
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
  ASSERT_EQ(node.deployment(*id).at("state"), "running") << node.lastOutput;

  auto hello = node.agent.vesctl({"op", *id, "hello", "--data", R"({"name":"Ada"})"});
  ASSERT_EQ(hello.status, 0) << hello.output;
  EXPECT_EQ(outputJSON(hello.output).at("text"), "hej, Ada") << hello.output;

  auto refused = node.agent.vesctl({"op", *id, "hello", "--data", "[1]"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.output, "vesctl: hello wants {\"name\": TEXT}\n");

  // The persistent partition is the first location the broker answers.
  auto locations = node.agent.vesctl({"op", *id, "locations"});
  ASSERT_EQ(locations.status, 0) << locations.output;
  EXPECT_EQ(outputJSON(locations.output).at("locations").at(0).at("id"), "vesstate") << locations.output;

  Conn c(node.agent.gatewayPort);
  const std::string page = c.request("GET /services/" + *id + "/ HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_EQ(bodyOf(page), "hello from python at /services/" + *id + "/\n");
  Conn c2(node.agent.gatewayPort);
  EXPECT_TRUE(
      c2.request("GET /services/" + *id + "/nothing HTTP/1.1\r\nHost: node\r\n\r\n").starts_with("HTTP/1.1 404"));

  auto logs = node.agent.vesctl({"logs", *id});
  ASSERT_EQ(logs.status, 0) << logs.output;
  EXPECT_THAT(logs.output, HasSubstr(" said hej to Ada\n"));

  node.agent.signal(SIGTERM);
  EXPECT_EQ(node.agent.wait(), 0) << node.agent.stderrText();
}

}  // namespace
}  // namespace veskarine::e2e
