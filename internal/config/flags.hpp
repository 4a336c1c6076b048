// The agent's command-line parser.
//
// It follows the conventions of Go's standard flag package, which the
// agent's operators and scripts already rely on: -name or --name, the
// value after "=" or as the next argument, a boolean flag alone meaning
// true, parsing ending at the first non-flag argument or at "--", errors
// reported with the usage listing and exit status 2, -h/-help answered with
// the usage listing and exit status 0.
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

  // Registration stores the default in *target at once; the target must
  // outlive parse().
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage);
  void intVar(int* target, std::string name, int defaultValue, std::string usage);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);

  // What parse() asks of the process: go on, or exit with `status` after
  // writing `output` to standard error.
  struct Outcome {
    bool exit = false;
    int status = 0;
    std::string output;
  };
  Outcome parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defValue;  // as text, for the usage listing
    void* target;
  };
  void add(Kind kind, void* target, std::string name, std::string defValue, std::string usage);
  // Sets the flag from text; returns the reason on failure.
  static bool set(const Flag& flag, std::string_view value, std::string& reason);
  Outcome fail(const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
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
