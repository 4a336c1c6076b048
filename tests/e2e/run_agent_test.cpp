// scripts/run-agent tells a newcomer how to reach the agent it starts: its
// hints follow the mode and ports of the flags it was given, in every
// spelling the agent's flag parser takes, and $VESKARINE_MODE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the script once per case with --print-hints and checks its output by substring: every text
// in want must appear and none in notWant. Many cases need the second list, since a default left
// in some other hint would pass a check for the right text alone.
TEST(RunAgent, HintsFollowTheFlagsAndModeGiven) {
  struct Case {
    const char* what;
    std::vector<std::string> env;  // NAME=VALUE
    std::vector<std::string> flags;
    std::vector<std::string> want, notWant;
  };
  // Wanted where a bootstrap node has its partition, unwanted in active mode and on the degraded
  // node.
  const std::string minions = "  install:  build/release/vesctl install";
  const Case cases[] = {
      {"the defaults",
       {},
       {},
       {"serving:  bootstrap mode; control API http://127.0.0.1:8080 and https://127.0.0.1:8443; gateway "
        "http://127.0.0.1:8090",
        "  pair:     build/release/vesctl pair ", minions, "curl 'http://127.0.0.1:8090/services/"},
       {"--node", "shares:"}},
      {"other ports, every spelling",
       {},
       {"-port", "9080", "-tls-port=9443", "--gateway-port", "9090"},
       {"control API http://127.0.0.1:9080 and https://127.0.0.1:9443; gateway http://127.0.0.1:9090",
        "vesctl --node https://127.0.0.1:9443 pair", "curl 'http://127.0.0.1:9090/services/"},
       {"8080", "8090", "8443"}},
      {"active mode without TLS",
       {},
       {"--mode=active", "-tls-port", "0", "-port=7070"},
       {"active mode; control API http://127.0.0.1:7070 (no TLS port)", "vesctl --node http://127.0.0.1:7070 pair",
        "  shares:   build/release/vesctl shares create media; build/release/vesctl shares",
        "  note:     active mode keeps its state"},
       {minions, "/services/"}},
      {"active mode from the environment, a switch takes no value",
       {"VESKARINE_MODE=active"},
       {"-dev-mode", "-port", "1234"},
       {"active mode; control API http://127.0.0.1:1234 and"},
       {minions}},
      {"a flag overrides the environment",
       {"VESKARINE_MODE=active"},
       {"-mode", "bootstrap"},
       {"bootstrap mode;", minions},
       {"shares:"}},
      {"active mode kept inside the namespace needs no note",
       {},
       {"-mode", "active", "-state-dir=/var/lib/kelvarion-veskarine/agent", "--storage-root", "/run"},
       {"active mode;"},
       {"note:"}},
      {"flags end at \"--\" and at the first argument that is not one",
       {},
       {"-port", "9080", "--", "-port", "1"},
       {"control API http://127.0.0.1:9080 and"},
       {"127.0.0.1:1 "}},
      {"a degraded node has no minions", {"NODE_NS_PERSISTENT=absent"}, {}, {"bootstrap mode;", "shares:"}, {minions}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are cleared first, so a value in the caller's shell cannot change a case. env
    // wants its options before the NAME=VALUE pairs, and those before the command, hence the order
    // of the inserts.
    std::vector<std::string> argv{"env", "-u", "VESKARINE_MODE", "-u", "NODE_NS_PERSISTENT"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(VESKARINE_SOURCE_DIR "/scripts/run-agent");
    // Goes ahead of the case's flags, because one case contains "--", which ends flag parsing.
    argv.push_back("--print-hints");
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = runCommand(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("  stop:     Ctrl-C (or SIGTERM)"));
    for (const auto& w : c.want) EXPECT_THAT(r.output, HasSubstr(w));
    for (const auto& w : c.notWant) EXPECT_THAT(r.output, Not(HasSubstr(w)));
  }
}

}  // namespace
}  // namespace veskarine::e2e
