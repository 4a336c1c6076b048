// The one way the storage and installer code runs external programs.
//
// Those parts take a Runner so tests can script its answers; Exec runs
// real programs. A failed command's error text always carries the command
// line and its trimmed output ("parted -s /dev/sdz: exit status 1: ..."),
// so callers can log or report it unchanged, while the underlying error
// (exit status, start failure) stays attached for callers that test it.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.hpp"

namespace veskarine::cmdrunner {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs name with args; returns standard output and standard error
  // together, in arrival order, untrimmed. On failure the output is only in
  // the error text.
  virtual core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) = 0;
  // The same, without the output on success.
  virtual core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) = 0;
};

// The production runner: starts programs directly (no shell), looks up
// names without a slash on $PATH, inherits environment and working
// directory, gives them /dev/null as standard input and waits without a
// time limit. Stateless; one value may be shared by any number of threads.
class Exec final : public Runner {
 public:
  core::Result<std::string> Output(const std::string& name, const std::vector<std::string>& args) override;
  core::Result<void> Run(const std::string& name, const std::vector<std::string>& args) override;
};

// A command: the program name first, then its arguments (never empty).
using Command = std::vector<std::string>;

// Runs each command through runner.Run in order and stops at the first
// failure, returning that error unchanged.
core::Result<void> RunAll(Runner& runner, const std::vector<Command>& commands);

// The program could not be found on $PATH.
inline const core::Sentinel ErrNotFound{"executable file not found in $PATH"};

// The exit status of the failed command behind err (1..255), or -1 when
// the command did not exit normally (not started, killed by a signal) or
// err is not a command error.
int exitStatusOf(const core::Error& err);

}  // namespace veskarine::cmdrunner
