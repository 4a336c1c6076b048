// Packages with panels of a test's own, and the controller's side of
// opening one: the echo example packed again under another version with
// other panel files, installed through the controller CLI, and a panel
// token asked for with a signed request.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {

inline std::string readWholeFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text member key of a command's JSON answer, or "".
inline std::string outputString(const std::string& output, const char* key) {
  auto v = outputJSON(output);
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

// The echo example as `version`, with these files written below its panel
// directory (their directories made; existing files replaced), packed and
// signed with the build's development key. Returns the package's path; its
// signature is beside it as PKG.sig.
inline std::string panelPackage(const std::filesystem::path& work, const std::string& version,
                                const std::vector<std::pair<std::string, std::string>>& panelFiles) {
  namespace fs = std::filesystem;
  const std::string examples = VK_EXAMPLES_DIR;
  const fs::path stage = work / ("panel-" + version + ".stage");
  fs::copy(examples + "/echo-minion.stage", stage, fs::copy_options::recursive);
  std::string manifest = readWholeFile(stage / "manifest.json");
  const std::string from = "\"version\": \"1.0.0\"";
  manifest.replace(manifest.find(from), from.size(), "\"version\": \"" + version + "\"");
  std::ofstream(stage / "manifest.json") << manifest;
  for (const auto& [path, content] : panelFiles) {
    fs::create_directories((stage / "panel" / path).parent_path());
    std::ofstream(stage / "panel" / path, std::ios::binary) << content;
  }

  const std::string vespack = examples + "/../vespack";
  const std::string pkg = (work / ("panel-" + version + ".vkpkg")).string();
  auto built = runCommand({vespack, "build", stage.string(), "-o", pkg});
  EXPECT_EQ(built.status, 0) << built.output;
  auto signedPkg = runCommand({vespack, "sign", pkg, "--key", examples + "/dev-signing.key"});
  EXPECT_EQ(signedPkg.status, 0) << signedPkg.output;
  std::ofstream(pkg + ".sig") << signedPkg.output;
  return pkg;
}

// `vesctl install` of a package and its PKG.sig, without autostart; the
// new deployment's id.
inline std::string installPackage(const AgentProcess& agent, const std::string& pkg) {
  auto r = agent.vesctl({"-o", "json", "install", pkg});
  EXPECT_EQ(r.status, 0) << r.output;
  return outputString(r.output, "deployment_id");
}

inline std::string panelToken(const AgentProcess& agent, const std::string& deploymentID) {
  auto r = agent.vesctl({"call", "POST", "/api/v2/minions/deployments/" + deploymentID + "/panel-token"});
  EXPECT_EQ(r.status, 0) << r.output;
  return outputString(r.output, "token");
}

// The panel's base URL path of a deployment under a token, ending in "/".
inline std::string panelPath(const std::string& deploymentID, const std::string& token) {
  return "/api/v2/minions/deployments/" + deploymentID + "/panel/" + token + "/";
}

}  // namespace veskarine::e2e
