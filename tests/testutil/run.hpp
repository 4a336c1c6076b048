// Runs a program to its end for the tests of a built binary or a script:
// its exit status and what it wrote to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.hpp"

extern char** environ;

namespace veskarine::testutil {

struct RunResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed by a signal
  std::string out, err;
};

// Runs argv[0] (a path, or a name looked up in PATH) in the directory dir,
// with the environment of the test plus `env` ("NAME=value" items, which
// win), standard input from /dev/null. Its output passes through files in
// dir, removed afterwards.
inline RunResult runProgram(const std::string& dir, std::vector<std::string> argv,
                            const std::vector<std::string>& env = {}) {
  const std::string outFile = dir + "/.run-stdout", errFile = dir + "/.run-stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envItems = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    const std::string name = item.substr(0, item.find('=') + 1);
    bool overridden = false;
    for (const std::string& mine : env) overridden = overridden || mine.starts_with(name);
    if (!overridden) envItems.push_back(item);
  }
  std::vector<char*> envp;
  for (auto& e : envItems) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunResult r;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "spawn " << argv[0];
  if (rc == 0) {
    int ws = 0;
    EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  r.out = readFileText(outFile);
  r.err = readFileText(errFile);
  ::unlink(outFile.c_str());
  ::unlink(errFile.c_str());
  return r;
}

}  // namespace veskarine::testutil
