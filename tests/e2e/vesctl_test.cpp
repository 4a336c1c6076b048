// vesctl as a person and a script meet it: help, usage errors, tables with
// short ids, the node's JSON with -o json, and shell completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/core/text.hpp"
#include "tests/e2e/agent_process.hpp"
#include "tests/e2e/minion_fixture.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the vesctl binary as a child process and compares its exit status and text with what a user
// should see. The early tests go through vesctlAlone and start no node. The last test starts one
// node, and its steps build on each other: ids read from the table are the ones completion must
// offer later, and the audit row it looks for comes from an earlier stop. Command names are read
// from the help text itself, and completion is tested by running the generated script in a real
// bash.
CommandResult vesctlAlone(std::vector<std::string> args) {
  args.insert(args.begin(), VESCTL_BINARY);
  return runCommand(std::move(args));
}

// The command words that vesctl --help lists.
std::vector<std::string> listedCommands() {
  const auto help = vesctlAlone({"--help"});
  // Exactly two spaces, then a lowercase word, then the end of the line or a space and more text:
  // "  logs <id>" would give "logs". A more deeply indented line does not match, since the third
  // character must be a letter.
  static const std::regex kCommandLine(R"(^  ([a-z][a-z-]*)( .*)?$)");
  std::vector<std::string> names;
  bool inOptions = false;
  for (std::string_view line : core::split(help.output, "\n")) {
    // The flag is never reset, so nothing below the options heading can be taken for a command.
    if (line == "Options:") inOptions = true;
    std::match_results<std::string_view::const_iterator> m;
    if (!inOptions && std::regex_match(line.begin(), line.end(), m, kCommandLine)) names.push_back(m[1]);
  }
  return names;
}

TEST(Vesctl, EveryCommandHasItsOwnHelpAndTheListFitsOneScreen) {
  const auto overview = vesctlAlone({"--help"});
  ASSERT_EQ(overview.status, 0);
  EXPECT_THAT(overview.output, StartsWith("Usage: vesctl "));
  EXPECT_LE(std::count(overview.output.begin(), overview.output.end(), '\n'), 60) << overview.output;
  // The width is counted in bytes, so a character outside ASCII would count more than once.
  for (std::string_view line : core::split(overview.output, "\n")) EXPECT_LE(line.size(), 80u) << line;

  const auto names = listedCommands();
  // Without this floor, a help layout the pattern no longer matches would give an empty list, and
  // the loop below would pass without testing anything.
  ASSERT_GE(names.size(), 15u) << overview.output;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto help = vesctlAlone({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, StartsWith("Usage: vesctl " + name));
    // The heading has to start a line and the example is indented by two spaces. Options may stand
    // between vesctl and the command name.
    EXPECT_THAT(help.output, ContainsRegex("\nExample:\n  .*vesctl .*" + name));
    for (std::string_view line : core::split(help.output, "\n")) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(vesctlAlone({"help", name}).output, help.output);
    // The manual page's text holds every command's usage.
    EXPECT_THAT(vesctlAlone({"help", "--all"}).output, HasSubstr("\n  vesctl " + name));
  }
}

TEST(Vesctl, UsageErrorsAreOneLineAndPointAtTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An error tied to a command's own arguments points at that command's help, an error in a
  // general option such as -o yaml at the general help. The watch case expects its usage error
  // even though the config directory does not exist.
  const Case cases[] = {
      {{}, "vesctl: no command given; see 'vesctl --help'"},
      {{"frobnicate"}, "vesctl: unknown command \"frobnicate\"; see 'vesctl --help'"},
      {{"logs"}, "vesctl: logs wants one deployment ID; see 'vesctl logs --help'"},
      {{"logs", "a", "b"}, "vesctl: logs wants one deployment ID; see 'vesctl logs --help'"},
      {{"logs", "4f2a", "--bogus"}, "vesctl: unknown option --bogus; see 'vesctl logs --help'"},
      {{"logs", "4f2a", "--tail"}, "vesctl: option --tail needs a value; see 'vesctl logs --help'"},
      {{"uninstall", "4f2a", "--force=yes"}, "vesctl: option --force takes no value; see 'vesctl uninstall --help'"},
      {{"install", "--autostart"}, "vesctl: install wants one package file; see 'vesctl install --help'"},
      {{"deployments", "extra"}, "vesctl: deployments takes no arguments; see 'vesctl deployments --help'"},
      {{"-o", "yaml", "deployments"}, "vesctl: -o wants json or jsonl, not \"yaml\"; see 'vesctl --help'"},
      {{"--timeout", "0", "info"},
       "vesctl: --timeout wants whole seconds from 1 to 86400, not \"0\"; see 'vesctl --help'"},
      {{"restart-policy", "4f2a", "always"},
       "vesctl: restart-policy wants no or on-failure, not \"always\"; see 'vesctl restart-policy --help'"},
      {{"completion", "fish"}, "vesctl: completion wants bash or zsh, not \"fish\"; see 'vesctl completion --help'"},
      {{"--config-dir", "/nonexistent", "watch", "-o", "json"},
       "vesctl: watch prints a stream of events: use -o jsonl for one JSON object a line; see 'vesctl watch --help'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::join(c.args, " "));
    const auto r = vesctlAlone(c.args);
    // Status 2 marks a usage error; a well-formed command that fails ends with 1, as in the tests
    // below.
    EXPECT_EQ(r.status, 2);
    // Comparing the whole output also proves that nothing is printed beside the one line.
    EXPECT_EQ(r.output, c.line + "\n");
  }
}

TEST(Vesctl, ANodeThatCannotBeReachedIsNamedWithItsURL) {
  testutil::TempDir config{"vesctl-unreachable"};
  // Relies on nothing listening on loopback port 1, so that the connection is refused at once.
  const auto r = vesctlAlone({"--config-dir", config.path(), "--node", "http://127.0.0.1:1", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "vesctl: http://127.0.0.1:1: connect 127.0.0.1:1: connection refused\n");
}

// Makes one shell word of any text. A single quote closes the quoted part, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. An empty string becomes '', which still counts as a
// word; completing an empty last word depends on that.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs bash completion for the words of a command line, the last one being
// completed, and gives what it offers.
std::set<std::string> complete(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
  std::string line;
  for (const auto& w : words) line += " " + shellQuote(w);
  // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last word (1
  // for "vesctl upg"), calls the completion function and prints COMPREPLY, one entry a line.
  const std::string script =
      "source <(\"$VESCTL\" completion bash) || exit 9\n"
      "COMP_WORDS=(" +
      line +
      ")\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_vesctl\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // The script runs vesctl by the name it completes, from PATH.
  const std::string bin = std::filesystem::path(VESCTL_BINARY).parent_path().string();
  std::vector<std::string> argv = {"env", std::string("VESCTL=") + VESCTL_BINARY,
                                   "PATH=" + bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  // Extra settings must have the form NAME=VALUE and come before bash, because env takes the first
  // argument without an equals sign as the program to run.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"bash", "-c", script});
  const auto r = runCommand(argv);
  // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> offered;
  for (std::string_view w : core::split(r.output, "\n"))
    if (!w.empty()) offered.emplace(w);
  return offered;
}

TEST(Vesctl, TablesShortIDsJSONAndCompletionAgainstANode) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.agent.stderrText() << node.lastOutput;
  auto echo = node.installEcho(false);
  ASSERT_TRUE(echo) << node.lastOutput;
  auto webapp = node.install("webapp-minion", false);
  ASSERT_TRUE(webapp) << node.lastOutput;

  // For people: a table, ids cut to a prefix unique on the node.
  const auto table = node.agent.vesctl({"deployments"});
  ASSERT_EQ(table.status, 0) << table.output;
  const auto lines = core::split(table.output, "\n");
  ASSERT_EQ(lines.size(), 4u) << table.output;  // header, two rows, the end
  EXPECT_THAT(std::string(lines[0]), StartsWith("ID            NAME"));
  std::vector<std::string> shown;
  for (std::size_t i = 1; i <= 2; ++i) {
    // The id column ends at the first space of the row.
    shown.emplace_back(lines[i].substr(0, lines[i].find(' ')));
    // Twelve characters are "dep-" and eight more of the id.
    EXPECT_EQ(shown.back().size(), 12u) << lines[i];
    EXPECT_THAT(std::string(lines[i]), HasSubstr("  not started  "));
  }
  // Either row order is accepted.
  EXPECT_TRUE((shown[0] == echo->substr(0, 12) && shown[1] == webapp->substr(0, 12)) ||
              (shown[1] == echo->substr(0, 12) && shown[0] == webapp->substr(0, 12)))
      << table.output;

  // For scripts: the node's JSON, unchanged.
  const auto json = node.agent.vesctl({"-o", "json", "deployments"});
  // Nothing may change the deployments between these two calls, as their outputs are compared byte
  // for byte.
  const auto raw = node.agent.vesctl({"call", "GET", "/api/v2/minions/deployments"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.output, raw.output);

  // Every command takes a unique prefix, with or without "dep-".
  const auto started = node.agent.vesctl({"start", echo->substr(4, 6)});
  // substr(4, 6) skips "dep-" and keeps six characters; the start works as long as the other
  // deployment's id does not begin with the same six.
  ASSERT_EQ(started.status, 0) << started.output;
  // The answer gives the full id although a prefix was typed.
  EXPECT_EQ(started.output, "started " + *echo + " Echo 1.0.0 (running)\n");
  const auto shownOne = node.agent.vesctl({"show", echo->substr(0, 10)});
  EXPECT_THAT(shownOne.output, ContainsRegex("\nState: +running\n"));
  const auto stopped = node.agent.vesctl({"-o", "json", "stop", *echo});
  EXPECT_EQ(outputJSON(stopped.output).at("state"), "stopped");
  // A prefix of both names both; one of neither, none.
  const auto ambiguous = node.agent.vesctl({"start", "dep-"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_THAT(ambiguous.output, StartsWith("vesctl: \"dep-\" is ambiguous: it matches deployments dep-"));
  EXPECT_THAT(ambiguous.output, HasSubstr(*echo));
  EXPECT_THAT(ambiguous.output, HasSubstr(*webapp));
  const auto unknown = node.agent.vesctl({"start", "zzzz"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.output, "vesctl: no deployment matches \"zzzz\"\n");

  // The audit trail as a table, the newest last.
  const auto activity = node.agent.vesctl({"activity"});
  ASSERT_EQ(activity.status, 0);
  EXPECT_THAT(activity.output, StartsWith("TIME (UTC)           ACTOR"));
  // This row comes from the stop above.
  EXPECT_THAT(activity.output, HasSubstr("  e2e-ctl  minion.stopped     " + echo->substr(0, 12) + "  ok"));

  // Completion: commands, a command's options, and the node's ids.
  const std::vector<std::string> nodeArgs = {"--node", node.agent.url(), "--config-dir", node.agent.vesctlConfigDir()};
  // These three completions are given no node address: commands, options and fixed values must be
  // offered without one.
  EXPECT_EQ(complete({"vesctl", "upg"}), (std::set<std::string>{"upgrade"}));
  EXPECT_EQ(complete({"vesctl", "logs", "x", "--t"}), (std::set<std::string>{"--tail", "--timeout"}));
  EXPECT_EQ(complete({"vesctl", "restart-policy", "x", ""}), (std::set<std::string>{"no", "on-failure"}));
  std::vector<std::string> words = {"vesctl"};
  words.insert(words.end(), nodeArgs.begin(), nodeArgs.end());
  // The node options come before the command, so completion has to pick them up from the line to
  // ask this node. The empty last word matches both ids, expected in their short form.
  words.insert(words.end(), {"start", ""});
  EXPECT_EQ(complete(words), (std::set<std::string>{shown.begin(), shown.end()}));
}

}  // namespace
}  // namespace veskarine::e2e
