// Samba shares through the built agent in active mode: the three routes
// are signed, and what they write is a file Samba's testparm reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "internal/core/fileio.hpp"
#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kCode = "864209";

std::string slurp(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

TEST(Shares, ActiveModeServesTheShareRoutesSigned) {
  AgentProcess agent;
  const std::string conf = (agent.workDir() / "smb.conf").string();
  const std::string state = (agent.workDir() / "state").string();
  // A hand-made file: its comment, server-wide section and share stay.
  const std::string handMade =
      "# managed by hand and by the agent\n[global]\n   workgroup = LAB\n\n[backup]\n   path = /srv/backup\n"
      "   read only = yes\n";
  { std::ofstream(conf) << handMade; }
  // Inside the node's namespace /run is a tmpfs: the storage root, whose
  // "shares" directory the agent makes.
  ASSERT_TRUE(agent.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state, "-smb-conf", conf},
                                 {std::string("VESKARINE_TEST_PAIRING_CODE=") + kCode}))
      << agent.stderrText();

  Conn c(agent.port);
  for (const char* head : {"GET /api/v2/shares", "DELETE /api/v2/shares/backup"}) {
    std::string res = c.request(std::string(head) + " HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << head << ": " << res;
  }
  const std::string body = R"({"name":"media"})";
  std::string res = c.request(
      "POST /api/v2/shares HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;
  EXPECT_EQ(slurp(conf), handMade);

  auto paired = agent.vesctl({"pair", "--id", "e2e-nas", "--label", "NAS"}, std::string(kCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;

  auto listed = agent.vesctl({"call", "GET", "/api/v2/shares"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, R"({"shares":[{"name":"backup","path":"/srv/backup","read_only":true,"guest_ok":false}]})"
                           "\n");

  auto made =
      agent.vesctl({"call", "POST", "/api/v2/shares", "--data", R"({"name":"media","path":"/etc","guest_ok":true})"});
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(made.output, R"({"name":"media","path":"/run/shares/media","read_only":false,"guest_ok":true})"
                         "\n");

  auto refused = agent.vesctl({"call", "POST", "/api/v2/shares", "--data", R"({"name":"Global"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, HasSubstr("HTTP 400"));
  EXPECT_THAT(refused.output, HasSubstr("reserved for Samba's server-wide section"));

  auto del = agent.vesctl({"call", "DELETE", "/api/v2/shares/backup"});
  ASSERT_EQ(del.status, 0) << del.output;
  EXPECT_EQ(del.output, "{\"ok\":true}\n");

  listed = agent.vesctl({"call", "GET", "/api/v2/shares"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output,
            R"({"shares":[{"name":"media","path":"/run/shares/media","read_only":false,"guest_ok":true}]})"
            "\n");
  EXPECT_EQ(slurp(conf),
            "# managed by hand and by the agent\n[global]\n   workgroup = LAB\n\n[media]\n"
            "   path = /run/shares/media\n   browseable = yes\n   read only = no\n   guest ok = yes\n"
            "   create mask = 0777\n   directory mask = 0777\n");

  // Samba reads the result without complaint and serves what was listed.
  auto parsed = runCommand({"testparm", "-s", conf});
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_THAT(parsed.output, HasSubstr("Loaded services file OK."));
  EXPECT_THAT(parsed.output, HasSubstr("[media]\n"));
  EXPECT_THAT(parsed.output, HasSubstr("\tpath = /run/shares/media\n"));
  EXPECT_THAT(parsed.output, ::testing::Not(HasSubstr("[backup]")));

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

}  // namespace
}  // namespace veskarine::e2e
