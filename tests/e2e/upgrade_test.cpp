// Upgrading a deployment in place on the built agent: the upgrade test
// minion (a persistent volume, its version on /version) installed through
// the controller CLI, upgraded with `vesctl upgrade` to the versions the
// build packs of it, and refused what an install would refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/raw_http.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
namespace json = core::json;

// Names the package's directory on the node in installedVersions() and is the id the refusal cases
// claim, so it must equal the id inside the built upgrade-minion packages.
constexpr const char* kUpgradePackageID = "org.veskarine.minion.upgrade";
// A whole header line without its line break: it is passed as it is to vesctl's --header, and the
// raw request at the end adds the "\r\n" itself.
constexpr const char* kPackageType = "Content-Type: application/vnd.kelvariondm.minion+gzip";

// The "digest" and "signature" lines of a package's .sig file.
std::map<std::string, std::string> sigFile(const std::string& package) {
  // A file that can't be opened gives an empty map, not an error. Callers using at() then throw
  // and fail the test, while operator[] yields "" for the comparison.
  std::ifstream f(package + ".sig");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(f, line);) {
    // Splits at the first space, so "digest abc" becomes out["digest"] = "abc". A line without a
    // space is skipped, and a repeated key keeps its last value.
    const auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// A missing key, a value that is not a string and a v that is no object all give "", so a wrong
// answer fails a comparison with its text shown instead of throwing. Numbers need at(), as uid and
// restart_count do below.
std::string field(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

// The upgrade minion, version 1.0.0, installed with autostart and a
// configuration, running, with a note kept in its persistent volume.
class UpgradeE2E : public ::testing::Test {
 protected:
  // The order matters: dep must be set before gateway() builds its URL, and the snapshot is taken
  // while 1.0.0 runs. A failed ASSERT here makes gtest skip the test body, so the tests can rely
  // on both and on the note.
  void SetUp() override {
    ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
    auto id = node.install("upgrade-minion", true, {"--config", R"({"greeting":"one"})"});
    ASSERT_TRUE(id) << node.lastOutput << node.agent.stderrText();
    dep = *id;
    before = node.deployment(dep);
    ASSERT_EQ(field(before, "state"), "running") << json::encode(before);
    ASSERT_EQ(gateway("PUT", "/note", "kept across upgrades"), "kept");
  }

  // The body of a gateway request to the deployment ("" unless 200).
  std::string gateway(const std::string& method, const std::string& path, const std::string& body = "") {
    // Each call opens its own connection, so no request depends on one made before the version
    // behind the URL was replaced.
    Conn c(node.agent.gatewayPort);
    const std::string res =
        c.request(fmt::format("{} /services/{}{} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}", method, dep,
                              path, body.size(), body));
    if (statusOf(res) != 200) return "";
    // The 4 skips the blank line "\r\n\r\n" that ends the headers.
    return res.substr(res.find("\r\n\r\n") + 4);
  }

  // The versions of the package installed on the node.
  std::string installedVersions() {
    // Lists inside the agent's mount namespace, using its pid, because the directory is looked up
    // as the agent sees it. The second ls shows what is left in staging, dot files included, and
    // prints nothing when it is empty. So a result of exactly "1.1.0\n" means one installed
    // version and no leftover upload.
    return runCommand({"nsenter", "-t", std::to_string(node.agent.pid()), "-m", "sh", "-c",
                       std::string("ls /var/lib/kelvarion-veskarine/minions/packages/") + kUpgradePackageID +
                           "; ls -A /var/lib/kelvarion-veskarine/minions/packages/.staging"})
        .output;
  }

  // Actions of this deployment only, in the order the node lists them. Output that holds no JSON
  // object gives an empty list, which fails the Contains checks.
  std::vector<std::string> auditActions() {
    auto r = node.agent.vesctl({"-o", "json", "activity"});
    std::vector<std::string> out;
    auto v = outputJSON(r.output);
    if (!v.is_object()) return out;
    for (const auto& e : v.at("events").as_array()) {
      if (field(e, "deployment_id") == dep) out.push_back(field(e, "action"));
    }
    return out;
  }

  // gtest builds a new fixture for each test, so every test has its own node and an upgrade in one
  // is not seen by another.
  MinionNode node;
  std::string dep;
  // The deployment as it was on 1.0.0, against which the tests check what an upgrade must keep or
  // a refusal must not touch.
  json::Value before;
};

TEST_F(UpgradeE2E, KeepsDataIdConfigurationAndGatewayURL) {
  // Started ahead of the upgrade so that the watcher can see its events as they happen.
  Background watch({VESCTL_BINARY, "--node", node.agent.url(), "--config-dir", node.agent.vesctlConfigDir(), "watch",
                    "-o", "jsonl"});
  // No --config is given, so the configuration checked below can only be the one from the install.
  auto r = node.agent.vesctl({"-o", "json", "upgrade", dep, examplePackage("upgrade-minion-1.1.0")});
  ASSERT_EQ(r.status, 0) << r.output << node.agent.stderrText();
  const auto view = outputJSON(r.output);
  EXPECT_EQ(field(view, "deployment_id"), dep);
  EXPECT_EQ(field(view, "version"), "1.1.0");
  EXPECT_EQ(field(view, "digest"), sigFile(examplePackage("upgrade-minion-1.1.0"))["digest"]);
  EXPECT_EQ(field(view, "state"), "running");
  // Compared as JSON values, since field() would turn a number into "" on both sides and the check
  // would pass on anything.
  EXPECT_EQ(view.at("uid"), before.at("uid"));
  EXPECT_EQ(json::encode(view.at("configuration")), R"({"greeting":"one"})");
  EXPECT_EQ(view.at("restart_count"), before.at("restart_count")) << "an upgrade is no restart";

  // The same URL reaches the new version, which reads the old one's data.
  EXPECT_EQ(gateway("GET", "/version"), "1.1.0");
  EXPECT_EQ(gateway("GET", "/note"), "kept across upgrades");
  // Only the new version's files are left.
  EXPECT_EQ(installedVersions(), "1.1.0\n");
  EXPECT_THAT(auditActions(), ::testing::Contains("minion.upgraded"));
  EXPECT_TRUE(watch.waitFor("upgrade_complete")) << watch.output();
  EXPECT_THAT(r.output, HasSubstr("uploaded; the node is checking and installing it\n"))
      << "the upload's progress is shown";

  // Back to 1.0.0 with a new configuration, which replaces the old one.
  auto back = node.agent.vesctl(
      {"-o", "json", "upgrade", dep, examplePackage("upgrade-minion"), "--config", R"({"greeting":"two"})"});
  ASSERT_EQ(back.status, 0) << back.output << node.agent.stderrText();
  EXPECT_EQ(json::encode(outputJSON(back.output).at("configuration")), R"({"greeting":"two"})");
  EXPECT_EQ(gateway("GET", "/version"), "1.0.0");
  EXPECT_EQ(gateway("GET", "/note"), "kept across upgrades");
  EXPECT_EQ(installedVersions(), "1.0.0\n");
  watch.signal(SIGINT);
}

// A release whose entry point exits at once: the old version runs again,
// answering at the same URL, and the answer says why.
TEST_F(UpgradeE2E, AVersionThatDoesNotStartLeavesTheOldOneRunning) {
  Background watch({VESCTL_BINARY, "--node", node.agent.url(), "--config-dir", node.agent.vesctlConfigDir(), "watch",
                    "-o", "jsonl"});
  auto r = node.agent.vesctl({"-o", "json", "upgrade", dep, examplePackage("upgrade-minion-exit")});
  EXPECT_EQ(r.status, 1) << r.output;
  // The leading "\n" requires the message to start a line of its own. The same output also carries
  // the node's JSON answer, which is parsed next.
  EXPECT_THAT(r.output, HasSubstr("\nvesctl: upgrade org.veskarine.minion.upgrade@1.2.0 failed: "));
  const auto answer = outputJSON(r.output);
  EXPECT_EQ(field(answer, "code"), "MINION_UPGRADE_FAILED") << r.output;
  EXPECT_THAT(field(answer, "error"), HasSubstr("the new version did not start"));
  EXPECT_THAT(field(answer, "error"), HasSubstr("1.0.0 runs again"));

  const auto view = node.deployment(dep);
  EXPECT_EQ(field(view, "version"), "1.0.0");
  // The version alone would not show that the very same archive is back in use; the digest does.
  EXPECT_EQ(field(view, "digest"), field(before, "digest"));
  EXPECT_EQ(field(view, "state"), "running");
  EXPECT_EQ(gateway("GET", "/version"), "1.0.0");
  EXPECT_EQ(gateway("GET", "/note"), "kept across upgrades");
  EXPECT_EQ(installedVersions(), "1.0.0\n") << "the failed version's files are gone";
  EXPECT_THAT(auditActions(), ::testing::Contains("minion.upgrade_failed"));
  EXPECT_TRUE(watch.waitFor("upgrade_failed")) << watch.output();
  watch.signal(SIGINT);
}

// What an install would refuse, an upgrade refuses with the same status
// and code, and nothing changes.
TEST_F(UpgradeE2E, BadInputIsRefusedAndChangesNothing) {
  const std::string next = examplePackage("upgrade-minion-1.1.0");
  const auto nextSig = sigFile(next);
  const std::string echo = examplePackage("echo-minion");
  const auto echoSig = sigFile(echo);
  // One upload: the deployment goes into the URL, the package is the body and the next three
  // become headers, followed by the HTTP status and code expected. An empty signature means the
  // header is left out.
  struct Case {
    std::string name, deployment, package, packageID, digest, signature;
    int status;
    std::string code;
  };
  // Each row is right except for one disagreement, so the code tells which check refused it. With
  // echo's digest and signature sent beside the upgrade archive, those two agree with each other
  // and only the bytes differ, hence a digest mismatch; with the right digest and echo's
  // signature, the signature is what fails. at() makes a missing .sig entry throw instead of
  // quietly turning a row into the unsigned case.
  const std::vector<Case> cases = {
      {"another package's archive and id", dep, echo, kEchoPackageID, echoSig.at("digest"), echoSig.at("signature"),
       400, "MINION_PACKAGE_ID_MISMATCH"},
      {"another package's archive under this id", dep, echo, kUpgradePackageID, echoSig.at("digest"),
       echoSig.at("signature"), 400, "MINION_PACKAGE_ID_MISMATCH"},
      {"unsigned", dep, next, kUpgradePackageID, nextSig.at("digest"), "", 400, "MINION_ARCHIVE_INVALID"},
      {"signed for another archive", dep, next, kUpgradePackageID, nextSig.at("digest"), echoSig.at("signature"), 400,
       "MINION_SIGNATURE_INVALID"},
      {"digest of another archive", dep, next, kUpgradePackageID, echoSig.at("digest"), echoSig.at("signature"), 400,
       "MINION_DIGEST_MISMATCH"},
      {"unknown deployment", "dep-00000000000000000000000000000000", next, kUpgradePackageID, nextSig.at("digest"),
       nextSig.at("signature"), 404, "MINION_DEPLOYMENT_NOT_FOUND"},
      {"the version it runs", dep, examplePackage("upgrade-minion"), kUpgradePackageID,
       sigFile(examplePackage("upgrade-minion")).at("digest"),
       sigFile(examplePackage("upgrade-minion")).at("signature"), 409, "MINION_DUPLICATE_PACKAGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with `call`, which signs as the paired controller but lets each package header be set
    // wrong on its own.
    std::vector<std::string> args = {"call",
                                     "POST",
                                     "/api/v2/minions/deployments/" + c.deployment + "/upgrade",
                                     "--data",
                                     "@" + c.package,
                                     "--header",
                                     kPackageType,
                                     "--header",
                                     "X-Kelvarion-Package-ID: " + c.packageID,
                                     "--header",
                                     "X-Kelvarion-Package-Digest: " + c.digest};
    if (!c.signature.empty()) {
      args.insert(args.end(), {"--header", "X-Kelvarion-Package-Signature: " + c.signature});
    }
    auto r = node.agent.vesctl(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(fmt::format("HTTP {}", c.status)));
    EXPECT_EQ(field(outputJSON(r.output), "code"), c.code) << r.output;

    // Checked after every case, and on dep even when the case names another deployment, so the
    // trace names the upload that changed something.
    const auto view = node.deployment(dep);
    EXPECT_EQ(field(view, "version"), "1.0.0");
    EXPECT_EQ(field(view, "digest"), field(before, "digest"));
    EXPECT_EQ(field(view, "state"), "running");
    EXPECT_EQ(installedVersions(), "1.0.0\n");
  }
  // A request that is not signed at all never reaches the upgrade.
  Conn c(node.agent.port);
  const std::string res = c.request(fmt::format(
      "POST /api/v2/minions/deployments/{}/upgrade HTTP/1.1\r\nHost: node\r\n{}\r\nContent-Length: 1\r\n\r\nx", dep,
      kPackageType));
  EXPECT_EQ(statusOf(res), 401) << res;
  EXPECT_EQ(gateway("GET", "/note"), "kept across upgrades");
  EXPECT_EQ(gateway("GET", "/version"), "1.0.0");
}

}  // namespace
}  // namespace veskarine::e2e
