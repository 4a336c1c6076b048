// Several nodes in one credentials file through the built vesctl: two
// real agents paired into one config dir, listed, switched with use,
// chosen per call with --node; a file of the single-node form read as it
// is and rewritten only by the next pairing; unknown names refused without
// touching the file.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/fileio.hpp"
#include "internal/core/json.hpp"
#include "internal/fsutil/atomic.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vesctl/lib/credentials.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string fileBytes(const std::string& path) {
  auto text = core::readFile(path);
  return text ? *text : std::string("<unreadable>");
}

// The value of a string key in a JSON answer, "" when absent.
std::string jsonText(const std::string& body, std::string_view key) {
  auto v = core::json::parse(body);
  std::string out;
  if (v && v->is_object()) (void)core::json::read(v->as_object(), key, out);
  return out;
}

// The row of a `vesctl nodes` table that lists the node `name`, its cells
// one blank apart.
std::string rowOf(const std::string& table, const std::string& name) {
  for (std::string_view line : core::split(table, "\n")) {
    auto cells = core::split(line, " ");
    std::erase(cells, std::string_view());
    if (cells.size() >= 2 && (cells[0] == name || (cells[0] == "*" && cells[1] == name))) {
      std::string row;
      for (auto c : cells) row += (row.empty() ? "" : " ") + std::string(c);
      return row;
    }
  }
  return "";
}

TEST(Nodes, TwoNodesInOneCredentialsFileSwitchedWithUse) {
  const std::vector<std::string> env = {std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode};
  AgentProcess a, b;
  ASSERT_TRUE(a.startServing({}, env)) << a.stderrText();
  ASSERT_TRUE(b.startServing({}, env)) << b.stderrText();
  testutil::TempDir config{"vesctl-nodes"};
  const std::string file = config / "credentials.json";
  const auto vesctl = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {VESCTL_BINARY, "--config-dir", config.path()});
    return runCommand(std::move(args), input);
  };
  // The node id a signed call reaches: it signs with the chosen node's
  // credentials, so a wrong choice is refused rather than answered.
  const auto signedNodeID = [&](std::vector<std::string> node) {
    node.insert(node.end(), {"call", "GET", "/api/v2/system/info"});
    auto r = vesctl(node);
    EXPECT_EQ(r.status, 0) << r.output;
    return jsonText(r.output, "node_id");
  };
  const std::string idA = jsonText(a.vesctl({"-o", "json", "info"}).output, "node_id");
  const std::string idB = jsonText(b.vesctl({"-o", "json", "info"}).output, "node_id");
  const std::string host = jsonText(a.vesctl({"-o", "json", "info"}).output, "hostname");
  ASSERT_TRUE(idA.starts_with("ves-") && idB.starts_with("ves-") && idA != idB) << idA << " " << idB;
  ASSERT_TRUE(vesctl::checkNodeName(host).ok()) << "the machine's host name is no node name: " << host;

  // A file of the single-node form, as earlier versions wrote it.
  auto pairedA = vesctl({"--node", a.url(), "pair", "--id", "ctl-a"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(pairedA.status, 0) << pairedA.output;
  EXPECT_THAT(pairedA.output, HasSubstr("Saved as node " + host + ", now the current node.\n"));
  auto credsA = vesctl::loadCredentials(config.path());
  ASSERT_TRUE(credsA.ok()) << credsA.error().message();
  ASSERT_TRUE(fsutil::WriteAtomic(file, core::json::encodeIndent(credsA->toJSON()) + "\n", 0600).ok());
  const std::string oldForm = fileBytes(file);
  ASSERT_THAT(oldForm, Not(HasSubstr("\"nodes\"")));

  // It is read as one node named after its URL's host, and is current.
  auto deployments = vesctl({"deployments"});
  EXPECT_EQ(deployments.status, 0) << deployments.output;
  auto listed = vesctl({"nodes"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_THAT(rowOf(listed.output, "127.0.0.1"), testing::Eq("* 127.0.0.1 " + a.url() + " " + idA + " ctl-a"))
      << listed.output;
  EXPECT_EQ(signedNodeID({}), idA);
  EXPECT_EQ(signedNodeID({"--node", "127.0.0.1"}), idA);
  // Unknown names: one line naming the nodes there are; the file stays.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--node", "garage", "deployments"},
                                               {"--node", "garage", "info"},
                                               {"use", "garage"},
                                               {"nodes", "rm", "garage"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = vesctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "vesctl: no node named \"garage\" (nodes: 127.0.0.1)\n");
  }
  auto badName = vesctl({"--node", "my garage", "deployments"});
  EXPECT_EQ(badName.status, 2);
  EXPECT_EQ(badName.output, "vesctl: invalid node name \"my garage\": it holds a blank; see 'vesctl --help'\n");
  EXPECT_EQ(fileBytes(file), oldForm);

  // Node B paired into the same file: the file takes the new form, still
  // 0600, with both nodes; B, under the host name, is current.
  auto pairedB = vesctl({"--node", b.url(), "pair", "--id", "ctl-b"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(pairedB.status, 0) << pairedB.output;
  EXPECT_THAT(pairedB.output, HasSubstr("Saved as node " + host + ", now the current node.\n"));
  EXPECT_THAT(pairedB.output, Not(HasSubstr("It replaces")));
  EXPECT_THAT(fileBytes(file), HasSubstr("\"nodes\""));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  listed = vesctl({"nodes"});
  EXPECT_TRUE(listed.output.starts_with("CURRENT  NAME ")) << listed.output;
  EXPECT_EQ(rowOf(listed.output, host), "* " + host + " " + b.url() + " " + idB + " ctl-b") << listed.output;
  EXPECT_EQ(rowOf(listed.output, "127.0.0.1"), "127.0.0.1 " + a.url() + " " + idA + " ctl-a") << listed.output;
  EXPECT_EQ(signedNodeID({}), idB);

  // --node NAME picks a node for one call, and writes nothing.
  const std::string twoNodes = fileBytes(file);
  EXPECT_EQ(signedNodeID({"--node", "127.0.0.1"}), idA);
  auto infoA = vesctl({"--node", "127.0.0.1", "info"});
  EXPECT_THAT(infoA.output, HasSubstr(idA)) << infoA.output;
  EXPECT_EQ(signedNodeID({}), idB);
  EXPECT_EQ(fileBytes(file), twoNodes);

  // use switches, by a unique start of the name too.
  auto used = vesctl({"use", "127."});
  EXPECT_EQ(used.status, 0) << used.output;
  EXPECT_EQ(used.output, "Switched to node 127.0.0.1 (" + a.url() + ").\n");
  EXPECT_EQ(signedNodeID({}), idA);
  EXPECT_THAT(vesctl({"info"}).output, HasSubstr(idA));
  // --node URL: the node paired there, though another is current.
  EXPECT_EQ(signedNodeID({"--node", b.url()}), idB);
  EXPECT_EQ(vesctl({"deployments"}).status, 0);

  // nodes rm forgets the current node; the one left becomes current. A
  // new pairing of A then finds the host name taken by B.
  auto removed = vesctl({"nodes", "rm", "127"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_THAT(removed.output, HasSubstr("Removed node 127.0.0.1 (" + a.url() + ")"));
  EXPECT_THAT(removed.output, HasSubstr("'vesctl unpair' also revokes"));
  EXPECT_THAT(removed.output, HasSubstr("the current node is now " + host + "\n"));
  EXPECT_EQ(signedNodeID({}), idB);
  auto again = vesctl({"--node", a.url(), "pair", "--id", "ctl-a2"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("Saved as node " + host + "-2, now the current node.\n"));
  EXPECT_EQ(signedNodeID({}), idA);
  EXPECT_EQ(signedNodeID({"--node", host}), idB);

  // -o json: the same facts, never a secret.
  auto json = vesctl({"nodes", "-o", "json"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(jsonText(json.output, "current"), host + "-2");
  EXPECT_THAT(json.output, HasSubstr("\"node_id\":\"" + idB + "\""));
  EXPECT_THAT(json.output, Not(HasSubstr("shared_secret")));
  EXPECT_THAT(json.output, Not(HasSubstr(vesctl::loadCredentials(config.path())->sharedSecretHex)));
  // A start both names share is ambiguous; completion offers the names.
  auto ambiguous = vesctl({"use", host.substr(0, 1)});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_THAT(ambiguous.output, HasSubstr("is ambiguous: it matches nodes " + host + ", " + host + "-2"));
  EXPECT_EQ(vesctl({"__complete", "node"}).output, host + "\n" + host + "-2\n");

  // B paired again under a name of the user's: its earlier entry goes.
  auto renamed =
      vesctl({"--node", b.url(), "pair", "--id", "ctl-b2", "--name", "garage"}, std::string(kTestPairingCode) + "\n");
  ASSERT_EQ(renamed.status, 0) << renamed.output;
  EXPECT_THAT(renamed.output, HasSubstr("Saved as node garage, now the current node.\n"
                                        "It replaces " +
                                        host + " (node " + idB + " at " + b.url() + ").\n"));
  EXPECT_EQ(vesctl({"__complete", "node"}).output, "garage\n" + host + "-2\n");
  EXPECT_EQ(signedNodeID({}), idB);

  for (AgentProcess* agent : {&a, &b}) {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
  }
}

}  // namespace
}  // namespace veskarine::e2e
