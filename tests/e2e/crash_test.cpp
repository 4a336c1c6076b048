// Crash consistency of the agent's durable state. The agent is killed with
// SIGKILL at random moments while it appends audit records, installs and
// uninstalls packages and pairs controllers, and is started again on the
// same disk every time, so that state accumulates over hundreds of kills.
// After every restart: it serves; the audit file (torn last lines
// included, which the test puts there now and then), deployment records,
// controller files and identity load; nothing the API acknowledged before
// the kill is lost; no deployment is listed half-installed; and no staged
// archive, extraction directory, unrecorded package version or temporary
// file of an interrupted record write is left behind.
//
// The kill points are drawn from a seed that the test prints; set
// CRASH_TEST_SEED to replay one (timing still varies from run to run).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/crash_node.hpp"

namespace veskarine::e2e {
namespace {

namespace json = core::json;

std::uint64_t testSeed() {
  if (const char* s = std::getenv("CRASH_TEST_SEED"); s != nullptr && *s != '\0') return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Prints the seed with the test's result, so a failure can be replayed.
struct Seeded {
  std::uint64_t seed = testSeed();
  std::mt19937_64 rng{seed};
  Seeded() { std::printf("crash test seed: CRASH_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed)); }
  int below(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  std::chrono::milliseconds upTo(int ms) { return std::chrono::milliseconds(below(ms + 1)); }
};

// What start-up says when something durable did not load or could not be
// cleaned up (and what a sanitizer build says about a fault).
// A deployment recorded with a release that cannot start fails its boot
// start, and says so (reconcileMayFail).
void expectCleanStart(AgentProcess& agent, bool reconcileMayFail = false) {
  const std::string log = agent.stderrText();
  for (const char* bad : {"audit log: starting fresh", "boot reconciliation:", "remove install leftover",
                          "remove unrecorded package", "runtime error:", "Sanitizer"}) {
    if (reconcileMayFail && std::string_view(bad) == "boot reconciliation:") continue;
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  }
}

// The audit file's lines split into the records that decode and the
// lines that do not (torn by a kill).
struct AuditFile {
  std::vector<json::Value> records;
  int torn = 0;
};

AuditFile readAudit(const NodeState& st) {
  AuditFile f;
  for (const std::string& line : st["audit.json"]) {
    auto v = json::parse(line);
    if (v && v->is_object() && v->as_object().contains("action") && v->as_object().contains("time")) {
      f.records.push_back(std::move(*v));
    } else {
      ++f.torn;
    }
  }
  return f;
}

std::string field(const json::Value& rec, const char* key) {
  if (!rec.is_object() || !rec.as_object().contains(key) || !rec.at(key).is_string()) return "";
  return std::string(rec.at(key).as_string());
}

// The restarted agent serves the audit file it loaded: its activity
// listing holds the newest records of each of the log's two lists, traffic
// (here the failed pairing confirms) and everything else (the failed
// uploads), which is the file's tail of each, merged in file order, record
// for record.
void expectActivityIsFileTail(CrashNode& node, const AuditFile& file) {
  constexpr std::size_t kViewed = 200;  // of each list
  auto r = node.agent().vesctl({"-o", "json", "activity"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto v = outputJSON(r.output);
  ASSERT_TRUE(v.is_object() && v.at("events").is_array()) << r.output;
  const auto& events = v.at("events").as_array();
  std::vector<const json::Value*> tail;
  std::size_t traffic = 0, other = 0;
  for (auto it = file.records.rbegin(); it != file.records.rend(); ++it) {
    const std::string action = field(*it, "action");
    std::size_t& n =
        action.starts_with("gateway.") || action == "log_line" || action == "pairing.confirm_failed" ? traffic : other;
    if (n < kViewed) {
      ++n;
      tail.push_back(&*it);
    }
  }
  std::reverse(tail.begin(), tail.end());
  ASSERT_EQ(events.size(), tail.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    for (const char* key : {"time", "actor", "action", "deployment_id", "package_id"}) {
      ASSERT_EQ(field(events[i], key), field(*tail[i], key)) << key << " of event " << i;
    }
  }
}

// Staged archives and extraction directories: none may survive a start.
void expectNoInstallLeftovers(const NodeState& st) {
  EXPECT_TRUE(st["minions/packages/.staging"].empty())
      << "left in staging: " << fmt::format("{}", fmt::join(st["minions/packages/.staging"], " "));
}

// What an atomic write cut short by a kill leaves beside its target: none
// may survive a start in the directories the agent writes records to.
void expectNoWriteTemporaries(const NodeState& st) {
  for (const char* dir : {"minions/deployments", "agent/controllers", "audit"}) {
    EXPECT_EQ(st.countContaining(dir, ".tmp-"), 0) << dir << ": " << fmt::format("{}", fmt::join(st[dir], " "));
  }
}

// Figures gathered over a test, printed at its end.
struct Figures {
  int kills = 0, acked = 0, unacked = 0;
  int stagingAfterKill = 0;                 // staged archives and extraction dirs a kill left
  std::map<std::string, int> tmpAfterKill;  // atomic-write temporaries on the image after a kill, by directory
  int tornLines = 0;                        // audit lines a kill cut short (most seen at once)
  void print(const char* what) const {
    std::printf(
        "%s: %d kills, %d acknowledged and %d interrupted operations; after the kills the image held "
        "%d staged archives or extraction dirs in all; at most %d torn audit lines at once\n",
        what, kills, acked, unacked, stagingAfterKill, tornLines);
    for (const auto& [dir, n] : tmpAfterKill) {
      std::printf("  atomic-write temporaries in %s after the kills: %d in all\n", dir.c_str(), n);
    }
  }
};

// What a kill left on the image, read while no agent runs.
void countKillLeftovers(const CrashNode& node, Figures& fig) {
  fig.stagingAfterKill += static_cast<int>(node.imageDir("/minions/packages/.staging").size());
  for (const char* dir : {"/minions/deployments", "/agent/controllers", "/audit"}) {
    for (const auto& name : node.imageDir(dir)) fig.tmpAfterKill[dir] += name.find(".tmp-") != std::string::npos;
  }
}

// Kills the agent and looks at what the kill left on the image.
::testing::AssertionResult killNode(CrashNode& node, Figures& fig) {
  if (!node.kill()) return ::testing::AssertionFailure() << "the image stayed attached after the kill";
  ++fig.kills;
  countKillLeftovers(node, fig);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult restartNode(CrashNode& node) {
  if (!node.restart()) return ::testing::AssertionFailure() << "no restart:\n" << node.agent().stderrText();
  return ::testing::AssertionSuccess();
}

// ---- audit appends ----

// Audited requests from several connections at once, each carrying a tag
// of its own that its audit record keeps: failed pairing confirmations
// (open; the tag is the actor) and signed uploads the store refuses after
// staging them (the tag is the package id).
struct Acked {
  std::string tag;
  core::Time sent;  // before the request went out: its record is younger
};

class AuditLoad {
 public:
  AuditLoad(CrashNode& node, int round, const vesctl::Credentials& creds) {
    const int port = node.agent().port;
    for (int t = 0; t < 3; ++t) {
      workers_.emplace_back([this, port, round, t] {
        Conn c(port);
        for (int n = 0; c.ok() && !stop_ && n < 40; ++n) {
          const std::string tag = fmt::format("crash-{}-{}-{}", round, t, n);
          const std::string body = R"({"code":"000000","controller_id":")" + tag + R"(","label":"x"})";
          const core::Time sent = core::Time::now();
          const std::string res = c.request(
              fmt::format("POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body));
          if (statusOf(res) != 401) break;
          ack({tag, sent});
        }
      });
    }
    workers_.emplace_back([this, port, round, creds] {
      Conn c(port);
      const std::string archive(32 * 1024, 'z');
      for (int n = 0; c.ok() && !stop_ && n < 20; ++n) {
        const std::string tag = fmt::format("crash.upload.{}.{}", round, n);
        const std::string headers = fmt::format(
            "Content-Type: application/vnd.kelvariondm.minion+gzip\r\nX-Kelvarion-Package-ID: {}\r\n"
            "X-Kelvarion-Package-Digest: {}\r\nX-Kelvarion-Package-Signature: {}\r\n",
            tag, std::string(64, 'a'), std::string(128, 'b'));
        const core::Time sent = core::Time::now();
        const std::string res =
            c.request(signedRequest(creds, "POST", "/api/v2/minions/install-package", headers, archive));
        if (statusOf(res) != 400 || res.find("MINION_DIGEST_MISMATCH") == std::string::npos) break;
        ack({tag, sent});
      }
    });
  }
  // Stops the senders (the agent is gone by now) and returns the
  // requests that were answered.
  std::vector<Acked> finish() {
    stop_ = true;
    for (auto& w : workers_) w.join();
    workers_.clear();
    return acked_;
  }
  ~AuditLoad() { finish(); }

 private:
  void ack(Acked a) {
    std::lock_guard lock(mu_);
    acked_.push_back(std::move(a));
  }
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Acked> acked_;
  std::vector<std::thread> workers_;
};

TEST(Crash, AuditAppendsSurviveKills) {
  Seeded s;
  CrashNode node;
  ASSERT_TRUE(node.start()) << node.agent().stderrText() << node.lastOutput();
  const auto creds = node.credentials();
  Figures fig;
  std::vector<Acked> allAcked;
  constexpr int kRounds = 100;
  constexpr std::size_t kLoaded = 500;  // the newest records start-up keeps
  int injected = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Now and then the file ends in a torn line, as an append cut short by
    // a power loss leaves it (a kill never tears a write): the records
    // appended after it must not be glued to it.
    if (round % 10 == 5) {
      auto torn = node.inNamespace(R"(f=/var/lib/kelvarion-veskarine/audit/audit.json
l=$(tail -n 1 "$f"); printf '%s' "${l%%,\"action\"*}" >>"$f")");
      ASSERT_EQ(torn.status, 0) << torn.output;
      ++injected;
    }
    std::vector<Acked> acked;
    {
      AuditLoad load(node, round, creds);
      std::this_thread::sleep_for(s.upTo(200));
      ASSERT_TRUE(killNode(node, fig)) << "round " << round;
      acked = load.finish();
    }
    ASSERT_TRUE(restartNode(node)) << "round " << round;
    fig.acked += static_cast<int>(acked.size());
    allAcked.insert(allAcked.end(), acked.begin(), acked.end());

    expectCleanStart(node.agent());
    const NodeState st = node.state();
    expectNoInstallLeftovers(st);
    expectNoWriteTemporaries(st);
    const AuditFile file = readAudit(st);
    fig.tornLines = std::max(fig.tornLines, file.torn);
    ASSERT_FALSE(file.records.empty());
    // The records start-up loads: the file's newest ones.
    const std::size_t first = file.records.size() > kLoaded ? file.records.size() - kLoaded : 0;
    std::set<std::string> tags;
    for (std::size_t i = first; i < file.records.size(); ++i) {
      tags.insert(field(file.records[i], "actor"));
      tags.insert(field(file.records[i], "package_id"));
    }
    // Every answered request whose record is younger than the oldest one
    // loaded is there (a margin covers records stamped just before
    // taking the log's lock in another order).
    auto oldest = core::parseRFC3339(field(file.records[first], "time"));
    ASSERT_TRUE(oldest.ok()) << file.records[first];
    const core::Time bound = *oldest + core::Duration(std::chrono::milliseconds(50));
    for (const auto& a : allAcked) {
      if (a.sent > bound) {
        EXPECT_TRUE(tags.contains(a.tag)) << "round " << round << ": lost " << a.tag;
      }
    }
    for (const auto& a : acked) EXPECT_TRUE(tags.contains(a.tag)) << "round " << round << ": lost " << a.tag;
    EXPECT_GE(file.records.size(), std::min(kLoaded, allAcked.size())) << "round " << round;
    expectActivityIsFileTail(node, file);
    if (HasFailure()) break;
  }
  EXPECT_EQ(node.stop(), 0) << node.agent().stderrText();
  std::printf("%d torn lines put at the end of the audit file\n", injected);
  fig.print("audit appends");
}

// ---- pairing records ----

TEST(Crash, ControllerRecordsSurviveKills) {
  Seeded s;
  CrashNode node;
  ASSERT_TRUE(node.start()) << node.agent().stderrText() << node.lastOutput();
  Figures fig;
  const std::string nodeID = node.credentials().nodeID;
  ASSERT_FALSE(nodeID.empty());
  std::map<std::string, std::string> secrets;                 // acknowledged pairings: id -> secret
  std::vector<std::pair<std::string, std::string>> replaced;  // id, secret replaced by an acknowledged re-pairing
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::string> thisRound;
    std::mt19937_64 workerRng(s.rng());
    std::thread worker([&] {
      Conn c(node.agent().port);
      for (int n = 0; c.ok() && !stop; ++n) {
        // Now and then an existing controller pairs again: its file is
        // replaced and its old secret must stop working.
        std::string id = fmt::format("ctl-{}-{}", round, n);
        if (!secrets.empty() && workerRng() % 4 == 0) {
          auto it = secrets.begin();
          std::advance(it, static_cast<long>(workerRng() % secrets.size()));
          id = it->first;
        }
        const std::string old = secrets.contains(id) ? secrets[id] : "";
        // The offer is forgotten by a restart and used up by a pairing.
        const std::string init =
            c.request("POST /api/v2/pairing/init HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n");
        if (statusOf(init) != 200) break;
        const std::string body =
            fmt::format(R"({{"code":"{}","controller_id":"{}","label":"L {}"}})", kTestPairingCode, id, n);
        secrets.erase(id);  // unknown until answered
        const std::string res = c.request(fmt::format(
            "POST /api/v2/pairing/confirm HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        if (statusOf(res) != 200) break;
        auto v = json::parse(bodyOf(res));
        if (!v || !v->is_object() || !v->as_object().contains("shared_secret")) break;
        secrets[id] = std::string(v->at("shared_secret").as_string());
        if (!old.empty()) replaced.emplace_back(id, old);
        thisRound.push_back(id);
      }
    });
    std::this_thread::sleep_for(s.upTo(120));
    const auto killed = killNode(node, fig);
    stop = true;
    worker.join();
    ASSERT_TRUE(killed) << "round " << round;
    ASSERT_TRUE(restartNode(node)) << "round " << round;
    fig.acked += static_cast<int>(thisRound.size());
    expectCleanStart(node.agent());

    // Every acknowledged controller has its file, and its secret signs.
    const NodeState st = node.state();
    expectNoWriteTemporaries(st);
    for (const char* name : {"identity.key", "identity.crt", "node_id"}) {
      EXPECT_NE(std::find(st["agent"].begin(), st["agent"].end(), name), st["agent"].end()) << name;
    }
    std::set<std::string> files(st["agent/controllers"].begin(), st["agent/controllers"].end());
    for (const auto& [id, secret] : secrets)
      EXPECT_TRUE(files.contains(id + ".json")) << "round " << round << ": " << id;
    std::vector<std::string> probe = thisRound;
    for (int i = 0; i < 4 && !secrets.empty(); ++i) {
      auto it = secrets.begin();
      std::advance(it, s.below(static_cast<int>(secrets.size())));
      probe.push_back(it->first);
    }
    if (round == kRounds - 1) {
      probe.clear();
      for (const auto& [id, secret] : secrets) probe.push_back(id);
    }
    Conn c(node.agent().port);
    // The identity the node started with is the one it loads.
    const std::string info = c.request("GET /api/v2/system/info HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_NE(info.find("\"node_id\":\"" + nodeID + "\""), std::string::npos) << "round " << round << "\n" << info;
    for (const auto& id : probe) {
      if (!secrets.contains(id)) continue;  // paired again later, unanswered
      vesctl::Credentials cr{.controllerID = id, .sharedSecretHex = secrets[id]};
      const std::string res = c.request(signedRequest(cr, "GET", "/api/v2/system/hardware"));
      EXPECT_EQ(statusOf(res), 200) << "round " << round << ": controller " << id << "\n" << res;
    }
    for (const auto& [id, old] : replaced) {
      if (!secrets.contains(id) || secrets[id] == old) continue;
      vesctl::Credentials cr{.controllerID = id, .sharedSecretHex = old};
      EXPECT_EQ(statusOf(c.request(signedRequest(cr, "GET", "/api/v2/system/hardware"))), 401)
          << "round " << round << ": the replaced secret of " << id << " still works";
    }
    replaced.clear();
    if (HasFailure()) break;
  }
  EXPECT_EQ(node.stop(), 0) << node.agent().stderrText();
  std::printf("%zu controllers paired and kept\n", secrets.size());
  fig.print("pairing records");
}

// ---- installs and uninstalls ----

// One installable version of the echo example: its package and what an
// installation of it must hold.
struct Version {
  std::string version, package, listing;
};

std::string localListing(const std::string& dir) {
  return runCommand({"sh", "-c", "cd '" + dir + "' && " + kTreeListing}).output;
}

// The example as built, and copies of it under other versions (packed and
// signed with the build's development key), so that several deployments
// of the package can exist at once.
std::vector<Version> echoVersions(const std::filesystem::path& work) {
  const std::string stage = std::string(VK_EXAMPLES_DIR) + "/echo-minion.stage";
  std::vector<Version> out{{"1.0.0", examplePackage("echo-minion"), localListing(stage)}};
  const std::string vespack = (std::filesystem::path(VESCTL_BINARY).parent_path() / "vespack").string();
  const std::string key = std::string(VK_EXAMPLES_DIR) + "/dev-signing.key";
  if (!std::filesystem::exists(vespack)) return out;
  for (const char* v : {"1.0.1", "1.0.2"}) {
    const auto dir = work / (std::string("echo-") + v);
    std::filesystem::copy(stage, dir, std::filesystem::copy_options::recursive);
    std::string manifest;
    {
      std::ifstream f(dir / "manifest.json");
      std::stringstream ss;
      ss << f.rdbuf();
      manifest = ss.str();
    }
    const auto at = manifest.find("\"1.0.0\"");
    if (at == std::string::npos) continue;
    manifest.replace(at, 7, std::string("\"") + v + "\"");
    std::ofstream(dir / "manifest.json", std::ios::trunc) << manifest;
    const std::string pkg = (work / (std::string("echo-") + v + ".vkpkg")).string();
    if (runCommand({vespack, "build", dir.string(), "-o", pkg}).status != 0) continue;
    auto sig = runCommand({"sh", "-c", "'" + vespack + "' sign '" + pkg + "' --key '" + key + "' > '" + pkg + ".sig'"});
    if (sig.status != 0) continue;
    out.push_back({v, pkg, localListing(dir.string())});
  }
  return out;
}

// What the test knows of one version: installed (with its deployment)
// or not, as last acknowledged; unknown after an interrupted operation.
struct Known {
  enum { kAbsent, kPresent, kUnknown } state = kAbsent;
  std::string deploymentID;
};

TEST(Crash, InstallsAndUninstallsSurviveKills) {
  Seeded s;
  CrashNode node;
  ASSERT_TRUE(node.start()) << node.agent().stderrText() << node.lastOutput();
  const auto work = node.agent().workDir() / "packages";
  std::filesystem::create_directories(work);
  const std::vector<Version> versions = echoVersions(work);
  std::printf("%zu versions of the echo example\n", versions.size());
  std::map<std::string, Known> known;
  for (const auto& v : versions) known[v.version] = {};

  Figures fig;
  int started = 0, removedUnrecorded = 0, orphanData = 0, earlyKills = 0;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> killed{false};
    std::mt19937_64 workerRng(s.rng());
    std::thread worker([&] {
      for (;;) {
        // Install a version that is not installed, or uninstall one that is.
        std::vector<const Version*> absent, present;
        for (const auto& v : versions) (known[v.version].state == Known::kPresent ? present : absent).push_back(&v);
        const bool install = present.empty() || (!absent.empty() && workerRng() % 2 == 0);
        const Version& v = *(install ? absent : present)[workerRng() % (install ? absent : present).size()];
        Known& k = known[v.version];
        const std::string id = k.deploymentID;
        k.state = Known::kUnknown;
        CommandResult r;
        if (install) {
          std::vector<std::string> args = {"-o", "json", "install", v.package};
          if (workerRng() % 2 == 0) args.push_back("--autostart");
          r = node.agent().vesctl(args);
          auto out = outputJSON(r.output);
          if (r.status == 0 && out.is_object() && out.as_object().contains("deployment_id")) {
            k = {Known::kPresent, std::string(out.at("deployment_id").as_string())};
          }
        } else {
          r = node.agent().vesctl({"-o", "json", "uninstall", id});
          if (r.status == 0 && r.output == "{\"ok\":true}\n") k = {Known::kAbsent, ""};
        }
        if (k.state == Known::kUnknown) {
          // Only the kill may end an operation early.
          if (!killed) ADD_FAILURE() << "round " << round << ": " << r.output;
          ++fig.unacked;
          return;
        }
        ++fig.acked;
      }
    });
    std::this_thread::sleep_for(s.upTo(700));
    killed = true;
    const auto dead = killNode(node, fig);
    worker.join();
    ASSERT_TRUE(dead) << "round " << round;
    // Now and then the next start is killed too, before or just after it
    // begins to serve: in the middle of its own clean-up and of starting
    // the autostart deployments.
    if (s.below(4) == 0) {
      ASSERT_TRUE(node.startAndKill(s.upTo(400))) << "round " << round;
      ++fig.kills;
      ++earlyKills;
      countKillLeftovers(node, fig);
    }
    ASSERT_TRUE(restartNode(node)) << "round " << round;
    expectCleanStart(node.agent());
    const std::string log = node.agent().stderrText();
    for (auto p = log.find("which no deployment records"); p != std::string::npos;
         p = log.find("which no deployment records", p + 1)) {
      ++removedUnrecorded;
    }

    auto listed = node.agent().vesctl({"-o", "json", "deployments"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto deployments = outputJSON(listed.output).at("deployments").as_array();
    const NodeState st = node.state();
    expectNoInstallLeftovers(st);
    expectNoWriteTemporaries(st);

    // What the API lists against what was acknowledged.
    std::map<std::string, std::string> byVersion;  // version -> deployment id
    std::set<std::string> ids;
    for (const auto& d : deployments) {
      const std::string ver = field(d, "version"), id = field(d, "deployment_id");
      ASSERT_TRUE(known.contains(ver)) << d;
      EXPECT_FALSE(byVersion.contains(ver)) << "two deployments of " << ver;
      byVersion[ver] = id;
      ids.insert(id);
    }
    for (auto& [ver, k] : known) {
      if (k.state == Known::kPresent) {
        EXPECT_EQ(byVersion[ver], k.deploymentID)
            << "round " << round << ": acknowledged install of " << ver << " lost";
      } else if (k.state == Known::kAbsent) {
        EXPECT_FALSE(byVersion.contains(ver))
            << "round " << round << ": acknowledged uninstall of " << ver << " undone";
      }
      k = byVersion.contains(ver) ? Known{Known::kPresent, byVersion[ver]} : Known{};
    }

    // Every listed deployment is complete on disk and runs.
    for (const auto& d : deployments) {
      const std::string ver = field(d, "version"), id = field(d, "deployment_id");
      const auto& v =
          *std::find_if(versions.begin(), versions.end(), [&](const Version& x) { return x.version == ver; });
      EXPECT_EQ(
          node.treeListing("/var/lib/kelvarion-veskarine/minions/packages/" + std::string(kEchoPackageID) + "/" + ver),
          v.listing)
          << "round " << round << ": " << ver << " is incomplete";
      if (field(d, "state") != "running") {
        EXPECT_FALSE(d.at("autostart").as_bool()) << "round " << round << ": autostart deployment not running: " << d;
        auto r = node.agent().vesctl({"-o", "json", "start", id});
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.output;
        EXPECT_EQ(outputJSON(r.output).at("state"), "running") << r.output;
        ++started;
      }
    }
    // Nothing on disk that no record names: package versions, records.
    for (const auto& path : st["versions"]) {
      const std::string ver = path.substr(path.find('/') + 1);
      EXPECT_TRUE(byVersion.contains(ver)) << "round " << round << ": unrecorded package " << path;
    }
    int orphans = 0;
    for (const auto& name : st["minions/data"]) orphans += !ids.contains(name);
    orphanData = std::max(orphanData, orphans);
    for (const auto& name : st["minions/deployments"]) {
      EXPECT_TRUE(name.ends_with(".json") && ids.contains(name.substr(0, name.size() - 5)))
          << "round " << round << ": stray record " << name;
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(node.stop(), 0) << node.agent().stderrText();
  std::printf(
      "%d of the kills during start-up; %d stopped deployments started after a restart; %d unrecorded package "
      "versions removed at start; at most %d data directories of no deployment at once\n",
      earlyKills, started, removedUnrecorded, orphanData);
  fig.print("installs and uninstalls");
}

// ---- upgrades ----

// One deployment of the upgrade test minion (a persistent volume, its
// version on /version) upgraded over and over between the versions the
// build packs of it, one of which exits before it is ready (so the
// switch back is interrupted too), with the agent killed at random
// moments. After every restart the record names one version, that
// version is installed completely and is the only one on disk, and the
// deployment keeps its id, uid and data.
TEST(Crash, UpgradesSurviveKills) {
  Seeded s;
  CrashNode node;
  ASSERT_TRUE(node.start()) << node.agent().stderrText() << node.lastOutput();
  const std::string packageID = "org.veskarine.minion.upgrade";
  struct Release {
    std::string version, package, listing;
    bool starts;
  };
  const std::string examples = VK_EXAMPLES_DIR;
  std::vector<Release> releases;
  struct Built {
    const char *name, *version;
    bool starts;
  };
  for (const Built& b : {Built{"upgrade-minion", "1.0.0", true}, Built{"upgrade-minion-1.1.0", "1.1.0", true},
                         Built{"upgrade-minion-exit", "1.2.0", false}}) {
    releases.push_back({b.version, examplePackage(b.name), localListing(examples + "/" + b.name + ".stage"), b.starts});
  }
  auto install = node.agent().vesctl({"-o", "json", "install", releases[0].package, "--autostart"});
  ASSERT_EQ(install.status, 0) << install.output;
  const auto installed = outputJSON(install.output);
  const std::string dep = field(installed, "deployment_id");
  const auto uid = installed.at("uid");
  auto gateway = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    Conn c(node.agent().gatewayPort);
    const std::string res =
        c.request(fmt::format("{} /services/{}{} HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n{}", method, dep,
                              path, body.size(), body));
    return statusOf(res) == 200 ? bodyOf(res) : "";
  };
  ASSERT_EQ(gateway("PUT", "/note", "kept through kills"), "kept");

  Figures fig;
  std::string current = "1.0.0";  // as last acknowledged
  int upgraded = 0, rolledBack = 0, bothOnImage = 0, brokenRecorded = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> killed{false};
    std::string pending;  // the version of an upgrade the kill interrupted
    std::mt19937_64 workerRng(s.rng());
    std::thread worker([&] {
      for (;;) {
        std::vector<const Release*> others;
        for (const auto& r : releases)
          if (r.version != current) others.push_back(&r);
        const Release& next = *others[workerRng() % others.size()];
        pending = next.version;
        auto r = node.agent().vesctl({"-o", "json", "upgrade", dep, next.package});
        const std::string code = field(outputJSON(r.output), "code");
        if (r.status == 0) {
          current = next.version;
          ++upgraded;
        } else if (code == "MINION_UPGRADE_FAILED" && !next.starts) {
          ++rolledBack;
        } else {
          // Only the kill may end an upgrade otherwise.
          if (!killed) ADD_FAILURE() << "round " << round << ": " << r.output;
          ++fig.unacked;
          return;
        }
        pending.clear();
        ++fig.acked;
      }
    });
    std::this_thread::sleep_for(s.upTo(900));
    killed = true;
    const auto dead = killNode(node, fig);
    worker.join();
    ASSERT_TRUE(dead) << "round " << round;
    bothOnImage += node.imageDir("/minions/packages/" + packageID).size() > 1;
    if (s.below(4) == 0) {
      ASSERT_TRUE(node.startAndKill(s.upTo(400))) << "round " << round;
      ++fig.kills;
      countKillLeftovers(node, fig);
    }
    ASSERT_TRUE(restartNode(node)) << "round " << round;

    auto listed = node.agent().vesctl({"-o", "json", "deployments"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto deployments = outputJSON(listed.output).at("deployments").as_array();
    ASSERT_EQ(deployments.size(), 1u) << listed.output;
    const auto& d = deployments[0];
    EXPECT_EQ(field(d, "deployment_id"), dep);
    EXPECT_EQ(d.at("uid"), uid);
    const std::string version = field(d, "version");
    EXPECT_TRUE(version == current || (!pending.empty() && version == pending))
        << "round " << round << ": recorded " << version << ", acknowledged " << current << ", pending " << pending;
    const auto release =
        std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.version == version; });
    ASSERT_NE(release, releases.end()) << d;
    expectCleanStart(node.agent(), !release->starts);
    EXPECT_EQ(field(d, "digest"),
              core::trimSpace(runCommand({"sh", "-c", "sha256sum '" + release->package + "' | cut -d' ' -f1"}).output));
    EXPECT_EQ(node.treeListing("/var/lib/kelvarion-veskarine/minions/packages/" + packageID + "/" + version),
              release->listing)
        << "round " << round << ": " << version << " is incomplete";
    const NodeState st = node.state();
    expectNoInstallLeftovers(st);
    expectNoWriteTemporaries(st);
    EXPECT_EQ(st["versions"], std::vector<std::string>{packageID + "/" + version}) << "round " << round;

    // A release that starts runs again (autostart), with its data.
    if (release->starts) {
      EXPECT_EQ(field(d, "state"), "running") << "round " << round << ": " << d;
      EXPECT_EQ(gateway("GET", "/version"), version) << "round " << round;
      EXPECT_EQ(gateway("GET", "/note"), "kept through kills") << "round " << round;
    } else {
      ++brokenRecorded;
    }
    current = version;
    if (HasFailure()) break;
  }
  EXPECT_EQ(node.stop(), 0) << node.agent().stderrText();
  std::printf(
      "%d upgrades and %d switches back acknowledged; %d kills left two versions on the image; the release that "
      "does not start was recorded after %d kills\n",
      upgraded, rolledBack, bothOnImage, brokenRecorded);
  fig.print("upgrades");
}

}  // namespace
}  // namespace veskarine::e2e
