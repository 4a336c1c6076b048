// The systemd units of systemd/ and their contract with the agent: systemd
// reads them without a complaint; their command lines are flags the agent
// accepts and select the mode and state directory each node needs; systemd
// waits longer for the agent to stop than the agent's own shutdown bound;
// vesstate-init comes first but never keeps the agent from starting.
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/testutil/run.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kSource = VESKARINE_SOURCE_DIR;
const std::string kUnitDir = kSource + "/systemd";
// Where the Debian package and `cmake --install` put the agent.
const std::string kInstalledAgent = "/usr/sbin/veskarine-agent";

// A unit file: each section's assignments in order, comments and blank
// lines dropped (the units use no continuation lines).
struct Unit {
  std::multimap<std::string, std::string> entries;  // "Section.Key" -> value

  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    for (auto [it, end] = entries.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  }
  std::string one(const std::string& key) const {
    const auto values = all(key);
    EXPECT_EQ(values.size(), 1u) << key;
    return values.empty() ? "" : values.back();
  }
  // Every word of every value of key: the list settings (After=, Wants=).
  std::vector<std::string> words(const std::string& key) const {
    std::vector<std::string> out;
    for (const std::string& v : all(key)) {
      for (std::string_view w : core::fields(v)) out.emplace_back(w);
    }
    return out;
  }
  bool has(const std::string& key) const { return entries.count(key) != 0; }
};

Unit parseUnit(const std::string& text) {
  Unit u;
  std::string section;
  for (std::string_view raw : core::split(text, "\n")) {
    const std::string_view line = core::trimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    EXPECT_NE(eq, std::string_view::npos) << line;
    if (eq == std::string_view::npos) continue;
    u.entries.emplace(section + "." + std::string(core::trimSpace(line.substr(0, eq))),
                      std::string(core::trimSpace(line.substr(eq + 1))));
  }
  return u;
}

Unit loadUnit(const std::string& name) {
  const std::string text = testutil::readFileText(kUnitDir + "/" + name);
  EXPECT_FALSE(text.empty()) << "no unit " << name;
  return parseUnit(text);
}

// NAME=value lines of an environment file, as systemd reads them.
std::map<std::string, std::string> parseEnvironmentFile(const std::string& text) {
  std::map<std::string, std::string> env;
  for (std::string_view raw : core::split(text, "\n")) {
    const std::string_view line = core::trimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return env;
}

// The unit's Environment= assignments, then those of an environment file,
// which win (as EnvironmentFile= does over Environment=).
std::map<std::string, std::string> environmentOf(const Unit& u, const std::string& envFileText) {
  std::map<std::string, std::string> env;
  for (const std::string& item : u.words("Service.Environment")) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (auto& [k, v] : parseEnvironmentFile(envFileText)) env[k] = v;
  return env;
}

// ExecStart= as systemd expands it: "$NAME" becomes the variable's words
// (none when unset or empty), "${NAME}" the whole value as one word.
std::vector<std::string> commandLine(const std::string& execStart, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv;
  for (std::string_view view : core::fields(execStart)) {
    const std::string word(view);
    if (word.starts_with("${") && word.ends_with("}")) {
      const auto it = env.find(word.substr(2, word.size() - 3));
      argv.push_back(it == env.end() ? "" : it->second);
    } else if (word.starts_with("$")) {
      const auto it = env.find(word.substr(1));
      if (it != env.end()) {
        for (std::string_view w : core::fields(it->second)) argv.emplace_back(w);
      }
    } else {
      argv.push_back(word);
    }
  }
  return argv;
}

// "45s", "1min 30s", "90": the span in seconds.
int seconds(const std::string& span) {
  int total = 0;
  for (std::string_view view : core::fields(span)) {
    const std::string part(view);
    std::smatch m;
    const std::regex re("([0-9]+)(s|sec|min|m)?");
    EXPECT_TRUE(std::regex_match(part, m, re)) << span;
    if (m.empty()) return 0;
    const int n = std::stoi(m[1]);
    total += (m[2] == "min" || m[2] == "m") ? n * 60 : n;
  }
  return total;
}

// The help of one flag in the usage text: from its line to the next line
// that names a flag, its blanks and line breaks each made one blank.
std::string flagHelp(const std::string& usage, const std::string& flag) {
  std::string out;
  bool in = false;
  for (std::string_view line : core::split(usage, "\n")) {
    const std::string_view t = core::trimSpace(line);
    if (line.starts_with(" ") && t.starts_with("-")) {
      if (in) break;
      in = t.substr(0, t.find_first_of(" ,=")) == flag;
    }
    if (!in) continue;
    for (std::string_view w : core::fields(t)) {
      out += out.empty() ? "" : " ";
      out += w;
    }
  }
  return out;
}

const std::vector<std::string> kUnits = {"veskarine-vesstate-init.service", "veskarine-agent.service"};

TEST(SystemdUnits, VerifyWithoutAWarning) {
  testutil::TempDir tmp("units");
  if (testutil::runProgram(tmp.path(), {"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // systemd-analyze checks that the program exists: the built agent stands
  // in for the installed one.
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
  for (const std::string& name : kUnits) {
    std::string text = testutil::readFileText(kUnitDir + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    const std::string built = VESKARINE_AGENT_BINARY;
    for (auto at = text.find(kInstalledAgent); at != std::string::npos;
         at = text.find(kInstalledAgent, at + built.size())) {
      text.replace(at, kInstalledAgent.size(), built);
    }
    std::ofstream(tmp / name) << text;
    argv.push_back(tmp / name);
  }
  const auto r = testutil::runProgram(tmp.path(), argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, IsEmpty());
}

// The usage text of the agent lists each flag's default as the environment
// sets it; a flag it does not know is exit status 2 before -h is reached.
TEST(SystemdUnits, CommandLinesAreTheAgentsFlagsAndSelectEachNodesMode) {
  const std::string active = testutil::readFileText(kUnitDir + "/veskarine-agent.active.default");
  ASSERT_FALSE(active.empty());
  struct Case {
    std::string what, unit, envFile;
    std::vector<std::string> flags;  // what ExecStart must hold after the program
    std::string mode, stateDir;      // the defaults the usage then shows; "" for no check
  };
  const std::vector<Case> cases = {
      {"the stick's first step", "veskarine-vesstate-init.service", "", {"-mode", "vesstate-init"}, "", ""},
      {"the stick's agent", "veskarine-agent.service", "", {}, "bootstrap", "/var/lib/kelvarion-veskarine/agent"},
      {"an installed node's agent", "veskarine-agent.service", active, {}, "active", "/etc/veskarine-agent"},
  };
  testutil::TempDir tmp("units");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Unit u = loadUnit(c.unit);
    const auto env = environmentOf(u, c.envFile);
    std::vector<std::string> argv = commandLine(u.one("Service.ExecStart"), env);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), kInstalledAgent);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.flags);
    argv.front() = VESKARINE_AGENT_BINARY;
    argv.push_back("-h");
    // Only the unit's environment: none of the test's own settings.
    std::vector<std::string> envItems;
    for (const char* name : {"VESKARINE_MODE", "VESKARINE_STATE_DIR", "VESKARINE_STORAGE_ROOT", "VESKARINE_SMB_CONF",
                             "VESKARINE_ALLOWED_ORIGINS", "VESKARINE_DEV_MODE"}) {
      const auto it = env.find(name);
      envItems.push_back(std::string(name) + "=" + (it == env.end() ? "" : it->second));
    }
    const auto r = testutil::runProgram(tmp.path(), argv, envItems);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string usage = r.out + r.err;
    if (!c.mode.empty()) {
      EXPECT_THAT(flagHelp(usage, "-mode"), HasSubstr("\"" + c.mode + "\"")) << usage;
      EXPECT_THAT(flagHelp(usage, "-state-dir"), HasSubstr("\"" + c.stateDir + "\"")) << usage;
    }
  }
}

TEST(SystemdUnits, SystemdWaitsLongerForTheAgentToStopThanItsShutdownBound) {
  const std::string mainSource = testutil::readFileText(kSource + "/cmd/veskarine-agent/main.cpp");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mainSource, m, std::regex(R"(kShutdownBound = std::chrono::seconds\((\d+)\))")))
      << "the agent's shutdown bound is no longer kShutdownBound in cmd/veskarine-agent/main.cpp";
  const int bound = std::stoi(m[1]);

  const Unit agent = loadUnit("veskarine-agent.service");
  EXPECT_GT(seconds(agent.one("Service.TimeoutStopSec")), bound);
  EXPECT_EQ(agent.one("Service.KillSignal"), "SIGTERM");
  // The agent stops its minions itself, in order.
  EXPECT_EQ(agent.one("Service.KillMode"), "mixed");
  EXPECT_EQ(agent.one("Service.Restart"), "on-failure");
  EXPECT_GT(seconds(agent.one("Service.RestartSec")), 0);
}

TEST(SystemdUnits, VesstateInitComesFirstAndNeverKeepsTheAgentFromStarting) {
  const Unit init = loadUnit("veskarine-vesstate-init.service");
  const Unit agent = loadUnit("veskarine-agent.service");
  EXPECT_EQ(init.one("Service.Type"), "oneshot");
  EXPECT_EQ(init.one("Service.RemainAfterExit"), "yes");
  EXPECT_THAT(init.words("Unit.Before"), testing::Contains("veskarine-agent.service"));
  // Pulled in where it is enabled (the stick), and only by a want: its
  // failure leaves the agent to start degraded.
  EXPECT_THAT(init.words("Install.WantedBy"), testing::ElementsAre("veskarine-agent.service"));
  for (const char* strong : {"Unit.Requires", "Unit.Requisite", "Unit.BindsTo", "Unit.Wants", "Unit.PartOf"}) {
    EXPECT_THAT(agent.words(strong), testing::Not(testing::Contains("veskarine-vesstate-init.service"))) << strong;
  }
  // udev's database holds the labels lsblk reports.
  EXPECT_THAT(init.words("Unit.After"), testing::Contains("systemd-udev-settle.service"));
}

// Options that would break what each unit must do, with the reason.
TEST(SystemdUnits, NoOptionThatBreaksTheAgentsWork) {
  struct Forbidden {
    std::string unit, key, why;
  };
  std::vector<Forbidden> forbidden;
  // A mount namespace of the unit's own would keep the persistent
  // partition's mount from the rest of the system.
  for (const char* key :
       {"ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts", "MountFlags",
        "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "ReadOnlyPaths",
        "InaccessiblePaths", "TemporaryFileSystem", "PrivateNetwork", "ProtectProc"}) {
    forbidden.push_back(
        {"veskarine-vesstate-init.service", std::string("Service.") + key, "its mount must be the host's"});
  }
  const std::vector<Forbidden> agent = {
      {"veskarine-agent.service", "Service.ProtectControlGroups", "it writes the minions' cgroups"},
      {"veskarine-agent.service", "Service.PrivateDevices", "it opens disks, loop devices and terminals"},
      {"veskarine-agent.service", "Service.DeviceAllow", "it opens disks, loop devices and terminals"},
      {"veskarine-agent.service", "Service.DevicePolicy", "it opens disks, loop devices and terminals"},
      {"veskarine-agent.service", "Service.ProtectClock", "it implies an allow-list of devices"},
      {"veskarine-agent.service", "Service.RestrictSUIDSGID", "an OS payload holds set-user-id programs"},
      {"veskarine-agent.service", "Service.PrivateUsers", "it must be real root"},
      {"veskarine-agent.service", "Service.User", "it must be real root"},
      {"veskarine-agent.service", "Service.DynamicUser", "it must be real root"},
      {"veskarine-agent.service", "Service.MemoryDenyWriteExecute", "minions inherit it"},
  };
  forbidden.insert(forbidden.end(), agent.begin(), agent.end());
  forbidden.push_back(
      {"veskarine-vesstate-init.service", "Service.ProtectClock", "it implies an allow-list of devices"});
  for (const Forbidden& f : forbidden) {
    EXPECT_FALSE(loadUnit(f.unit).has(f.key)) << f.unit << ": " << f.key << ": " << f.why;
  }
}

}  // namespace
}  // namespace veskarine
