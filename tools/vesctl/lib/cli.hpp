// The command line of vesctl: one table of commands with their options and
// help text, from which the argument parser, the help screens, the manual
// page and the shell completion scripts are all made, so that none of them
// can disagree with another.
//
// Syntax, as people know it from git and kubectl: global options before
// or after the command word, "--name VALUE" or "--name=VALUE", "-x VALUE"
// for a short name, flags without a value, "--" ending the options.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.hpp"

namespace veskarine::vesctl::cli {

// A usage error: the command line cannot be what the user meant. Printed
// as one line and a pointer to the command's help; exit status 2.
struct UsageError {
  std::string message;
  std::string command;  // the command it concerns, "" for the global syntax
};

// What a positional argument or an option value names, for completion.
enum class Completes { Nothing, Deployment, Controller, Node, Share, File, Disk, Choice };

struct OptionSpec {
  std::string_view name;       // "--follow"
  std::string_view shortName;  // "-f", or ""
  std::string_view valueName;  // "N"; empty for a flag without a value
  std::string_view help;       // one line or a few, without a trailing line feed
  Completes completes = Completes::Nothing;
  std::vector<std::string_view> choices = {};  // for Completes::Choice
  bool repeatable = false;                     // every occurrence is kept (--header)
};

inline constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

struct CommandSpec {
  std::string_view name;
  std::string_view group;     // the heading it is listed under in vesctl --help
  std::string_view synopsis;  // the arguments after the command word: "ID [--tail N] [-f]"
  std::string_view summary;   // one line for the command list
  std::string_view description;
  std::vector<OptionSpec> options;
  std::size_t minArgs = 0;
  std::size_t maxArgs = 0;                        // kAnyNumber: no limit
  std::string_view argsProblem;                   // the one line when the count is wrong: "wants one deployment ID"
  std::vector<Completes> args;                    // what each positional argument names (the last one repeats)
  std::vector<std::string_view> argChoices = {};  // for a Completes::Choice argument
  std::string_view example;                       // one command or a few, each on its own line
  bool needsNode = true;                          // false: works without talking to a node (nodes, completion)
};

// The options every command takes.
const std::vector<OptionSpec>& globalOptions();

// A command line split as its command's table entry says.
struct Parsed {
  const CommandSpec* command = nullptr;  // nullptr: no command word (with --help or --version)
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // long names; flags have the value "true"
  bool help = false;
  bool helpAll = false;  // "vesctl help --all": every command's help, for the manual page
  bool version = false;

  std::optional<std::string> last(std::string_view name) const;
  bool has(std::string_view name) const { return last(name).has_value(); }
  std::vector<std::string> all(std::string_view name) const;
};

// Splits args (everything after the program name). Errors are UsageErrors,
// thrown: "unknown command \"x\"", "unknown option --x", "option --tail
// needs a value", the command's argsProblem. --help anywhere before "--"
// wins over every other problem but an unknown command.
Parsed parse(const std::vector<CommandSpec>& commands, const std::vector<std::string>& args);

const CommandSpec* find(const std::vector<CommandSpec>& commands, std::string_view name);

// "vesctl --help": the commands by group, one line each, and the global
// options; one screen.
std::string overview(const std::vector<CommandSpec>& commands);
// "vesctl CMD --help": usage, description, options, global options'
// names, example.
std::string commandHelp(const CommandSpec& c);
// Everything, for the manual page: the overview's opening, then each
// command's own help as its section, then the global options and exit
// statuses, laid out for help2man.
std::string fullHelp(const std::vector<CommandSpec>& commands);

// Completion scripts for bash and zsh. They complete commands and options
// from the table, and ask `vesctl __complete KIND` for deployment ids,
// controller ids, node names and share names of the current node.
std::string bashCompletion(const std::vector<CommandSpec>& commands);
std::string zshCompletion(const std::vector<CommandSpec>& commands);

// ---- output ----

// How results are printed: for people, or the node's JSON unchanged.
enum class Output { Human, JSON, JSONLines };
// "json", "jsonl"; anything else is a usage error.
Output parseOutput(std::string_view text);

// Aligned columns, two blanks apart, the header first, no trailing blanks.
// The last column is not padded. Cells are printed as given; a cell with
// control characters has them replaced by "?", so a name cannot move the
// cursor.
std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// For each id, the shortest prefix that no other id of the list shares,
// but at least minLength characters (or the whole id when shorter).
std::vector<std::string> uniquePrefixes(const std::vector<std::string>& ids, std::size_t minLength);

// The one id of candidates that arg names: the id itself, else the only
// id that starts with arg (or with alsoTry + arg, so "4f2a" finds
// "dep-4f2a..."). Errors: "no <what> matches \"arg\"", and for several
// matches "\"arg\" is ambiguous: it matches <what>s a, b, c".
core::Result<std::string> resolvePrefix(std::string_view arg, const std::vector<std::string>& candidates,
                                        std::string_view what, std::string_view alsoTry = {});

}  // namespace veskarine::vesctl::cli
