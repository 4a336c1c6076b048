// A node with a paired controller and, on request, the echo example minion
// installed through the controller CLI: the starting point of every test
// that needs a running minion on the built agent.
//
//   MinionNode node;
//   ASSERT_TRUE(node.start()) << node.agent.stderrText();
//   auto dep = node.installEcho();           // --autostart
//   ASSERT_TRUE(dep) << node.lastOutput;
//   ... node.agent.vesctl({"call", "GET", "/services/..."}) ...
//
// The agent trusts the build's development key, which signed the example
// packages (VK_EXAMPLES_DIR).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/agent_process.hpp"

namespace veskarine::e2e {

inline constexpr const char* kTestPairingCode = "246810";
inline constexpr const char* kEchoPackageID = "org.veskarine.minion.echo";

// The built example package NAME.vkpkg ("echo-minion", "broker-minion").
inline std::string examplePackage(const std::string& name) {
  return std::string(VK_EXAMPLES_DIR) + "/" + name + ".vkpkg";
}

// The development public key in hex, as VESKARINE_MINION_TRUSTED_KEYS wants it.
inline std::string devSigningKeyHex() {
  std::ifstream f(std::string(VK_EXAMPLES_DIR) + "/dev-signing.key.pub");
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(core::trimSpace(ss.str()));
}

// The JSON value of a command's output (the answer body on standard
// output; nothing else is printed there on success), or null.
inline core::json::Value outputJSON(const std::string& output) {
  // Anything vesctl says itself (the upload's progress bar) is on its own
  // lines before the answer.
  const auto start = output.find('{');
  if (start == std::string::npos) return nullptr;
  return core::json::parseFirst(std::string_view(output).substr(start)).valueOr(nullptr);
}

class MinionNode {
 public:
  // Starts the agent on fresh ports, trusting the development key, and
  // pairs the CLI as controller "e2e-ctl". A wrapper runs inside the node's
  // namespace before the agent (see AgentProcess::start).
  bool start(std::vector<std::string> env = {}, const std::vector<std::string>& wrapper = {}) {
    env.push_back(std::string("VESKARINE_TEST_PAIRING_CODE=") + kTestPairingCode);
    env.push_back("VESKARINE_MINION_TRUSTED_KEYS=" + devSigningKeyHex());
    if (!agent.startServing({}, env, wrapper)) return false;
    auto paired = agent.vesctl({"pair", "--id", "e2e-ctl", "--label", "E2E"}, std::string(kTestPairingCode) + "\n");
    lastOutput = paired.output;
    return paired.status == 0;
  }

  // `vesctl install` of the echo example (with --autostart unless told
  // otherwise); the new deployment's id, or nothing (see lastOutput).
  std::optional<std::string> installEcho(bool autostart = true, std::vector<std::string> extraArgs = {}) {
    return install("echo-minion", autostart, std::move(extraArgs));
  }
  // The same for the built package NAME.vkpkg ("abuse-minion").
  std::optional<std::string> install(const std::string& name, bool autostart = true,
                                     std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"-o", "json", "install", examplePackage(name)};
    if (autostart) args.push_back("--autostart");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto r = agent.vesctl(args);
    lastOutput = r.output;
    if (r.status != 0) return std::nullopt;
    auto v = outputJSON(r.output);
    if (!v.is_object() || !v.as_object().contains("deployment_id")) return std::nullopt;
    return std::string(v.at("deployment_id").as_string());
  }

  // The deployment's view from `vesctl deployments`, or null.
  core::json::Value deployment(const std::string& id) {
    auto r = agent.vesctl({"-o", "json", "deployments"});
    lastOutput = r.output;
    auto v = outputJSON(r.output);
    if (!v.is_object()) return nullptr;
    for (const auto& d : v.at("deployments").as_array()) {
      if (std::string_view(d.at("deployment_id").as_string()) == id) return d;
    }
    return nullptr;
  }

  AgentProcess agent;
  std::string lastOutput;  // of the last vesctl command run here
};

}  // namespace veskarine::e2e
