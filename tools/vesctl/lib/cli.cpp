/*
 * Turns one table of CommandSpec entries into a parsed command line, help texts and shell
 * completion scripts, and formats results as tables or short ids. parse looks words up in
 * globalOptions and in the chosen command's own options; the help builders run the same specs
 * through definition, and bashCompletion turns them into shell case branches. A command with an
 * empty group can still be parsed and run, but the help lists and completion leave it out. Bad
 * command lines leave parse and parseOutput as a thrown UsageError, while resolvePrefix returns
 * its error as a result.
 */
#include "tools/vesctl/lib/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/core/text.hpp"

namespace veskarine::vesctl::cli {

namespace {

bool isHelp(std::string_view a) {
  return a == "-h" || a == "--help";
}

// Linear search by long or short name. The emptiness test keeps an option without a short name
// from matching an empty name. The pointer refers into the vector, so the vector must outlive its
// use.
const OptionSpec* findOption(const std::vector<OptionSpec>& options, std::string_view name) {
  for (const auto& o : options)
    if (o.name == name || (!o.shortName.empty() && o.shortName == name)) return &o;
  return nullptr;
}

// "--node NAME|URL", "-f, --follow": an option as the help lists it.
std::string optionLabel(const OptionSpec& o) {
  std::string s;
  if (!o.shortName.empty()) s = std::string(o.shortName) + ", ";
  s += o.name;
  if (!o.valueName.empty()) s += " " + std::string(o.valueName);
  return s;
}

// Columns that help text is filled to; definition subtracts its indent from this.
constexpr std::size_t kWidth = 80;

// The words of text (its line breaks count as blanks) filled into lines of
// at most width columns; a longer word has a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  // Width is counted in bytes, so text outside ASCII is broken earlier than its visible width
  // requires.
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : core::split(text, " ")) {
    for (std::string_view w : core::split(word, "\n")) {
      // Runs of blanks and line breaks yield empty pieces; dropping them leaves exactly one blank
      // between words.
      if (w.empty()) continue;
      // The 1 is the blank that would join the word to the line. An empty line takes the word
      // whatever its length, which is how an overlong word comes to stand alone.
      if (!line.empty() && line.size() + 1 + w.size() > width) {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before it is filled
        // again.
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += w;
    }
  }
  // Empty text still gives one empty line, so definition prints a label even when there is no help
  // for it.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// Text filled into lines indented by `indent`, the first one after `label`
// padded to that column (or on a line of its own when the label is longer).
void definition(std::string& out, std::string_view label, std::string_view text, std::size_t labelIndent,
                std::size_t indent) {
  std::string first = std::string(labelIndent, ' ') + std::string(label);
  // With indent 24 the text gets 56 columns. From indent 60 on it gets a fixed 20, which also
  // keeps the subtraction from wrapping below zero.
  const auto lines = wrap(text, indent < kWidth - 20 ? kWidth - indent : 20);
  // At least two blanks must separate label and text. With label indent 2 and indent 24, a label
  // of 20 characters still shares the line (2 + 20 + 2 = 24) and one of 21 goes on its own line.
  if (first.size() + 2 > indent) {
    out += first + "\n";
    // An empty first tells the loop below that the label is already out, so the first text line is
    // indented like the rest.
    first.clear();
  } else {
    first.resize(indent, ' ');
  }
  bool firstLine = true;
  for (const std::string& line : lines) {
    if (firstLine && !first.empty()) {
      out += first;
    } else {
      out += std::string(indent, ' ');
    }
    out += line + "\n";
    firstLine = false;
  }
}

std::string usageLine(const CommandSpec& c) {
  std::string s = "vesctl " + std::string(c.name);
  if (!c.synopsis.empty()) s += " " + std::string(c.synopsis);
  return s;
}

// Groups in the order in which the table first mentions them, so the table's order decides the
// order of the help. Members of a group need not be adjacent. Commands without a group add nothing
// here, which hides them from the overview.
std::vector<std::string_view> groupsInOrder(const std::vector<CommandSpec>& commands) {
  std::vector<std::string_view> groups;
  for (const auto& c : commands)
    if (!c.group.empty() && std::find(groups.begin(), groups.end(), c.group) == groups.end()) groups.push_back(c.group);
  return groups;
}

constexpr std::string_view kIntro =
    "vesctl drives a Veskarine node through its control API: it pairs with the node\n"
    "once, then signs every request with the pairing's secret.\n";

constexpr std::string_view kExitStatus =
    "  0  success\n"
    "  1  the request failed, or the node refused it\n"
    "  2  the command line is wrong\n";

void globalOptionsText(std::string& out) {
  for (const auto& o : globalOptions()) definition(out, optionLabel(o), o.help, 2, 24);
}

}  // namespace

const std::vector<OptionSpec>& globalOptions() {
  // Built once, on the first call, and kept until the program ends, so the OptionSpec pointers
  // that parse takes from it stay valid.
  static const std::vector<OptionSpec> options = {
      {.name = "--node",
       .valueName = "NAME|URL",
       .help = "the node: a name from 'vesctl nodes', or https://host[:port] or\n"
               "http://host[:port]; default: the current node, else $VESCTL_NODE,\n"
               "else https://127.0.0.1:8443",
       .completes = Completes::Node},
      {.name = "--output",
       .shortName = "-o",
       .valueName = "FORMAT",
       .help = "json: print the node's JSON unchanged, one document per call;\n"
               "jsonl: one JSON object a line (watch)",
       .completes = Completes::Choice,
       .choices = {"json", "jsonl"}},
      {.name = "--config-dir",
       .valueName = "DIR",
       .help = "where credentials are kept; default: $VESCTL_CONFIG_DIR, else\n"
               "$XDG_CONFIG_HOME/vesctl, else $HOME/.config/vesctl",
       .completes = Completes::File},
      {.name = "--timeout",
       .valueName = "SECONDS",
       .help = "give up on a request after this long (default 60); for watch,\n"
               "provision and logs -f, on connecting only"},
      {.name = "--help", .shortName = "-h", .help = "show help: of vesctl, or of the command it follows"},
      {.name = "--version", .help = "show vesctl's version and the commit it was built from"},
  };
  return options;
}

// The whole list is walked and later matches overwrite earlier ones, so of "--node a --node b" the
// value is "b". Names must be the long ones, because parse stores an option under its long name
// even when it was typed short.
std::optional<std::string> Parsed::last(std::string_view name) const {
  std::optional<std::string> v;
  for (const auto& [n, value] : options)
    if (n == name) v = value;
  return v;
}

// Values in the order they were typed; an empty vector when the option is absent.
std::vector<std::string> Parsed::all(std::string_view name) const {
  std::vector<std::string> v;
  for (const auto& [n, value] : options)
    if (n == name) v.push_back(value);
  return v;
}

const CommandSpec* find(const std::vector<CommandSpec>& commands, std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

// Works in passes: find the command word, look for a help request, then read options and
// positionals, and last check their count. The returned command points into commands, so that
// vector must outlive the Parsed.
Parsed parse(const std::vector<CommandSpec>& commands, const std::vector<std::string>& args) {
  Parsed p;
  // The command word first, so that errors can name the command: it is
  // the first argument that is neither an option nor a global option's
  // value.
  std::size_t commandAt = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // After "--" the next argument is the command word even if it begins with a dash.
      if (i + 1 < args.size()) commandAt = i + 1;
      break;
    }
    // A lone "-" is not an option; here it would be taken as the command word, and later it is a
    // positional.
    if (a.size() > 1 && a[0] == '-') {
      // Before the command word only the global options may come.
      const std::string name = a.starts_with("--") ? a.substr(0, a.find('=')) : a;
      const OptionSpec* o = findOption(globalOptions(), name);
      if (o == nullptr) throw UsageError{fmt::format("unknown option {}", name), ""};
      // Equal sizes mean that no "=" was cut off, so the value is the next argument and must not
      // be mistaken for the command: in "-o json nodes" the index skips "json" and stops at
      // "nodes". If the value is missing, the index just runs off the end and the main loop
      // reports it.
      if (!o->valueName.empty() && name.size() == a.size()) ++i;
      continue;
    }
    commandAt = i;
    break;
  }
  std::string commandName;
  if (commandAt < args.size()) {
    commandName = args[commandAt];
    if (commandName == "help") {
      // "vesctl help [CMD]" is "vesctl [CMD] --help".
      p.help = true;
      // Tested before the lookup, since "--all" would otherwise be refused as an unknown command.
      if (commandAt + 1 < args.size() && args[commandAt + 1] == "--all") {
        p.helpAll = true;
        return p;
      }
      if (commandAt + 1 < args.size()) {
        p.command = find(commands, args[commandAt + 1]);
        if (p.command == nullptr)
          throw UsageError{fmt::format("unknown command {}", core::quote(args[commandAt + 1])), ""};
      }
      // Returns before the option loop, so anything after the command's name is not looked at.
      return p;
    }
    p.command = find(commands, commandName);
    if (p.command == nullptr) throw UsageError{fmt::format("unknown command {}", core::quote(commandName)), ""};
  }
  // Goes into the errors below, so that they can point to this command's help; empty for errors in
  // the global syntax.
  const std::string command = p.command != nullptr ? std::string(p.command->name) : "";

  // --help anywhere (before "--") wins over every other problem.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (isHelp(a)) {
      p.help = true;
      // Returning here skips the argument count, so "vesctl CMD --help" works for a command that
      // requires arguments. It also means that the loop below never meets a bare --help or -h as
      // an option.
      return p;
    }
  }

  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The command word is neither option nor positional. The value skipping below cannot swallow
    // it, because the first pass skipped the values of the same global options in the same way.
    if (i == commandAt) continue;
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      if (i < commandAt) throw UsageError{fmt::format("unexpected argument {} before the command", core::quote(a)), ""};
      p.positional.push_back(a);
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only long options split at "=", and only at the first one: "--header=a=b" has the value
    // "a=b", and "--node=" has an empty value rather than none. A short option is looked up as the
    // whole word.
    if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const OptionSpec* o = findOption(globalOptions(), name);
    // A command's own options count only after its word. Global ones are looked up first, so a
    // command option that reuses a global name or short name would never be reached.
    if (o == nullptr && p.command != nullptr && i > commandAt) o = findOption(p.command->options, name);
    if (o == nullptr) throw UsageError{fmt::format("unknown option {}", name), command};
    if (o->valueName.empty()) {
      if (value) throw UsageError{fmt::format("option {} takes no value", o->name), command};
      // Kept as a field rather than in options, since it is the one flag that makes a missing
      // command acceptable below.
      if (o->name == "--version") {
        p.version = true;
        continue;
      }
      // Stored under the long name whichever form was typed, so lookups need to know one spelling
      // only.
      p.options.emplace_back(std::string(o->name), "true");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{fmt::format("option {} needs a value", o->name), command};
      // The next argument is taken as it is, even if it begins with a dash, so a value such as
      // "-5" needs no "=".
      value = args[++i];
    }
    p.options.emplace_back(std::string(o->name), std::move(*value));
  }
  if (p.command == nullptr) {
    if (!p.version) throw UsageError{"no command given", ""};
    return p;
  }
  const auto n = p.positional.size();
  // Both bounds are inclusive, and both default to 0, so a command that sets neither refuses every
  // positional.
  if (n < p.command->minArgs || n > p.command->maxArgs) {
    std::string problem = p.command->argsProblem.empty()
                              ? fmt::format("{} takes no arguments", p.command->name)
                              : fmt::format("{} {}", p.command->name, p.command->argsProblem);
    throw UsageError{std::move(problem), command};
  }
  return p;
}

std::string overview(const std::vector<CommandSpec>& commands) {
  std::string out = "Usage: vesctl [--node NAME|URL] [-o json] COMMAND [ARGS]\n\n";
  out += kIntro;
  for (std::string_view group : groupsInOrder(commands)) {
    out += "\n" + std::string(group) + ":\n";
    // Going through all commands once per group gathers a group's members even when the table
    // scatters them. Indents 2 and 19 leave room for names of up to 15 characters beside their
    // summary.
    for (const auto& c : commands)
      if (c.group == group) definition(out, c.name, c.summary, 2, 19);
  }
  out += "\nOptions:\n";
  globalOptionsText(out);
  out += "\nRun 'vesctl COMMAND --help' for a command's options and an example.\n";
  return out;
}

std::string commandHelp(const CommandSpec& c) {
  std::string out = "Usage: " + usageLine(c) + "\n\n";
  out += std::string(c.description) + "\n";
  if (!c.options.empty()) {
    out += "\nOptions:\n";
    // Indents of 2 and 24, as for the global options, so both lists align alike.
    for (const auto& o : c.options) definition(out, optionLabel(o), o.help, 2, 24);
  }
  out +=
      "\nGlobal options: --node NAME|URL, -o json, --config-dir DIR, --timeout SECONDS\n"
      "(see 'vesctl --help').\n";
  if (!c.example.empty()) {
    out += "\nExample:\n";
    for (std::string_view line : core::split(c.example, "\n")) out += "  " + std::string(line) + "\n";
  }
  return out;
}

std::string fullHelp(const std::vector<CommandSpec>& commands) {
  std::string out = "Usage: vesctl [--node NAME|URL] [-o json] COMMAND [ARGS]\n\n";
  out += kIntro;
  out +=
      "Over TLS vesctl trusts the node's certificate by its key: pairing shows the key's\n"
      "fingerprint, to compare with the node's screen, and pins it; a node that later\n"
      "presents another key is refused.\n";
  out += "\nCommands:\n";
  for (const auto& c : commands) {
    // Ungrouped commands stay out of the manual as they do out of the overview.
    if (c.group.empty()) continue;
    // Laid out the way help2man makes a readable page of it: the usage,
    // the description indented below, the options as tagged paragraphs.
    out += "  " + usageLine(c) + "\n";
    // The description keeps its own line breaks here; only option help is refilled, by definition.
    for (std::string_view line : core::split(c.description, "\n")) out += "        " + std::string(line) + "\n";
    out += "\n";
    if (!c.options.empty()) {
      // The list sits deeper than in commandHelp: text from column 34 leaves 46 columns, and
      // labels of up to 24 characters fit beside it.
      for (const auto& o : c.options) definition(out, optionLabel(o), o.help, 8, 34);
      out += "\n";
    }
  }
  out += "Options:\n";
  globalOptionsText(out);
  out += "\nExamples:\n";
  for (const auto& c : commands) {
    if (c.group.empty() || c.example.empty()) continue;
    for (std::string_view line : core::split(c.example, "\n")) out += "  $ " + std::string(line) + "\n";
  }
  out +=
      "\nFiles:\n  $VESCTL_CONFIG_DIR/credentials.json\n"
      "         the paired nodes and their secrets (mode 0600)\n";
  out += "\nExit status:\n";
  out += kExitStatus;
  return out;
}

// ---- completion ----

namespace {

// The word passed as KIND to "vesctl __complete" by the generated script, so these words must
// agree with what that command accepts. The switch has no default, so compilers that check enum
// switches can point out a new enumerator.
std::string_view kindWord(Completes k) {
  switch (k) {
    case Completes::Deployment: return "deployment";
    case Completes::Controller: return "controller";
    case Completes::Node: return "node";
    case Completes::Share: return "share";
    case Completes::Disk: return "disk";
    case Completes::File: return "file";
    case Completes::Choice: return "choice";
    case Completes::Nothing: break;
  }
  return "none";
}

// The bash words that complete one value: a word list or a lookup.
std::string bashValue(Completes k, const std::vector<std::string_view>& choices) {
  // Choice, File and Nothing are settled within the script itself; the remaining kinds run vesctl
  // each time the user asks for a completion.
  if (k == Completes::Choice) {
    std::vector<std::string> c(choices.begin(), choices.end());
    return "COMPREPLY=($(compgen -W \"" + core::join(c, " ") + "\" -- \"$cur\"))";
  }
  if (k == Completes::File) return "COMPREPLY=($(compgen -f -- \"$cur\"))";
  if (k == Completes::Nothing) return "COMPREPLY=()";
  return "COMPREPLY=($(compgen -W \"$(_vesctl_lookup " + std::string(kindWord(k)) + ")\" -- \"$cur\"))";
}

std::vector<std::string> optionWords(const std::vector<OptionSpec>& options, bool withValue) {
  std::vector<std::string> words;
  for (const auto& o : options) {
    // Skips the options of the other sort: with withValue true the flags are dropped, with false
    // the options that take a value.
    if (o.valueName.empty() == withValue) continue;
    words.emplace_back(o.name);
    if (!o.shortName.empty()) words.emplace_back(o.shortName);
  }
  return words;
}

// One case branch for each option that takes a value, matched against the word before the cursor.
// For --output it gives `--output|-o) COMPREPLY=($(compgen -W "json jsonl" -- "$cur")); return
// ;;`. The return matters: without it the code after the case would overwrite COMPREPLY.
void bashValueCases(std::string& out, const std::vector<OptionSpec>& options, std::string_view indent) {
  for (const auto& o : options) {
    if (o.valueName.empty()) continue;
    std::string names(o.name);
    if (!o.shortName.empty()) names += "|" + std::string(o.shortName);
    out += fmt::format("{}{}) {}; return ;;\n", indent, names, bashValue(o.completes, o.choices));
  }
}

}  // namespace

std::string bashCompletion(const std::vector<CommandSpec>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands)
    if (!c.group.empty()) names.emplace_back(c.name);
  // Kept apart from the flags because the script must step over the word after each of these while
  // it looks for the command.
  const auto globalValued = optionWords(globalOptions(), true);
  auto globalAll = globalValued;
  for (auto& w : optionWords(globalOptions(), false)) globalAll.push_back(w);

  std::string out = "# bash completion for vesctl; load it with: source <(vesctl completion bash)\n";
  // The lookup runs the same program the user is typing and passes on --node and --config-dir, so
  // candidates come from the node the line names. The loop stops while i + 1 is still before the
  // cursor, so a half-typed value is not passed on. The timeout of 3 seconds bounds the wait, and
  // discarded stderr keeps errors off the prompt.
  out +=
      "_vesctl_lookup() {\n"
      "  local -a g=()\n"
      "  local i\n"
      "  for ((i = 1; i + 1 < COMP_CWORD; i++)); do\n"
      "    case \"${COMP_WORDS[i]}\" in\n"
      "      --node|--config-dir) g+=(\"${COMP_WORDS[i]}\" \"${COMP_WORDS[i+1]}\") ;;\n"
      "    esac\n"
      "  done\n"
      "  \"${COMP_WORDS[0]}\" \"${g[@]}\" --timeout 3 __complete \"$1\" 2>/dev/null\n"
      "}\n";
  out +=
      "_vesctl() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  local cmd=\"\" i n=0\n"
      "  local -a pos=()\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${COMP_WORDS[i]}\" in\n";
  // The extra i++ steps over the option's value, so that in "vesctl --node x logs" the script
  // takes "logs" and not "x" for the command.
  out += "      " + core::join(globalValued, "|") + ") ((i++)) ;;\n";
  out +=
      "      -*) ;;\n"
      "      *) if [[ -z $cmd ]]; then cmd=\"${COMP_WORDS[i]}\"; else pos+=(\"${COMP_WORDS[i]}\"); fi ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$prev\" in\n";
  // Placed before the test for an empty cmd, so the value of a global option completes both before
  // and after the command word.
  bashValueCases(out, globalOptions(), "    ");
  out += "  esac\n";
  out +=
      "  if [[ -z $cmd ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      core::join(names, " ") + " " + core::join(globalAll, " ") +
      "\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  n=${#pos[@]}\n"
      "  case \"$cmd\" in\n";
  for (const auto& c : commands) {
    if (c.group.empty()) continue;
    out += "    " + std::string(c.name) + ")\n";
    out += "      case \"$prev\" in\n";
    bashValueCases(out, c.options, "        ");
    out += "      esac\n";
    auto words = optionWords(c.options, true);
    for (auto& w : optionWords(c.options, false)) words.push_back(w);
    // Global options are accepted after the command word too, so they are offered along with the
    // command's own.
    for (auto& w : globalAll) words.push_back(w);
    out += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" + core::join(words, " ") +
           "\" -- \"$cur\")); return; fi\n";
    if (!c.args.empty()) {
      out += "      case $n in\n";
      for (std::size_t k = 0; k < c.args.size(); ++k) {
        // The last kind becomes the "*" branch and so serves all further arguments: two kinds give
        // "0)" and "*)", a single one gives just "*)".
        const bool last = k + 1 == c.args.size();
        out += fmt::format("        {}) {} ;;\n", last ? "*" : std::to_string(k), bashValue(c.args[k], c.argChoices));
      }
      out += "      esac\n";
    }
    out += "      ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "complete -F _vesctl vesctl\n";
  return out;
}

std::string zshCompletion(const std::vector<CommandSpec>& commands) {
  // zsh runs the bash function through its bash completion layer, so the
  // two shells complete exactly alike.
  return "#compdef vesctl\n"
         "# zsh completion for vesctl; load it with: source <(vesctl completion zsh)\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bashCompletion(commands);
}

// ---- output ----

Output parseOutput(std::string_view text) {
  if (text == "json") return Output::JSON;
  if (text == "jsonl") return Output::JSONLines;
  throw UsageError{fmt::format("-o wants json or jsonl, not {}", core::quote(text)), ""};
}

namespace {

// Terminal width of UTF-8 text, counting each code point as one column.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Replaces byte for byte, so the length stays the same. The cast matters where char is signed:
// without it the bytes of UTF-8 text from 0x80 up would be negative, count as below 0x20 and
// become "?".
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

}  // namespace

std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> all;
  all.reserve(rows.size() + 1);
  // The header is taken as given; only the cells of rows go through printable.
  all.push_back(header);
  for (const auto& r : rows) {
    std::vector<std::string> clean;
    clean.reserve(r.size());
    for (const auto& cell : r) clean.push_back(printable(cell));
    all.push_back(std::move(clean));
  }
  // The header fixes the number of columns. Cells beyond it are dropped, and a row that is too
  // short is filled with empty cells.
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& r : all)
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], columns(r[i]));
  std::string out;
  for (const auto& r : all) {
    std::string line;
    for (std::size_t i = 0; i < width.size(); ++i) {
      const std::string cell = i < r.size() ? r[i] : "";
      line += cell;
      // The subtraction cannot wrap, since width[i] is the maximum over these same cells. In a
      // column 5 wide the cell "ID" is followed by 3 + 2 = 5 blanks.
      if (i + 1 < width.size()) line += std::string(width[i] - columns(cell) + 2, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Compares each id with every other, so the time grows with the square of the list; meant for
// lists of a size one would print.
std::vector<std::string> uniquePrefixes(const std::vector<std::string>& ids, std::size_t minLength) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t need = minLength;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      // Equal ids can never be told apart, so duplicates are passed over instead of stretching the
      // prefix to the whole id.
      if (i == j || ids[i] == ids[j]) continue;
      const auto [a, b] = std::mismatch(ids[i].begin(), ids[i].end(), ids[j].begin(), ids[j].end());
      // One character more than the common part: "abc1" and "abd2" share 2, so each needs 3 and
      // becomes "abc" and "abd".
      need = std::max(need, static_cast<std::size_t>(a - ids[i].begin()) + 1);
    }
    // When one id begins another, need can exceed its length: for "ab" beside "abc" it is 3, and
    // the result is the whole "ab".
    out.push_back(ids[i].substr(0, std::min(need, ids[i].size())));
  }
  return out;
}

core::Result<std::string> resolvePrefix(std::string_view arg, const std::vector<std::string>& candidates,
                                        std::string_view what, std::string_view alsoTry) {
  // Exact matches come first, so an id that is also the beginning of a longer one can still be
  // named.
  for (const auto& c : candidates)
    if (c == arg) return c;
  // A set, so that a candidate listed twice does not look ambiguous; it also sorts the ids named
  // in the error.
  std::set<std::string> matches;
  // Every string starts with the empty one, so an empty arg would match all candidates; it is made
  // to match none.
  if (!arg.empty()) {
    const std::string longer = std::string(alsoTry) + std::string(arg);
    for (const auto& c : candidates)
      if (c.starts_with(arg) || (!alsoTry.empty() && c.starts_with(longer))) matches.insert(c);
  }
  if (matches.size() == 1) return *matches.begin();
  if (matches.empty()) return core::Error(fmt::format("no {} matches {}", what, core::quote(arg)));
  std::vector<std::string> list(matches.begin(), matches.end());
  return core::Error(fmt::format("{} is ambiguous: it matches {}s {}", core::quote(arg), what, core::join(list, ", ")));
}

}  // namespace veskarine::vesctl::cli
