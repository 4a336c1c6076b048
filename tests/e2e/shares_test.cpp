// Samba shares through the built agent in active mode: the three routes
// are signed, and what they write is a file Samba's testparm reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/core/fileio.hpp"
#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;

// The agent receives this code through its environment and the tests hand the same one to "vesctl
// pair", so pairing needs no code read back from the agent.
constexpr const char* kCode = "864209";

// A failed read yields the error message in angle brackets, so a comparison with expected contents
// fails and shows the reason.
std::string slurp(const std::string& path) {
  auto r = core::readFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// An agent in active mode editing `conf`. Inside the node's namespace
// /run is a tmpfs: the storage root, whose "shares" directory the agent
// makes.
bool startActive(AgentProcess& agent, const std::string& conf) {
  // State and conf both lie in the work directory, outside the namespace's own /run, so the test
  // can write and read conf directly while the agent edits it.
  const std::string state = (agent.workDir() / "state").string();
  return agent.startServing({"-mode", "active", "-storage-root", "/run", "-state-dir", state, "-smb-conf", conf},
                            {std::string("VESKARINE_TEST_PAIRING_CODE=") + kCode});
}

// The order matters: unsigned requests come first, while nothing is paired, then pairing, then the
// same routes through vesctl. Each later listing builds on the share made or deleted before it.
TEST(Shares, ActiveModeServesTheShareRoutesSigned) {
  AgentProcess agent;
  const std::string conf = (agent.workDir() / "smb.conf").string();
  // A hand-made file: its comment, server-wide section and share stay.
  const std::string handMade =
      "# managed by hand and by the agent\n[global]\n   workgroup = LAB\n\n[backup]\n   path = /srv/backup\n"
      "   read only = yes\n";
  { std::ofstream(conf) << handMade; }
  // The temporary stream above closes at the end of its statement, so the agent starts with the
  // complete file in place.
  ASSERT_TRUE(startActive(agent, conf)) << agent.stderrText();

  Conn c(agent.port);
  for (const char* head : {"GET /api/v2/shares", "DELETE /api/v2/shares/backup"}) {
    std::string res = c.request(std::string(head) + " HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << head << ": " << res;
  }
  // A well-formed body with a correct length, so that the missing signature is what the 401
  // answers.
  const std::string body = R"({"name":"media"})";
  std::string res = c.request(
      "POST /api/v2/shares HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << res;
  // The unsigned DELETE named a share that exists and the POST a new one, so an unchanged file
  // shows that neither took effect.
  EXPECT_EQ(slurp(conf), handMade);

  // The calls below that expect success depend on this pairing.
  auto paired = agent.vesctl({"pair", "--id", "e2e-nas", "--label", "NAS"}, std::string(kCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;

  auto listed = agent.vesctl({"call", "GET", "/api/v2/shares"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Parsed from the hand-made section: "read only = yes" gives true, the missing "guest ok" line
  // gives false, and [global] is not listed as a share.
  EXPECT_EQ(listed.output, R"({"shares":[{"name":"backup","path":"/srv/backup","read_only":true,"guest_ok":false}]})"
                           "\n");

  // The "path" in the request has no effect: the node answers with storage root, "shares" and
  // name, here /run/shares/media rather than /etc. The omitted read_only comes back as false.
  auto made =
      agent.vesctl({"call", "POST", "/api/v2/shares", "--data", R"({"name":"media","path":"/etc","guest_ok":true})"});
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(made.output, R"({"name":"media","path":"/run/shares/media","read_only":false,"guest_ok":true})"
                         "\n");

  // The capital G checks that the reserved name is matched regardless of letter case.
  auto refused = agent.vesctl({"call", "POST", "/api/v2/shares", "--data", R"({"name":"Global"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, HasSubstr("HTTP 400"));
  EXPECT_THAT(refused.output, HasSubstr("reserved for Samba's server-wide section"));

  // A share written by hand can be deleted too, not just one made through the agent.
  auto del = agent.vesctl({"call", "DELETE", "/api/v2/shares/backup"});
  ASSERT_EQ(del.status, 0) << del.output;
  EXPECT_EQ(del.output, "{\"ok\":true}\n");

  listed = agent.vesctl({"call", "GET", "/api/v2/shares"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output,
            R"({"shares":[{"name":"media","path":"/run/shares/media","read_only":false,"guest_ok":true}]})"
            "\n");
  // Compared as a whole, so the comment and [global] must survive byte for byte, [backup] must go
  // with all its lines, and the refused "Global" must have left nothing behind.
  EXPECT_EQ(slurp(conf),
            "# managed by hand and by the agent\n[global]\n   workgroup = LAB\n\n[media]\n"
            "   path = /run/shares/media\n   browseable = yes\n   read only = no\n   guest ok = yes\n"
            "   create mask = 0777\n   directory mask = 0777\n");

  // Samba reads the result without complaint and serves what was listed.
  auto parsed = runCommand({"testparm", "-s", conf});
  // The -s option keeps testparm from waiting for Enter. It prints settings indented by a tab,
  // while the agent writes three spaces, so the path line below comes from Samba's own reading of
  // the file.
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_THAT(parsed.output, HasSubstr("Loaded services file OK."));
  EXPECT_THAT(parsed.output, HasSubstr("[media]\n"));
  EXPECT_THAT(parsed.output, HasSubstr("\tpath = /run/shares/media\n"));
  EXPECT_THAT(parsed.output, ::testing::Not(HasSubstr("[backup]")));

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

// Covers the shares subcommands in both output forms. Exit status 2 means vesctl rejected the
// command line itself, 1 that the node refused the request.
TEST(Shares, VesctlListsCreatesAndRemovesShares) {
  AgentProcess agent;
  const std::string conf = (agent.workDir() / "smb.conf").string();
  ASSERT_TRUE(startActive(agent, conf)) << agent.stderrText();
  auto paired = agent.vesctl({"pair", "--id", "e2e-shares", "--label", "Shares"}, std::string(kCode) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.output;

  // No file yet: the node answers null, people get a hint, scripts the
  // answer as it came.
  auto empty = agent.vesctl({"shares"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, "vesctl: no shares; create one with 'vesctl shares create NAME'\n");
  auto emptyJSON = agent.vesctl({"-o", "json", "shares", "ls"});
  EXPECT_EQ(emptyJSON.status, 0);
  EXPECT_EQ(emptyJSON.output, "{\"shares\":null}\n");

  // Command lines that cannot be meant: one line each, exit 2, nothing
  // asked of the node (the file is never made).
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } usage[] = {
      {{"shares", "mk", "media"}, "shares wants ls, create or rm, not \"mk\""},
      {{"shares", "create"}, "shares create wants a NAME"},
      {{"shares", "rm"}, "shares rm wants a NAME"},
      {{"shares", "ls", "media"}, "shares ls takes no NAME"},
      {{"shares", "rm", "media", "--guest"}, "--guest goes with 'shares create' only"},
      {{"shares", "create", "media", "--writable"}, "unknown option --writable"},
      {{"shares", "create", "media", "extra"}, "shares wants ls, create NAME or rm NAME"},
  };
  for (const auto& u : usage) {
    auto r = agent.vesctl(u.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, "vesctl: " + u.problem + "; see 'vesctl shares --help'\n");
  }
  // Holds only while nothing but listings has reached the node, so this check must stay ahead of
  // the first create.
  EXPECT_FALSE(std::filesystem::exists(conf));

  // The creation order matters: the table and the completion below expect media, backup, docs,
  // which is not alphabetical.
  const struct {
    std::vector<std::string> args;
    std::string said;
  } made[] = {
      {{"shares", "create", "media", "--guest"}, "created share media at /run/shares/media\n"},
      {{"shares", "create", "backup", "--read-only"}, "created share backup at /run/shares/backup\n"},
      {{"-o", "json", "shares", "create", "docs", "--read-only", "--guest"},
       R"({"name":"docs","path":"/run/shares/docs","read_only":true,"guest_ok":true})"
       "\n"},
  };
  for (const auto& m : made) {
    auto r = agent.vesctl(m.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, m.said);
  }
  auto table = agent.vesctl({"shares"});
  EXPECT_EQ(table.status, 0);
  // Columns are as wide as their longest entry plus two spaces: "backup" makes NAME eight
  // characters wide. Once only docs is left, the last table in this test narrows to six.
  EXPECT_EQ(table.output,
            "NAME    PATH                ACCESS      GUEST\n"
            "media   /run/shares/media   read-write  yes\n"
            "backup  /run/shares/backup  read-only   no\n"
            "docs    /run/shares/docs    read-only   yes\n");
  // Here -o follows the subcommand, while other calls put it first; both places must work. The
  // JSON has to equal the raw answer of the route.
  auto asJSON = agent.vesctl({"shares", "-o", "json"});
  auto route = agent.vesctl({"call", "GET", "/api/v2/shares"});
  EXPECT_EQ(asJSON.status, 0);
  EXPECT_EQ(asJSON.output, route.output);
  auto completed = agent.vesctl({"__complete", "share"});
  EXPECT_EQ(completed.output, "media\nbackup\ndocs\n");

  // The node's refusals: its message once, exit 1, the file as it was.
  // A name with "/" reaches the node as one path segment, and is refused
  // by the name rule.
  const std::string before = slurp(conf);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"shares", "create", "Global"},
       R"(share name "global" (in any letter case) is reserved for Samba's server-wide section)"},
      {{"shares", "rm", "docs/x"},
       "share name must be 1-32 chars of letters, digits, - or _, and start with a letter/digit"},
  };
  for (const auto& r : refusals) {
    auto res = agent.vesctl(r.args);
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_EQ(res.output, "vesctl: " + r.message + "\n");
  }
  // Both refused names must leave the file byte for byte as it was, with all three shares still in
  // it.
  EXPECT_EQ(slurp(conf), before);

  auto removed = agent.vesctl({"shares", "rm", "media"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.output, "removed share media\n");
  auto removedJSON = agent.vesctl({"-o", "json", "shares", "rm", "backup"});
  EXPECT_EQ(removedJSON.output, "{\"ok\":true}\n");
  table = agent.vesctl({"shares", "ls"});
  EXPECT_EQ(table.output,
            "NAME  PATH              ACCESS     GUEST\n"
            "docs  /run/shares/docs  read-only  yes\n");

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace veskarine::e2e
