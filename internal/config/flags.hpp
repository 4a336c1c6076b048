// The agent's command-line parser.
//
// It follows the conventions of Go's standard flag package, which the
// agent's operators and scripts already rely on: -name or --name, the
// value after "=" or as the next argument, a boolean flag alone meaning
// true, parsing ending at the first non-flag argument or at "--". Unlike
// Go's, a command-line error is one line naming the problem and a pointer
// to -h, exit status 2 (the whole listing would bury the problem); -h/-help
// prints the listing to standard output, exit status 0, and so does
// -version with its line when the program gave one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veskarine::config {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // How the listing shows a flag besides its usage text: the word for its
  // value ("DIR"; a string flag's is "string" and an int flag's "int"
  // without it) and the environment variable that gives its default.
  struct Shown {
    std::string value;
    std::string env;
  };
  // Registration stores the default in *target at once; the target must
  // outlive parse().
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage, Shown shown = {});
  void intVar(int* target, std::string name, int defaultValue, std::string usage, Shown shown = {});
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage, Shown shown = {});

  // The text around the flags in the listing: `head` before the "Options:"
  // section (after the usage line), `tail` after it.
  void describe(std::string head, std::string tail);
  // With a line, -version and --version print it and exit with status 0.
  void version(std::string line);

  // What parse() asks of the process: go on, or exit with `status` after
  // writing `output` to standard output (help and version) or standard
  // error (a command-line error).
  struct Outcome {
    bool exit = false;
    int status = 0;
    std::string output;
    bool toStdout = false;
  };
  Outcome parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage: <program> [flags]", the head, "Options:" with one entry per
  // flag in the order registered (usage text, default and environment variable,
  // wrapped to 80 columns), -h and -version, then the tail.
  std::string usage() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defValue;  // as text, for the usage listing
    void* target;
    Shown shown;
  };
  void add(Kind kind, void* target, std::string name, std::string defValue, std::string usage, Shown shown);
  // Sets the flag from text; returns the reason on failure.
  static bool set(const Flag& flag, std::string_view value, std::string& reason);
  Outcome fail(const std::string& message) const;

  std::string program_;
  std::string head_, tail_, version_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> order_;  // as registered: the order of the listing
  std::vector<std::string> rest_;
};

// Integer text as Go's strconv.ParseInt with base 0 reads it: optional
// sign, then decimal, 0x/0o/0b prefixed, or octal with a leading 0, with
// "_" allowed between digits. false with reason "parse error" or "value
// out of range".
bool parseIntFlag(std::string_view text, int& out, std::string& reason);
// 1, t, T, TRUE, true, True and their false counterparts.
bool parseBoolFlag(std::string_view text, bool& out);

}  // namespace veskarine::config
