#include "internal/config/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/config/flags.hpp"
#include "internal/core/log.hpp"
#include "internal/core/text.hpp"

namespace veskarine::config {

std::string Config::SharesRoot() const {
  return (std::filesystem::path(StorageRoot) / "shares").lexically_normal().string();
}

std::vector<std::string> splitAndTrim(std::string_view s) {
  std::vector<std::string> out;
  // The items are views into s, so the kept ones are copied into strings. " a, ,b," gives "a" and
  // "b".
  for (std::string_view item : core::split(s, ",")) {
    item = core::trimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

namespace {

// The agent's help around its flags (the listing is FlagSet::usage).
constexpr const char* kHelpHead = R"(
The resident agent of a Veskarine node, run as root: the signed control API
for paired controllers (HTTP, WebSocket, TLS), sandboxed minions and their
public service gateway, the node's disks and the dashboard on its console.
A flag overrides its environment variable, which overrides the default.

)";
constexpr const char* kHelpTail = R"(
A flag takes one or two dashes, and its value as -flag=value or -flag value.

Examples:
  $ veskarine-agent -mode active -storage-root /mnt/data
  $ VESKARINE_STATE_DIR=/tmp/node veskarine-agent -tls-port 0
)";

}  // namespace

LoadResult parse(const std::vector<std::string>& args, const EnvLookup& env, const std::string& versionLine) {
  LoadResult res;
  Config& cfg = res.config;
  FlagSet flags("veskarine-agent");

  flags.describe(kHelpHead, kHelpTail);
  flags.version(versionLine);

  std::string mode;
  flags.stringVar(&mode, "mode", envOr(env, "VESKARINE_MODE", "bootstrap"),
                  "agent mode: bootstrap|active|vesstate-init", {.value = "MODE", .env = "VESKARINE_MODE"});
  flags.intVar(&cfg.Port, "port", 8080, "HTTP/WS listen port", {.value = "PORT"});
  flags.intVar(&cfg.GatewayPort, "gateway-port", 8090, "public Minion HTTP service gateway listen port",
               {.value = "PORT"});
  flags.intVar(&cfg.TLSPort, "tls-port", 8443,
               "HTTPS/WSS listen port: the same API over TLS with the node's identity certificate (0 disables)",
               {.value = "PORT"});
  flags.stringVar(&cfg.StateDir, "state-dir", envOr(env, "VESKARINE_STATE_DIR", "/etc/veskarine-agent"),
                  "directory for node identity, pairing state, and the Minion store",
                  {.value = "DIR", .env = "VESKARINE_STATE_DIR"});
  flags.stringVar(&cfg.StorageRoot, "storage-root", envOr(env, "VESKARINE_STORAGE_ROOT", "/mnt/storage"),
                  "root of the managed data volume (active mode)", {.value = "DIR", .env = "VESKARINE_STORAGE_ROOT"});
  flags.stringVar(&cfg.SmbConfPath, "smb-conf", envOr(env, "VESKARINE_SMB_CONF", "/etc/samba/smb.conf"),
                  "samba config file to manage (active mode, legacy NAS)",
                  {.value = "FILE", .env = "VESKARINE_SMB_CONF"});
  std::string origins;
  const std::string defaultOrigins = std::string(kDevelopmentOrigin) + "," + std::string(kControllerOrigin);
  flags.stringVar(&origins, "allowed-origins", envOr(env, "VESKARINE_ALLOWED_ORIGINS", defaultOrigins),
                  "comma-separated web origins permitted to call the API/WS",
                  {.value = "LIST", .env = "VESKARINE_ALLOWED_ORIGINS"});
  // Only the exact text "1" turns developer mode on from the environment.
  // It changes the console's screen and nothing else.
  flags.boolVar(&cfg.DeveloperMode, "dev-mode", env("VESKARINE_DEV_MODE") == "1",
                "show a developer-mode warning on the console; changes nothing else "
                "(never enable on a release image)",
                {.env = "VESKARINE_DEV_MODE=1"});

  FlagSet::Outcome outcome = flags.parse(args);
  if (outcome.exit) {
    res.exit = true;
    res.status = outcome.status;
    res.output = std::move(outcome.output);
    res.toStdout = outcome.toStdout;
    return res;
  }

  const std::optional<Mode> known = core::valueOf(kModeNames, mode);
  cfg.Mode = known.value_or(Mode::Bootstrap);
  if (!known) res.unknownMode = mode;
  if (const std::string ms = env("VESKARINE_TEST_RESTART_BACKOFF_MS"); !ms.empty()) {
    int v = 0;
    const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
    if (ec == std::errc() && end == ms.data() + ms.size() && v >= 1 && v <= 1000) cfg.TestRestartBackoffMS = v;
  }
  cfg.AllowedOrigins = splitAndTrim(origins);
  return res;
}

Config Load(int argc, char** argv, const std::string& versionLine) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LoadResult res = parse(
      args,
      [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v != nullptr ? v : "");
      },
      versionLine);
  if (res.exit) {
    std::FILE* to = res.toStdout ? stdout : stderr;
    std::fputs(res.output.c_str(), to);
    std::fflush(to);
    std::exit(res.status);
  }
  if (res.unknownMode) {
    core::logWarning("mode {} is not bootstrap, active or vesstate-init; starting in bootstrap mode",
                     core::quote(*res.unknownMode));
  }
  return std::move(res.config);
}

}  // namespace veskarine::config
