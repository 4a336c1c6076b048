// The agent's configuration record.
//
// Settings come only from environment variables and command-line flags;
// there is no configuration file. An environment variable, when set and
// not empty, replaces a built-in default, and a flag given on the command
// line overrides both, so the usage listing shows the environment-derived
// value as each flag's default. The record is built once at start-up and
// only read afterwards, so it needs no locking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/names.hpp"

namespace veskarine::config {

// What the agent runs as, and the word for it in -mode, VESKARINE_MODE,
// the API's "mode", the console and the log.
enum class Mode { Bootstrap, Active, VesstateInit };
inline constexpr core::Names<Mode> kModeNames[] = {
    {Mode::Bootstrap, "bootstrap"},
    {Mode::Active, "active"},
    {Mode::VesstateInit, "vesstate-init"},
};

struct Config {
  // Any other word given means bootstrap.
  config::Mode Mode = config::Mode::Bootstrap;
  int Port = 0;
  int GatewayPort = 0;
  std::string StateDir;
  std::string StorageRoot;
  std::string SmbConfPath;
  std::vector<std::string> AllowedOrigins;
  bool DeveloperMode = false;
  // The control API over TLS (HTTPS and WSS) with the node's certificate;
  // 0: no TLS listener.
  int TLSPort = 0;
  // A test setting, from VESKARINE_TEST_RESTART_BACKOFF_MS only (no flag):
  // the first back-off of automatic restarts in milliseconds, the longest
  // being 300 times that; 0 (unset or not a whole number from 1 to 1000):
  // the node's 1 s and 5 min.
  int TestRestartBackoffMS = 0;

  // StorageRoot joined with "shares", cleaned ("/data/" -> "/data/shares").
  std::string SharesRoot() const;
};

// The default web origins, in order: the local development front end and
// the controller application.
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:8123";
inline constexpr std::string_view kControllerOrigin = "app://kelvarion-dm";

// Reads the process's environment and arguments (argv[1..]). A command-line
// error prints the problem and "see 'veskarine-agent -h'" to standard error
// and ends the process with status 2; -h or -help prints the usage listing,
// and -version the versionLine (when not empty), to standard output and
// end it with status 0.
Config Load(int argc, char** argv, const std::string& versionLine = "");

// An environment variable's value, "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The work of Load without touching the process: when `exit` is set, the
// caller must write `output` to standard output (`toStdout`) or standard
// error and exit with `status`.
struct LoadResult {
  Config config;
  bool exit = false;
  int status = 0;
  std::string output;
  bool toStdout = false;
  // The -mode (or VESKARINE_MODE) word when it was none of the modes and
  // bootstrap was taken instead; Load logs a warning for it.
  std::optional<std::string> unknownMode;
};
LoadResult parse(const std::vector<std::string>& args, const EnvLookup& env, const std::string& versionLine = "");

// Package-internal helpers, declared for the tests.
// The comma-separated items of s, trimmed, empty ones dropped.
std::vector<std::string> splitAndTrim(std::string_view s);
// The variable's value if set and not empty, else fallback.
std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback);

}  // namespace veskarine::config

// A mode formats as its word.
template <>
struct fmt::formatter<veskarine::config::Mode> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(veskarine::config::Mode m, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(veskarine::core::nameOf(veskarine::config::kModeNames, m), ctx);
  }
};
