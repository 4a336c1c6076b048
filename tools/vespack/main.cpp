// vespack: builds, signs and inspects minion packages.
//
// Exit status: 0 on success, 1 when something failed (one line on standard
// error), 2 on a usage error (the problem, and which --help explains it).
// Results go to standard output as "<word> <value>" lines that scripts can
// pick apart. --help and each command's --help are also the manual page's
// text (help2man, at build time).
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/core/error.hpp"
#include "internal/core/text.hpp"
#include "tools/vespack/lib/build.hpp"
#include "tools/vespack/lib/inspect.hpp"
#include "tools/vespack/lib/keys.hpp"

namespace core = veskarine::core;
namespace vespack = veskarine::vespack;

namespace {

constexpr std::string_view kSynopsis = "Usage: vespack COMMAND [ARGS]\n\n";
constexpr std::string_view kIntro = R"(Builds, signs and inspects minion packages: gzip-compressed tars with a
manifest.json at their root, signed with Ed25519 over their SHA-256 digest.
)";
// Written by hand for the short help, whereas fullHelp lists the commands from kCommands; a new
// command has to be added in both places.
constexpr std::string_view kCommandList = R"(
Commands:
  keygen -o KEYFILE       create an Ed25519 signing key
  build DIR -o PKG        check DIR's manifest and write DIR as a package
  sign PKG --key KEYFILE  sign a package: its digest and signature
  inspect PKG             list a package's entries, manifest and digest
)";
// The leading newline is the blank line between sections in the short help; fullHelp cuts it off.
constexpr std::string_view kOptions = R"(
Options:
  -h, --help              show this help; 'vespack COMMAND --help' shows a
                          command's usage, options and an example
  --version               print the version and the build's commit
)";
constexpr std::string_view kExitStatus =
    "\nExit status: 0 success, 1 failure (one line on standard error), 2 usage error.\n";

// Thrown by parseArgs and the cmd functions without naming a command; run catches it and adds the
// name.
struct UsageError {
  std::string message;
};

// An unset optional means the option was not given. The parser refuses empty values, so a set one
// holds at least one character.
struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> output;
  std::optional<std::string> key;
};

// A value option of a command and where its value goes.
struct Option {
  std::string_view spelling;
  // A pointer to member lets the constant tables name a field before any Args object exists;
  // parseArgs applies it to the one it is filling.
  std::optional<std::string> Args::*slot;
};
// Both spellings share one slot, so "-o a --output b" is refused as given twice.
constexpr Option kOutput[] = {{"-o", &Args::output}, {"--output", &Args::output}};
constexpr Option kKey[] = {{"--key", &Args::key}};

// A command: its name, what its help shows (usage line, description,
// options, example), the options it takes and what it does.
struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view description;
  std::string_view options;  // the help's lines for the command's own options
  std::string_view example;
  // What the parser accepts. The options text above is only printed, so the two must be changed
  // together.
  std::span<const Option> accepted;
  int (*run)(const Args&);
};

// Declared ahead because the table below takes their addresses.
int cmdKeygen(const Args& a);
int cmdBuild(const Args& a);
int cmdSign(const Args& a);
int cmdInspect(const Args& a);

// Lookup, parsing, dispatch and the per-command help work from this table, and fullHelp prints the
// commands in its order. A command that takes no options has an empty accepted list, so whatever
// looks like an option is refused as unknown.
constexpr Command kCommands[] = {
    {"keygen", "vespack keygen -o KEYFILE",
     R"(Create an Ed25519 signing key. The private key goes to KEYFILE (PKCS #8
PEM, mode 0600, never overwritten); the public key is printed as 64 hex
digits, the form the node's trusted keys take.
)",
     "  -o, --output KEYFILE    the private key's file (required)\n", "vespack keygen -o dev.key > dev.key.pub",
     kOutput, cmdKeygen},
    {"build", "vespack build DIR -o PKG",
     R"(Validate DIR/manifest.json as the node does (DIR is the package root), then
write DIR as a reproducible gzip-compressed tar to PKG and print
"digest <sha256>".

Packages are reproducible: entries are sorted by path (a directory before its
contents), owned by 0:0 with no user or group names, dated 0 (1970-01-01), and
keep their permission bits only (set-id and sticky bits are dropped). Regular
files, directories and symbolic links can be packaged; nothing else can.
)",
     "  -o, --output PKG        the package file to write (required)\n", "vespack build ./hello -o hello.vkpkg",
     kOutput, cmdBuild},
    {"sign", "vespack sign PKG --key KEYFILE",
     R"(Print "digest <sha256>" and "signature <ed25519>" of package PKG: the
signature is over the 32 raw bytes of the package's SHA-256 digest, made with
the private key in KEYFILE (from vespack keygen).
)",
     "  --key KEYFILE           the private signing key (required)\n", "vespack sign hello.vkpkg --key dev.key", kKey,
     cmdSign},
    {"inspect",
     "vespack inspect PKG",
     R"(List the package's entries (type, mode, size, path), then print the
manifest's id, version and name, and the package's digest.
)",
     "",
     "vespack inspect hello.vkpkg",
     {},
     cmdInspect},
};

// The -h line is added here for every command, which is why inspect can leave its options text
// empty and still get an Options section.
std::string commandHelp(const Command& c) {
  return fmt::format("Usage: {}\n\n{}\nOptions:\n{}  -h, --help              show this help\n\nExample:\n  $ {}\n",
                     c.usage, c.description, c.options, c.example);
}

// "vespack --help": the commands in one screen.
std::string usage() {
  return fmt::format(R"({}{}{}{}
Examples:
  $ vespack keygen -o dev.key > dev.key.pub
  $ vespack build ./hello -o hello.vkpkg
  $ vespack sign hello.vkpkg --key dev.key
{})",
                     kSynopsis, kIntro, kCommandList, kOptions, kExitStatus);
}

// "vespack help --all": every command's help in one text, the manual page's.
std::string fullHelp() {
  std::string out = std::string(kSynopsis) + std::string(kIntro) + "\nCommands:\n";
  // Appends text line by line with an indent. Trailing newlines are stripped first so they don't
  // turn into extra blank lines, and an empty line gets its newline without the indent, which
  // avoids trailing spaces.
  auto indented = [&out](std::string_view text, std::string_view indent) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    // Returning here keeps a command without options from adding a stray blank line.
    if (text.empty()) return;
    for (std::string_view line : core::split(text, "\n")) {
      if (!line.empty()) out += std::string(indent) + std::string(line);
      out += "\n";
    }
  };
  for (const Command& c : kCommands) {
    out += "  " + std::string(c.usage) + "\n";
    indented(core::trimSpace(c.description), "         ");
    if (!c.options.empty()) out += "\n";  // the options, a paragraph of their own in the manual page
    indented(c.options, "       ");
    out += "\n";
  }
  // The last command's block already ended with a blank line, so the leading newline of kOptions
  // is skipped.
  out += kOptions.substr(1);
  out += "\nExamples:\n";
  for (const Command& c : kCommands) out += "  $ " + std::string(c.example) + "\n";
  out += kExitStatus;
  return out;
}

// A usage error, with the help that explains it: the command's, or
// vespack's when there is no command.
struct CommandUsageError {
  std::string message;
  // Points at a name in kCommands, which lives as long as the program, so the view stays valid
  // while the exception travels. Empty selects the general help in main.
  std::string_view command;
};

// Parses a command's arguments (args[0] is the command). Options, written
// "NAME VALUE" or "NAME=VALUE", may come anywhere; "--" ends them.
Args parseArgs(const std::vector<std::string>& args, std::span<const Option> options) {
  Args out;
  bool optionsDone = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    // A lone "-" and an empty string are too short to be options and count as positional, as does
    // everything after "--".
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    const Option* opt = nullptr;
    std::optional<std::string> value;
    // An option matches whole or up to a "=" right behind its spelling. "--key=a=b" yields "a=b",
    // while "--keyfile=x" fails because "f" follows "--key", and "-oFILE" is unknown for the same
    // reason.
    for (const Option& o : options) {
      if (a == o.spelling) {
        opt = &o;
      } else if (a.starts_with(o.spelling) && a.size() > o.spelling.size() && a[o.spelling.size()] == '=') {
        opt = &o;
        value = a.substr(o.spelling.size() + 1);
      }
      if (opt != nullptr) break;
    }
    if (opt == nullptr) throw UsageError{fmt::format("unknown option {}", a)};
    // "--key=" has set value to an empty string, so it does not swallow the next argument; it is
    // refused by the emptiness check below.
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{fmt::format("option {} needs a value", opt->spelling)};
      // The next argument is taken whatever it looks like, even "--" or another option's name, and
      // the increment keeps the loop from seeing it again.
      value = args[++i];
    }
    if (value->empty()) throw UsageError{fmt::format("option {} needs a non-empty value", opt->spelling)};
    std::optional<std::string>& slot = out.*(opt->slot);
    // A repeated option is an error; neither the first nor the last value silently wins.
    if (slot) throw UsageError{fmt::format("option {} given twice", opt->spelling)};
    slot = std::move(value);
  }
  return out;
}

// Returns the exit status, so a command can print the error and leave in one statement.
int fail(const core::Error& err) {
  std::cerr << "vespack: " << err.message() << "\n";
  return 1;
}

int cmdKeygen(const Args& a) {
  // Usage is checked before any work starts, so a mistyped command line creates no key file.
  if (!a.positional.empty()) throw UsageError{"keygen takes no arguments besides -o KEYFILE"};
  if (!a.output) throw UsageError{"keygen wants -o KEYFILE"};
  auto pub = vespack::Keygen(*a.output);
  if (!pub) return fail(pub.error());
  // Printed without a leading word, so redirecting standard output gives a file that holds just
  // the key.
  std::cout << *pub << "\n";
  return 0;
}

int cmdBuild(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"build wants one DIR"};
  if (!a.output) throw UsageError{"build wants -o PKG"};
  auto res = vespack::Build(a.positional[0], *a.output);
  if (!res) return fail(res.error());
  std::cout << "digest " << res->digest << "\n";
  return 0;
}

int cmdSign(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"sign wants one PKG"};
  if (!a.key) throw UsageError{"sign wants --key KEYFILE"};
  auto sig = vespack::SignPackage(a.positional[0], *a.key);
  if (!sig) return fail(sig.error());
  // Both values come from one SignPackage call, so the digest shown is the one the signature
  // covers.
  std::cout << "digest " << sig->digest << "\n"
            << "signature " << sig->signature << "\n";
  return 0;
}

int cmdInspect(const Args& a) {
  if (a.positional.size() != 1) throw UsageError{"inspect wants one PKG"};
  auto in = vespack::Inspect(a.positional[0]);
  if (!in) return fail(in.error());
  // The entries are printed before the manifest is looked at, so a package with a missing or
  // broken manifest still shows what it contains.
  for (const auto& e : in->entries) std::cout << vespack::formatEntry(e) << "\n";
  if (!in->manifest) {
    // Puts the listing ahead of the error line when both streams go to the same place. On this
    // path the digest is not printed and the exit status is 1.
    std::cout.flush();
    return fail(in->manifest.error());
  }
  std::cout << "id " << in->manifest->ID << "\n"
            << "version " << in->manifest->Version << "\n"
            << "name " << in->manifest->Name << "\n"
            << "digest " << in->digest << "\n";
  return 0;
}

// The result points into kCommands and needs no freeing; it is null when no name matches exactly.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// -h or --help before "--".
bool asksForHelp(const std::vector<std::string>& args) {
  // Every argument before "--" is looked at, including one that stands where an option's value
  // would: "keygen -o --help" prints the help and creates no file.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

int run(const std::vector<std::string>& args) {
  // The empty command name makes main point to the general help.
  if (args.empty()) throw CommandUsageError{"no command given", {}};
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    std::cout << usage();
    return 0;
  }
  // The spelling with one dash is accepted too; it has to be tested before the check below that
  // refuses anything else starting with "-".
  if (first == "--version" || first == "-version") {
    std::cout << veskarine::buildinfo::VersionLine("vespack") << "\n";
    return 0;
  }
  // Handled apart from the table, since "help" is not an entry in kCommands.
  if (first == "help") {  // "vespack help [COMMAND|--all]"
    if (args.size() == 1) {
      std::cout << usage();
      return 0;
    }
    if (args.size() == 2 && args[1] == "--all") {
      std::cout << fullHelp();
      return 0;
    }
    // args[1] exists, because a bare "help" has returned above.
    const Command* c = findCommand(args[1]);
    // An unknown name is reported ahead of a surplus one: "help foo bar" complains about foo,
    // "help build sign" about the number of arguments.
    if (c == nullptr || args.size() > 2) {
      throw CommandUsageError{
          c == nullptr ? fmt::format("unknown command {}", core::quote(args[1])) : "help takes one COMMAND", {}};
    }
    std::cout << commandHelp(*c);
    return 0;
  }
  // Options belong after the command, so one in front is named as an unknown option, not as an
  // unknown command.
  if (first.starts_with("-")) throw CommandUsageError{fmt::format("unknown option {}", first), {}};
  const Command* c = findCommand(first);
  if (c == nullptr) throw CommandUsageError{fmt::format("unknown command {}", core::quote(first)), {}};
  // Asked before parsing, so "build --help" works without DIR and -o, and parseArgs never has to
  // know about -h.
  if (asksForHelp(args)) {
    std::cout << commandHelp(*c);
    return 0;
  }
  // Parsing and running share the try block because both throw UsageError: parseArgs for malformed
  // options, the command for missing or surplus arguments.
  try {
    return c->run(parseArgs(args, c->accepted));
  } catch (const UsageError& e) {
    throw CommandUsageError{e.message, c->name};
  }
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): abort on a stray exception
  try {
    // The program's own name is dropped, so args[0] is the command throughout. run's value, 0 or
    // 1, becomes the exit status directly; status 2 comes only from the handler below.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const CommandUsageError& e) {
    std::cerr << "vespack: " << e.message << "\n"
              << (e.command.empty() ? std::string("see 'vespack --help'")
                                    : fmt::format("see 'vespack {} --help'", e.command))
              << "\n";
    return 2;
  }
}
