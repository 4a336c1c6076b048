/*
 * Checks how command-line arguments and environment variables turn into a Config. Nearly all cases
 * go through parse, which takes the arguments without the program name and a lookup function, and
 * returns a LoadResult: either a config to run with, or exit set together with a status, a text
 * and the stream it belongs on. A small helper feeds parse from a map, so a case supplies its own
 * environment. Load, which takes argc and argv, runs only in death tests, since it ends the
 * process there. The last cases cover the helpers for path joining, list splitting and environment
 * defaults.
 */
#include "internal/config/config.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace veskarine::config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// A name missing from the map gives an empty string, so unset and empty look the same to parse. No
// version line is passed, so -version does not exist here. The lambda holds env by reference and
// must not be used after this call returns.
LoadResult load(const Args& args, const Env& env = {}) {
  return parse(args, [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The listing -h prints with nothing set.
const char kDefaultUsage[] =
    "Usage: veskarine-agent [flags]\n"
    "\n"
    "The resident agent of a Veskarine node, run as root: the signed control API\n"
    "for paired controllers (HTTP, WebSocket, TLS), sandboxed minions and their\n"
    "public service gateway, the node's disks and the dashboard on its console.\n"
    "A flag overrides its environment variable, which overrides the default.\n"
    "\n"
    "Options:\n"
    "  -mode MODE             agent mode: bootstrap|active|vesstate-init\n"
    "                         (default \"bootstrap\", env VESKARINE_MODE)\n"
    "  -port PORT             HTTP/WS listen port (default 8080)\n"
    "  -gateway-port PORT     public Minion HTTP service gateway listen port\n"
    "                         (default 8090)\n"
    "  -tls-port PORT         HTTPS/WSS listen port: the same API over TLS with the\n"
    "                         node's identity certificate (0 disables)\n"
    "                         (default 8443)\n"
    "  -state-dir DIR         directory for node identity, pairing state, and the\n"
    "                         Minion store (default \"/etc/veskarine-agent\",\n"
    "                         env VESKARINE_STATE_DIR)\n"
    "  -storage-root DIR      root of the managed data volume (active mode)\n"
    "                         (default \"/mnt/storage\", env VESKARINE_STORAGE_ROOT)\n"
    "  -smb-conf FILE         samba config file to manage (active mode, legacy NAS)\n"
    "                         (default \"/etc/samba/smb.conf\",\n"
    "                         env VESKARINE_SMB_CONF)\n"
    "  -allowed-origins LIST  comma-separated web origins permitted to call the\n"
    "                         API/WS\n"
    "                         (default \"http://127.0.0.1:8123,app://kelvarion-dm\",\n"
    "                         env VESKARINE_ALLOWED_ORIGINS)\n"
    "  -dev-mode              show a developer-mode warning on the console; changes\n"
    "                         nothing else (never enable on a release image)\n"
    "                         (default false, env VESKARINE_DEV_MODE=1)\n"
    "  -h, -help              show this help and exit\n"
    "\n"
    "A flag takes one or two dashes, and its value as -flag=value or -flag value.\n"
    "\n"
    "Examples:\n"
    "  $ veskarine-agent -mode active -storage-root /mnt/data\n"
    "  $ VESKARINE_STATE_DIR=/tmp/node veskarine-agent -tls-port 0\n";

// The mode words as -mode takes them and the API, console and log show
// them; letter case counts, and an unknown word is bootstrap, noted for
// the start-up warning.
TEST(Mode, WordsBothWays) {
  const std::pair<Mode, std::string_view> words[] = {
      {Mode::Bootstrap, "bootstrap"}, {Mode::Active, "active"}, {Mode::VesstateInit, "vesstate-init"}};
  for (const auto& [mode, word] : words) {
    // The name table, fmt and the flag parser must agree on each word, so that a printed mode can
    // be passed back to -mode.
    EXPECT_EQ(veskarine::core::nameOf(kModeNames, mode), word);
    EXPECT_EQ(fmt::format("{}", mode), word);
    LoadResult res = load({"-mode", std::string(word)});
    ASSERT_FALSE(res.exit) << res.output;
    EXPECT_EQ(res.config.Mode, mode) << word;
    EXPECT_EQ(res.unknownMode, std::nullopt) << word;
  }
  // The empty word is among them: -mode= does set the flag, to "", which counts as unknown. An
  // unknown word is no command-line error, so exit stays false.
  for (const char* word : {"", "Active", "ACTIVE", "vesstate_init", "install"}) {
    LoadResult res = load({std::string("-mode=") + word});
    ASSERT_FALSE(res.exit) << res.output;
    EXPECT_EQ(res.config.Mode, Mode::Bootstrap) << word;
    EXPECT_EQ(res.unknownMode, std::optional<std::string>(word)) << word;  // which the start-up warning names
  }
}

TEST(Load, DefaultsWithNothingSet) {
  LoadResult res = load({});
  ASSERT_FALSE(res.exit) << res.output;
  const Config& c = res.config;
  EXPECT_EQ(c.Mode, Mode::Bootstrap);
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.GatewayPort, 8090);
  EXPECT_EQ(c.TLSPort, 8443);
  EXPECT_EQ(c.StateDir, "/etc/veskarine-agent");
  EXPECT_EQ(c.StorageRoot, "/mnt/storage");
  EXPECT_EQ(c.SmbConfPath, "/etc/samba/smb.conf");
  EXPECT_THAT(c.AllowedOrigins, ElementsAre("http://127.0.0.1:8123", "app://kelvarion-dm"));
  EXPECT_FALSE(c.DeveloperMode);
  EXPECT_EQ(res.output, "");
}

TEST(Load, EnvironmentAndFlags) {
  struct Case {
    const char* name;
    Args args;
    Env env;
    Config want;  // fields compared: all but AllowedOrigins
  };
  // Filled by position: {} is AllowedOrigins, false is DeveloperMode and 8443 is TLSPort, so a
  // field added in between would shift the values.
  const Config d{Mode::Bootstrap, 8080, 8090, "/etc/veskarine-agent", "/mnt/storage", "/etc/samba/smb.conf", {},
                 false,           8443};
  auto with = [&d](auto change) {
    Config c = d;
    change(c);
    return c;
  };
  // Some rows expect plain defaults because the value given equals them: 0x1F90, 017620 and
  // 0o17620 are all 8080, and 0b1111110011010 is 8090. A number that was refused would set exit
  // and stop at the ASSERT below. Others expect them because the input is passed over, such as an
  // unknown mode, an empty variable or a flag after "--".
  const Case cases[] = {
      {"env mode", {}, {{"VESKARINE_MODE", "active"}}, with([](Config& c) { c.Mode = Mode::Active; })},
      {"flag beats env", {"-mode", "bootstrap"}, {{"VESKARINE_MODE", "active"}}, d},
      {"flag with equals", {"--mode=vesstate-init"}, {}, with([](Config& c) { c.Mode = Mode::VesstateInit; })},
      {"capitalised mode", {}, {{"VESKARINE_MODE", "Active"}}, d},
      {"unknown mode flag", {"-mode", "install"}, {}, d},
      {"empty env is unset", {}, {{"VESKARINE_STATE_DIR", ""}}, d},
      {"env paths",
       {},
       {{"VESKARINE_STATE_DIR", "/s"}, {"VESKARINE_STORAGE_ROOT", "/r"}, {"VESKARINE_SMB_CONF", "/c"}},
       with([](Config& c) {
         c.StateDir = "/s";
         c.StorageRoot = "/r";
         c.SmbConfPath = "/c";
       })},
      {"path flags beat env",
       {"-state-dir", "/fs", "--storage-root", "/fr", "-smb-conf=/fc"},
       {{"VESKARINE_STATE_DIR", "/s"}, {"VESKARINE_STORAGE_ROOT", "/r"}, {"VESKARINE_SMB_CONF", "/c"}},
       with([](Config& c) {
         // The environment is that of the row before, so each path shows its flag winning. The
         // three flags also cover one dash, two dashes and the = form.
         c.StateDir = "/fs";
         c.StorageRoot = "/fr";
         c.SmbConfPath = "/fc";
       })},
      {"ports ignore env", {}, {{"VESKARINE_PORT", "1"}, {"PORT", "2"}}, d},
      {"port hex", {"-port", "0x1F90"}, {}, d},
      {"port octal", {"-port", "017620"}, {}, d},
      {"port 0o and 0b", {"-port", "0o17620", "-gateway-port", "0b1111110011010"}, {}, d},
      {"signed ports", {"-port=+81", "-gateway-port", "-1"}, {}, with([](Config& c) {
         // "-1" is taken as the value of -gateway-port although it starts with a dash, since a
         // flag that needs a value takes the next argument.
         c.Port = 81;
         c.GatewayPort = -1;
       })},
      {"port with digit separator", {"-port", "8_080"}, {}, d},
      {"tls port", {"-tls-port", "9443"}, {}, with([](Config& c) { c.TLSPort = 9443; })},
      {"tls port off", {"--tls-port=0"}, {{"VESKARINE_TLS_PORT", "1"}}, with([](Config& c) { c.TLSPort = 0; })},
      {"port beyond 65535 is not range-tested", {"-port", "70000"}, {}, with([](Config& c) { c.Port = 70000; })},
      {"last flag wins", {"-port", "1", "-port", "2"}, {}, with([](Config& c) { c.Port = 2; })},
      {"dev mode 1", {}, {{"VESKARINE_DEV_MODE", "1"}}, with([](Config& c) { c.DeveloperMode = true; })},
      {"dev mode true", {}, {{"VESKARINE_DEV_MODE", "true"}}, d},
      {"dev mode yes", {}, {{"VESKARINE_DEV_MODE", "yes"}}, d},
      {"dev mode 11", {}, {{"VESKARINE_DEV_MODE", "11"}}, d},
      {"dev mode flag off", {"-dev-mode=false"}, {{"VESKARINE_DEV_MODE", "1"}}, d},
      {"dev mode flag alone", {"-dev-mode"}, {}, with([](Config& c) { c.DeveloperMode = true; })},
      {"dev mode flag T", {"--dev-mode=T"}, {}, with([](Config& c) { c.DeveloperMode = true; })},
      // A boolean flag takes no separate value: "false" ends the flags.
      {"bool value not taken from next arg", {"-dev-mode", "false", "-port", "1"}, {}, with([](Config& c) {
         c.DeveloperMode = true;
       })},
      {"non-flag ends parsing", {"run", "-port", "1"}, {}, d},
      {"dash alone ends parsing", {"-", "-port", "1"}, {}, d},
      {"double dash ends parsing", {"--", "-port", "1"}, {}, d},
      {"flags before the end", {"-port", "1", "--", "-port", "2"}, {}, with([](Config& c) { c.Port = 1; })},
      {"test back-off", {}, {{"VESKARINE_TEST_RESTART_BACKOFF_MS", "20"}}, with([](Config& c) {
         // The rows from here on put the range at 1 to 1000, both ends allowed: 1001, 0 and 20ms
         // leave the default in place and do not stop the start.
         c.TestRestartBackoffMS = 20;
       })},
      {"test back-off at most 1000", {}, {{"VESKARINE_TEST_RESTART_BACKOFF_MS", "1000"}}, with([](Config& c) {
         c.TestRestartBackoffMS = 1000;
       })},
      {"test back-off too long", {}, {{"VESKARINE_TEST_RESTART_BACKOFF_MS", "1001"}}, d},
      {"test back-off zero", {}, {{"VESKARINE_TEST_RESTART_BACKOFF_MS", "0"}}, d},
      {"test back-off not a number", {}, {{"VESKARINE_TEST_RESTART_BACKOFF_MS", "20ms"}}, d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult res = load(c.args, c.env);
    ASSERT_FALSE(res.exit) << res.output;
    EXPECT_EQ(res.config.Mode, c.want.Mode);
    EXPECT_EQ(res.config.Port, c.want.Port);
    EXPECT_EQ(res.config.GatewayPort, c.want.GatewayPort);
    EXPECT_EQ(res.config.TLSPort, c.want.TLSPort);
    EXPECT_EQ(res.config.StateDir, c.want.StateDir);
    EXPECT_EQ(res.config.StorageRoot, c.want.StorageRoot);
    EXPECT_EQ(res.config.SmbConfPath, c.want.SmbConfPath);
    // Of the values tried, the variable turns this on for 1 but not for true, yes or 11, while the
    // flag also takes words such as T and false.
    EXPECT_EQ(res.config.DeveloperMode, c.want.DeveloperMode);
    EXPECT_EQ(res.config.TestRestartBackoffMS, c.want.TestRestartBackoffMS);
  }
}

TEST(Load, AllowedOrigins) {
  struct Case {
    Args args;
    Env env;
    std::vector<std::string> want;
  };
  // " a ,, b ," splits into " a ", "", " b " and ""; trimming and dropping the empty ones leaves a
  // and b. A list of only blanks and commas ends up empty and does not bring the default origins
  // back, and neither does an empty flag. The slash at the end of an origin is kept.
  const Case cases[] = {
      {{}, {{"VESKARINE_ALLOWED_ORIGINS", " a ,, b ,"}}, {"a", "b"}},
      {{}, {{"VESKARINE_ALLOWED_ORIGINS", " , ,"}}, {}},
      {{"-allowed-origins", ""}, {}, {}},
      {{"-allowed-origins=https://x.example, app://kelvarion-dm/"},
       {{"VESKARINE_ALLOWED_ORIGINS", "ignored"}},
       {"https://x.example", "app://kelvarion-dm/"}},
  };
  for (const Case& c : cases) {
    LoadResult res = load(c.args, c.env);
    ASSERT_FALSE(res.exit) << res.output;
    EXPECT_EQ(res.config.AllowedOrigins, c.want);
  }
}

// A command-line error is the problem and a pointer to -h, on standard
// error, never the whole listing.
TEST(Load, CommandLineErrorsExitWithStatus2AndOneLine) {
  struct Case {
    Args args;
    std::string problem;
  };
  // The two number errors differ: text that is no number is a parse error, while a number that
  // does not fit is out of range, such as 2147483648, one above the largest int. 08 fails because
  // a leading 0 means octal, which has no digit 8, and an underscore may not stand first or last.
  // The flag is named with one dash however it was typed, so --config=/etc/x is reported as
  // -config. In the last row the good -port does not help.
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "_8080"}, "invalid value \"_8080\" for flag -port: parse error"},
      {{"-port", "8080_"}, "invalid value \"8080_\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-gateway-port", "2147483648"}, "invalid value \"2147483648\" for flag -gateway-port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-mode"}, "flag needs an argument: -mode"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config=/etc/x"}, "flag provided but not defined: -config"},
      {{"-dev-mode=yes"}, "invalid boolean value \"yes\" for -dev-mode: parse error"},
      {{"-dev-mode="}, "invalid boolean value \"\" for -dev-mode: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-port", "1", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    LoadResult res = load(c.args);
    EXPECT_TRUE(res.exit) << c.problem;
    EXPECT_EQ(res.status, 2) << c.problem;
    EXPECT_EQ(res.output, c.problem + "\nsee 'veskarine-agent -h'\n");
    EXPECT_FALSE(res.toStdout) << c.problem;
  }
}

TEST(Load, PortLimits) {
  LoadResult max = load({"-port", "2147483647", "-gateway-port", "-2147483648"});
  ASSERT_FALSE(max.exit) << max.output;
  EXPECT_EQ(max.config.Port, 2147483647);
  // Written as a difference because 2147483648 does not fit in int, so the literal -2147483648
  // would have a wider type.
  EXPECT_EQ(max.config.GatewayPort, -2147483647 - 1);
}

TEST(Load, HelpExitsWithStatus0) {
  // In the last list -port 1 comes before -h, yet the listing still shows 8080: it prints the
  // defaults, not the values parsed so far.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-port", "1", "-h"}}) {
    LoadResult res = load(args);
    EXPECT_TRUE(res.exit);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.output, kDefaultUsage);
    EXPECT_TRUE(res.toStdout);
  }
}

// -version prints the line the program gives; a program that gives none
// has no such flag.
TEST(Load, VersionPrintsTheLineAndExitsWithStatus0) {
  const std::string line = "veskarine-agent 1.337 (commit 0123456789ab)";
  // In the last list --version ends parsing at once, so the unknown -nope behind it is not
  // reported.
  for (const Args& args : {Args{"-version"}, Args{"--version"}, Args{"-port", "1", "--version", "-nope"}}) {
    LoadResult res = parse(
        args, [](const std::string&) { return std::string(); }, line);
    EXPECT_TRUE(res.exit);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.output, line + "\n");
    EXPECT_TRUE(res.toStdout);
    LoadResult withHelp = parse(
        {"-h"}, [](const std::string&) { return std::string(); }, line);
    EXPECT_THAT(withHelp.output, ::testing::HasSubstr("\n  -version               print the version and the build's "
                                                      "commit and exit\n"));
  }
  LoadResult none = load({"-version"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.output, "flag provided but not defined: -version\nsee 'veskarine-agent -h'\n");
  EXPECT_EQ(kDefaultUsage, load({"-h"}).output);
  EXPECT_EQ(std::string(kDefaultUsage).find("-version"), std::string::npos);
}

TEST(Load, UsageShowsEnvironmentDerivedDefaults) {
  // The listing shows the environment's values as defaults, so -h tells what a start without flags
  // would use here, not just what is built in.
  LoadResult res = load({"-h"}, {{"VESKARINE_MODE", "active"},
                                 {"VESKARINE_DEV_MODE", "1"},
                                 {"VESKARINE_ALLOWED_ORIGINS", "a,b"},
                                 {"VESKARINE_STATE_DIR", "/var/lib/x"}});
  EXPECT_THAT(res.output, ::testing::HasSubstr("  -mode MODE             agent mode: bootstrap|active|vesstate-init\n"
                                               "                         (default \"active\", env VESKARINE_MODE)\n"));
  EXPECT_THAT(res.output, ::testing::HasSubstr("(never enable on a release image)\n"
                                               "                         (default true, env VESKARINE_DEV_MODE=1)\n"));
  EXPECT_THAT(res.output,
              ::testing::HasSubstr("Minion store\n"
                                   "                         (default \"/var/lib/x\", env VESKARINE_STATE_DIR)\n"));
  // The short list fits behind API/WS, while the built-in origins push the note to a line of its
  // own; the wrapping follows the length of the value.
  EXPECT_THAT(res.output, ::testing::HasSubstr(
                              "  -allowed-origins LIST  comma-separated web origins permitted to call the\n"
                              "                         API/WS (default \"a,b\", env VESKARINE_ALLOWED_ORIGINS)\n"));
}

TEST(Load, ProcessExitsOnCommandLineErrors) {
  // Builds an argv like that of main: program name first, a null pointer last, and argc counting
  // the name but not the null. args is taken by value, so the pointers refer to writable strings
  // that live until Load is done.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string prog = "veskarine-agent";
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Load(static_cast<int>(args.size() + 1), argv.data());
  };
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // it fails if Load returns. The pattern is matched against standard error, where ^ and $ leave
  // no room for other text.
  EXPECT_EXIT(run({"-port", "abc"}), ::testing::ExitedWithCode(2),
              "^invalid value \"abc\" for flag -port: parse error\nsee 'veskarine-agent -h'\n$");
  // The listing goes to standard output, so standard error stays empty.
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "^$");
}

TEST(SharesRoot, JoinsAndCleans) {
  struct Case {
    const char* root;
    const char* want;
  };
  // The joined path is also cleaned: in /data//x/../ the double slash shrinks to one and x/..
  // cancels out, leaving /data/shares. The root directory gives /shares without a second slash,
  // and an empty root gives the relative path shares, not /shares.
  const Case cases[] = {
      {"/data/", "/data/shares"},
      {"/mnt/storage", "/mnt/storage/shares"},
      {"/data//x/../", "/data/shares"},
      {"/", "/shares"},
      {"", "shares"},
      {"relative/./dir", "relative/dir/shares"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.StorageRoot = c.root;
    EXPECT_EQ(cfg.SharesRoot(), c.want) << c.root;
  }
}

TEST(SplitAndTrim, Items) {
  EXPECT_THAT(splitAndTrim(" a ,, b ,"), ElementsAre("a", "b"));
  EXPECT_THAT(splitAndTrim("a,b,a"), ElementsAre("a", "b", "a"));
  // The no-break space and the ideographic space take several bytes in UTF-8, so a test of single
  // bytes for ASCII blanks would leave them in place.
  EXPECT_THAT(splitAndTrim("\ta\n,\u00a0b\u3000"), ElementsAre("a", "b"));
  EXPECT_THAT(splitAndTrim(""), IsEmpty());
  EXPECT_THAT(splitAndTrim(" ,  , "), IsEmpty());
}

TEST(EnvOr, SetAndNotEmpty) {
  const Env env{{"SET", "value"}, {"EMPTY", ""}};
  // Returns the same empty string for unset and for empty, so envOr cannot tell them apart and
  // gives the default for both.
  EnvLookup lookup = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(envOr(lookup, "SET", "d"), "value");
  EXPECT_EQ(envOr(lookup, "EMPTY", "d"), "d");
  EXPECT_EQ(envOr(lookup, "UNSET", "d"), "d");
}

}  // namespace
