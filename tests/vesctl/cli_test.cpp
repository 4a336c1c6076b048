/*
 * Checks the two halves of the command line: parsing arguments against a table of commands, and
 * printing lists with shortened IDs. The parse tests share the two commands built by specs().
 * Accepted input is read back from the parse result, while refused input goes through
 * usageError(), which turns the exception into one string to compare. The output tests compare
 * whole strings, blanks included.
 */
#include "tools/vesctl/lib/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veskarine::vesctl::cli {
namespace {

// Static, so a parse result that points into the list stays valid after the call. Neither command
// lists --node or --output; parse() accepts those by itself.
const std::vector<CommandSpec>& specs() {
  static const std::vector<CommandSpec> s = {
      {.name = "logs",
       .group = "Minions",
       .synopsis = "ID [-f] [--tail N]",
       .summary = "print logs",
       .description = "Prints logs.",
       .options = {{.name = "--follow", .shortName = "-f", .help = "follow"},
                   {.name = "--tail", .valueName = "N", .help = "the last N"}},
       .minArgs = 1,
       .maxArgs = 1,
       .argsProblem = "wants one deployment ID"},
      {.name = "call",
       .group = "Scripting",
       .options = {{.name = "--header", .shortName = "-H", .valueName = "H", .help = "a header", .repeatable = true}},
       .minArgs = 2,
       .maxArgs = 2,
       .argsProblem = "wants METHOD and PATH"},
  };
  return s;
}

// A problem found before the command is known leaves the brackets empty, as in "no command given
// []". Another exception type passes through and fails the test.
std::string usageError(const std::vector<std::string>& args) {
  try {
    (void)parse(specs(), args);
  } catch (const UsageError& e) {
    return e.message + " [" + e.command + "]";
  }
  return "no error";
}

TEST(CLIParse, OptionsAnywhereInEitherSpelling) {
  // Values arrive both as the next argument and after "=". Lookups use the long name, so -f is
  // found as --follow and -o as --output.
  const auto p = parse(specs(), {"--node", "lab", "logs", "--tail=5", "dep-1", "-f", "-o", "json"});
  ASSERT_NE(p.command, nullptr);
  EXPECT_EQ(p.command->name, "logs");
  EXPECT_EQ(p.positional, (std::vector<std::string>{"dep-1"}));
  EXPECT_EQ(p.last("--node"), "lab");
  EXPECT_EQ(p.last("--tail"), "5");
  EXPECT_TRUE(p.has("--follow"));
  EXPECT_EQ(p.last("--output"), "json");

  // "--" ends the options; repeated options are all kept.
  const auto c = parse(specs(), {"call", "-H", "A: 1", "--header=B: 2", "--", "GET", "-x"});
  EXPECT_EQ(c.positional, (std::vector<std::string>{"GET", "-x"}));
  EXPECT_EQ(c.all("--header"), (std::vector<std::string>{"A: 1", "B: 2"}));

  // Help wins over every other problem but an unknown command.
  EXPECT_TRUE(parse(specs(), {"logs", "--bogus", "--help"}).help);
  EXPECT_EQ(parse(specs(), {"help", "logs"}).command->name, "logs");
  EXPECT_TRUE(parse(specs(), {"help", "--all"}).helpAll);
  EXPECT_TRUE(parse(specs(), {"--version"}).version);
}

TEST(CLIParse, ProblemsAreNamedWithTheirCommand) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command given []"},
      {{"lgos"}, "unknown command \"lgos\" []"},
      {{"help", "lgos"}, "unknown command \"lgos\" []"},
      {{"--tail", "3", "logs", "x"}, "unknown option --tail []"},  // a command's option before the command
      {{"logs"}, "logs wants one deployment ID [logs]"},
      {{"logs", "x", "--tail"}, "option --tail needs a value [logs]"},
      {{"logs", "x", "-f=1"}, "unknown option -f=1 [logs]"},
      {{"logs", "x", "--follow=1"}, "option --follow takes no value [logs]"},
      {{"logs", "x", "--header", "h"}, "unknown option --header [logs]"},
      {{"--node"}, "option --node needs a value []"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(usageError(args), want);
}

TEST(CLIOutput, TablesAlignAndKeepControlCharactersOut) {
  // The widest cell sets the column: "Echo ?[2J" has 9 characters, so STATE starts 11 after NAME.
  // The escape byte would act on the terminal and becomes "?". An empty last cell leaves no
  // trailing blanks.
  EXPECT_EQ(table({"ID", "NAME", "STATE"}, {{"dep-1", "Echo \x1b[2J", "running"}, {"dep-22", "Wéb", ""}}),
            "ID      NAME       STATE\n"
            "dep-1   Echo ?[2J  running\n"
            "dep-22  Wéb\n");
}

TEST(CLIOutput, ShortIDsAreUniquePrefixesThatResolveBack) {
  const std::vector<std::string> ids = {"dep-4f2a0001", "dep-4f2a0002", "dep-9b00ffff", "dep-9"};
  // The 6 is a minimum length: dep-9b is already unique there, while the first two IDs differ in
  // their last character and stay whole. dep-9 also begins dep-9b00ffff, so it resolves back
  // because an exact match wins.
  const auto shortIDs = uniquePrefixes(ids, 6);
  EXPECT_EQ(shortIDs, (std::vector<std::string>{"dep-4f2a0001", "dep-4f2a0002", "dep-9b", "dep-9"}));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(resolvePrefix(shortIDs[i], ids, "deployment", "dep-").value(), ids[i]);

  EXPECT_EQ(resolvePrefix("9b", ids, "deployment", "dep-").value(), "dep-9b00ffff");
  EXPECT_EQ(resolvePrefix("4f2a", ids, "deployment", "dep-").error().message(),
            "\"4f2a\" is ambiguous: it matches deployments dep-4f2a0001, dep-4f2a0002");
  EXPECT_EQ(resolvePrefix("77", ids, "deployment", "dep-").error().message(), "no deployment matches \"77\"");
  // An empty prefix would fit every ID, yet it counts as no match.
  EXPECT_EQ(resolvePrefix("", ids, "deployment", "dep-").error().message(), "no deployment matches \"\"");
}

}  // namespace
}  // namespace veskarine::vesctl::cli
