// The agent's own log on the built binary: one line with a level word per
// thing the node does, stamped with the time on its own and without the
// time (the journal's syslog priority instead) when standard error is the
// stream systemd's JOURNAL_STREAM names; and the warning for an unknown
// -mode.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

using namespace std::chrono_literals;

// The lines of text (line feeds dropped).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : core::split(text, "\n")) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// JOURNAL_STREAM for the agent's standard error, made before the agent
// opens it (it truncates, keeping the inode): "<device>:<inode>".
std::string journalStreamOf(const AgentProcess& agent) {
  const std::filesystem::path path = agent.workDir() / "stderr";
  std::ofstream(path).flush();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class AgentLog : public ::testing::TestWithParam<bool> {
 protected:
  // Only what the test gives the agent decides its style.
  void SetUp() override { ::unsetenv("JOURNAL_STREAM"); }
};

TEST_P(AgentLog, OneLinePerActionWithItsLevel) {
  const bool journal = GetParam();
  MinionNode node;
  // Without the journal, a value inherited from a parent whose stream it
  // was: it names another file, so the time stamps stay.
  const std::string stream = journal ? journalStreamOf(node.agent) : "1:1";
  ASSERT_FALSE(stream.empty());
  ASSERT_TRUE(node.start({"JOURNAL_STREAM=" + stream})) << node.agent.stderrText() << node.lastOutput;

  // A wrong pairing code from a stranger.
  Conn c(node.agent.port);
  const std::string body = R"({"code":"000000","controller_id":"intruder","label":"x"})";
  const std::string res = c.request(
      "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;

  auto id = node.installEcho();
  ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
  ASSERT_EQ(node.agent.vesctl({"-o", "json", "op", *id, "log", "--data", R"({"lines":["minion says hi"]})"}).status, 0);
  ASSERT_EQ(node.agent.vesctl({"-o", "json", "stop", *id}).status, 0);
  ASSERT_EQ(node.agent.vesctl({"-o", "json", "restart", *id}).status, 0);
  // The minion ends itself: a crash.
  (void)node.agent.vesctl({"-o", "json", "op", *id, "exit", "--data", R"({"code":3})"});
  bool crashed = false;
  for (int i = 0; i < 400 && !crashed; ++i) {
    auto d = node.deployment(*id);
    crashed = d.is_object() && d.at("state") == "error";
    if (!crashed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(crashed) << node.lastOutput;
  ASSERT_EQ(node.agent.vesctl({"-o", "json", "uninstall", *id}).status, 0);
  node.agent.signal(SIGTERM);
  ASSERT_EQ(node.agent.wait(), 0);

  const std::string text = node.agent.stderrText();
  const std::string pkg = std::string(" (") + kEchoPackageID + " 1.0.0)";
  const std::string want[] = {
      "info: controller \"e2e-ctl\" paired (E2E)",
      // The CLI's pairing took the code: there is none to be had.
      "warning: pairing of controller \"intruder\" refused: no pairing request is in progress",
      "info: minion " + *id + " installed" + pkg,
      "info: minion " + *id + " started" + pkg,
      "info: minion " + *id + " stopped",
      "info: minion " + *id + " restarted" + pkg,
      "error: minion " + *id + " crashed: exit status 3",
      "info: minion " + *id + " uninstalled (" + kEchoPackageID + ")",
  };
  // The stamp, or the journal's priority, before the level word.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> bodies;
  for (const std::string& line : linesOf(text)) {
    std::smatch m;
    if (journal) {
      EXPECT_FALSE(std::regex_search(line, m, stamp)) << line;
      static const std::regex priority(R"(^<([346])>)");
      if (std::regex_search(line, m, priority)) {
        const std::string rest = m.suffix();
        const char* word = m[1] == "6" ? "info: " : m[1] == "4" ? "warning: " : "error: ";
        EXPECT_TRUE(rest.starts_with(word)) << line;
        bodies.push_back(rest);
      } else {
        bodies.push_back(line);
      }
    } else {
      EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
      bodies.push_back(m.suffix());
    }
  }
  for (const std::string& line : want) EXPECT_EQ(count(bodies, line), 1u) << line << "\n" << text;
  // Lines as they were: text unchanged, no level word.
  EXPECT_EQ(count(bodies, fmt::format("veskarine-agent 1.337 (bootstrap mode) listening on :{}", node.agent.port)), 1u)
      << text;
  // Neither the minion's output nor the gateway's or the API's requests.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("minion says hi")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("bootstrap mode;")));
  // Nothing else about the deployment: one line per action.
  std::size_t aboutIt = 0;
  for (const std::string& line : bodies) aboutIt += line.find(*id) != std::string::npos ? 1 : 0;
  EXPECT_EQ(aboutIt, 6u) << text;
}

INSTANTIATE_TEST_SUITE_P(Style, AgentLog, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Journal" : "Stamped"; });

TEST(AgentLogMode, UnknownModeWarnsAndRunsBootstrap) {
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing({"-mode", "install"})) << agent.stderrText();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(), 0);
  const std::string text = agent.stderrText();
  EXPECT_THAT(text, ::testing::HasSubstr(" warning: mode \"install\" is not bootstrap, active or vesstate-init; "
                                         "starting in bootstrap mode\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("(bootstrap mode) listening on"));
}

}  // namespace
}  // namespace veskarine::e2e
