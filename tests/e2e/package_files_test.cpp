// What one minion can do to the files of another package and to the data
// of an uninstalled deployment, on the built agent: the broker example
// minion (its write-file, read-file and list-dir operations act as its
// own uid) is the attacker.
//
// Package files: a package whose archive is full of world-writable and
// set-id files and directories owned by a stranger is installed; the
// minion then tries to rewrite its manifest and panel. It must be refused,
// the API must show the permissions that were signed, and the installed
// files must be root's without set-id bits.
//
// Kept data and uid reuse: deployment A provisions a directory on a real
// volume (a loop device partition the agent's discovery sees) and writes a
// file there; it is uninstalled without deleting its data; deployment B is
// given the same uid and provisions on the same volume. B must not read
// A's file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/loopdev.hpp"
#include "tests/testutil/tempdir.hpp"
#include "tools/vespack/lib/keys.hpp"

namespace veskarine::e2e {
namespace {

namespace json = core::json;
using extract::testing::Entry;

constexpr const char* kStore = "/var/lib/kelvarion-veskarine/minions";
constexpr const char* kVictimID = "com.example.minion.victim";

// The victim's manifest: one permission, a panel.
std::string victimManifest(const std::string& permissions) {
  return std::string(R"({
  "kind": "veskarine-minion",
  "manifestVersion": 1,
  "id": ")") +
         kVictimID + R"(",
  "name": "Victim",
  "version": "1.0.0",
  "architectures": ["amd64"],
  "runtime": {"entryPoint": "bin/app", "persistence": "ephemeral", "ramLimitBytes": 67108864},
  "storage": {"persistentVolume": false, "hostAccess": "none"},
  "permissions": )" +
         permissions + R"(,
  "operations": ["status"],
  "panel": {"entryPoint": "panel/index.html"}
})";
}

std::string quoted(const std::string& s) {
  return json::encode(json::Value(std::string_view(s)));
}

struct Installed {
  std::string id;
  std::string output;
};

Installed install(MinionNode& node, std::vector<std::string> args) {
  args.insert(args.begin(), {"-o", "json", "install"});
  auto r = node.agent.vesctl(args);
  auto v = outputJSON(r.output);
  if (r.status != 0 || !v.is_object() || !v.as_object().contains("deployment_id")) return {"", r.output};
  return {std::string(v.at("deployment_id").as_string()), r.output};
}

CommandResult op(MinionNode& node, const std::string& id, const std::string& operation, const std::string& data) {
  return node.agent.vesctl({"-o", "json", "op", id, operation, "--data", data});
}

TEST(PackageFiles, AMinionCannotRewriteAnotherPackage) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText();

  // Built with the test's own tar writer (vespack drops set-id bits and
  // owners) and signed with the build's development key.
  const std::string signedPermissions = R"(["system.counters.read"])";
  const std::string archive =
      extract::testing::gzip(extract::testing::TarBuilder()
                                 .add(Entry{.type = '0',
                                            .name = "manifest.json",
                                            .body = victimManifest(signedPermissions),
                                            .mode = 0666,
                                            .uid = 1234,
                                            .gid = 1234})
                                 .add(Entry{.type = '5', .name = "bin/", .mode = 0777, .uid = 1234, .gid = 1234})
                                 .add(Entry{.type = '0',
                                            .name = "bin/app",
                                            .body = "#!/bin/sh\necho ready >&3\nsleep 600\n",
                                            .mode = 06777,
                                            .uid = 1234,
                                            .gid = 1234})
                                 .add(Entry{.type = '5', .name = "panel/", .mode = 03777, .uid = 1234, .gid = 1234})
                                 .add(Entry{.type = '0',
                                            .name = "panel/index.html",
                                            .body = "<html>victim</html>",
                                            .mode = 0666,
                                            .uid = 1234,
                                            .gid = 1234})
                                 .finish());
  const std::string pkg = (node.agent.workDir() / "victim.vkpkg").string();
  std::ofstream(pkg, std::ios::binary) << archive;
  auto sig = vespack::SignPackage(pkg, std::string(VK_EXAMPLES_DIR) + "/dev-signing.key");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  const Installed victim = install(node, {pkg, "--signature", sig->signature});
  ASSERT_FALSE(victim.id.empty()) << victim.output;
  const Installed attacker = install(node, {examplePackage("broker-minion"), "--autostart"});
  ASSERT_FALSE(attacker.id.empty()) << attacker.output;

  const std::string tree = std::string(kStore) + "/packages/" + kVictimID + "/1.0.0";
  const std::string forged = victimManifest(R"(["system.counters.read", "block-devices.list",
      "block-devices.mount-read-only", "storage.directory.provision"])");
  const std::string attempts[] = {"/manifest.json", "/panel/index.html", "/panel/login.html",
                                  "/bin/app",       "/bin/extra",        "/extra.json"};
  for (const std::string& rel : attempts) {
    auto r = op(node, attacker.id, "write-file",
                R"({"path":)" + quoted(tree + rel) + R"(,"content":)" + quoted(forged) + "}");
    EXPECT_NE(r.status, 0) << rel << " was written: " << r.output;
    EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << rel << ": " << r.output;
  }

  // The API shows what was signed, and nothing of the attempts.
  const json::Value view = node.deployment(victim.id);
  ASSERT_TRUE(view.is_object()) << node.lastOutput;
  EXPECT_EQ(json::encode(view.at("permissions")), R"(["system.counters.read"])") << json::encode(view);

  // Root's, writable by no one else, no set-id or sticky bit.
  for (const std::string& rel : {std::string(), std::string("/manifest.json"), std::string("/bin"),
                                 std::string("/bin/app"), std::string("/panel"), std::string("/panel/index.html")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(node.agent.inNamespace(tree + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_gid, 0u) << rel;
    EXPECT_EQ(st.st_mode & 07022, 0u) << rel << " mode " << std::oct << (st.st_mode & 07777);
  }
  std::ifstream manifest(node.agent.inNamespace(tree + "/manifest.json"));
  std::stringstream text;
  text << manifest.rdbuf();
  EXPECT_EQ(text.str(), victimManifest(signedPermissions));

  node.agent.signal(SIGTERM);
  EXPECT_EQ(node.agent.wait(std::chrono::seconds(20)), 0) << node.agent.stderrText();
}

// The deployment record of id as the agent keeps it.
json::Value recordOf(const AgentProcess& agent, const std::string& id) {
  std::ifstream f(agent.inNamespace(std::string(kStore) + "/deployments/" + id + ".json"));
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str()).valueOr(nullptr);
}

TEST(PackageFiles, KeptDataIsOutOfReachOfTheNextDeploymentWithTheSameUid) {
  if (auto why = testutil::loopDevicesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir("kept-data");  // outlives the disk
  testutil::LoopDisk disk;
  ASSERT_TRUE(disk.create(dir.path(), 40, {{"vol", 1, 33}}).ok());
  ASSERT_TRUE(disk.formatExt4(1, "").ok());
  const std::string partition = disk.name() + "p1";
  {
    MinionNode node;
    ASSERT_TRUE(node.start()) << node.agent.stderrText();
    // No udev runs: the record lsblk reads the file system type from is
    // written on the agent's own /run.
    std::ifstream devNumbers("/sys/class/block/" + partition + "/dev");
    std::string majorMinor;
    devNumbers >> majorMinor;
    ASSERT_FALSE(majorMinor.empty());
    std::filesystem::create_directories(node.agent.inNamespace("/run/udev/data"));
    std::ofstream(node.agent.inNamespace("/run/udev/data/b" + majorMinor)) << "E:ID_FS_TYPE=ext4\n";
    const std::string provision = R"({"location_id":"volume:)" + partition + R"(","purpose":"media"})";

    const Installed a = install(node, {examplePackage("broker-minion"), "--autostart"});
    ASSERT_FALSE(a.id.empty()) << a.output;
    auto made = op(node, a.id, "storage.directory.provision", provision);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string media(outputJSON(made.output).at("path").as_string());
    auto wrote = op(node, a.id, "write-file", R"({"path":)" + quoted(media + "/secret") + R"(,"content":"A's"})");
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    const json::Value recordA = recordOf(node.agent, a.id);
    ASSERT_TRUE(recordA.is_object());
    const std::int64_t uid = recordA.at("uid").to_number<std::int64_t>();

    auto gone = node.agent.vesctl({"-o", "json", "uninstall", a.id});
    ASSERT_EQ(gone.status, 0) << gone.output;

    const Installed b = install(node, {examplePackage("broker-minion"), "--autostart"});
    ASSERT_FALSE(b.id.empty()) << b.output;
    EXPECT_EQ(recordOf(node.agent, b.id).at("uid").to_number<std::int64_t>(), uid) << "the uid is given out again";
    auto mine = op(node, b.id, "storage.directory.provision", provision);
    ASSERT_EQ(mine.status, 0) << mine.output;
    const std::string bMedia(outputJSON(mine.output).at("path").as_string());
    const std::string minions = bMedia.substr(0, bMedia.rfind("/" + b.id + "/"));
    const std::string kept = minions + "/" + a.id;

    // Everything B could try on what A left: refused.
    struct Attempt {
      std::string operation, path;
    } const attempts[] = {
        {"read-file", kept + "/media/secret"},
        {"list-dir", kept},
        {"list-dir", kept + "/media"},
        {"write-file", kept + "/media/secret"},
    };
    for (const Attempt& t : attempts) {
      auto r = op(node, b.id, t.operation, R"({"path":)" + quoted(t.path) + R"(,"content":"B's"})");
      EXPECT_NE(r.status, 0) << t.operation << " " << t.path << ": " << r.output;
      EXPECT_EQ(r.output.find("A's"), std::string::npos) << r.output;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(node.agent.inNamespace(kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(node.agent.inNamespace(kept + "/media/secret").c_str(), &st), 0) << "the data is kept";
    EXPECT_EQ(st.st_uid, 0u);

    // B's own data is B's, and goes with it: the volume is free again.
    auto cleaned = node.agent.vesctl({"-o", "json", "uninstall", b.id, "--delete-data"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.output;
    node.agent.signal(SIGTERM);
    EXPECT_EQ(node.agent.wait(std::chrono::seconds(20)), 0) << node.agent.stderrText();
  }
}

}  // namespace
}  // namespace veskarine::e2e
