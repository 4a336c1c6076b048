// A minion's panel opened in a real browser: the built agent with the echo
// example installed through the controller CLI, a panel token asked for
// with a signed request, and headless Chromium loading the panel under the
// panel's Content-Security-Policy. A second package, made here from the
// echo example with a panel that carries its own script, shows what the
// policy lets through: the page's own script file and style sheet, but no
// inline script.
//
// Chromium only ever talks to the agent on 127.0.0.1: the test runs the
// agent, the CLI and the browser in a network namespace of their own that
// has nothing but the loopback interface; on top of that every host name
// resolves to nothing, no proxy is used and the browser's background
// services are off.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/fd.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "tests/e2e/browser.hpp"
#include "tests/e2e/panel_package.hpp"

namespace veskarine::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// curl against the agent: the status line and headers, then the body.
CommandResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "--silent",  "--show-error", "--noproxy",
                                   "*",    "--include", "--max-time",   "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// The echo example with a panel that carries its own script and style
// sheet, as version 1.0.1.
std::string probePackage(const fs::path& work) {
  return panelPackage(work, "1.0.1",
                      {{"index.html", R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Probe</title><link rel="stylesheet" href="style.css"></head>
<body>
<p id="script">own script did not run</p>
<p id="inline">inline script was blocked</p>
<p id="style">no style</p>
<script>document.getElementById('inline').textContent = 'inline script ran';</script>
<script src="app.js"></script>
</body>
</html>
)"},
                       {"app.js",
                        "document.getElementById('script').textContent = 'own script ran';\n"
                        "document.getElementById('style').textContent = 'background ' + "
                        "getComputedStyle(document.body).backgroundColor;\n"},
                       {"style.css", "body { background: rgb(1, 2, 3); }\n"}});
}

struct BrowserResult {
  int status = -1;
  std::string dom;
  std::string log;
};

// Loads url in headless Chromium and returns the DOM after the page's
// scripts ran, with the browser's log (console messages included).
BrowserResult browse(const fs::path& work, const std::string& url) {
  const fs::path profile = work / "chromium-profile";
  const fs::path logFile = work / "chromium.log";
  const std::string cmd = fmt::format(
      "timeout 120 chromium --headless --disable-gpu --no-sandbox --disable-dev-shm-usage "
      "--user-data-dir='{}' --no-first-run --no-default-browser-check --disable-background-networking "
      "--disable-component-update --disable-sync --disable-extensions --disable-default-apps "
      "--metrics-recording-only --no-proxy-server "
      "--host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
      "--enable-logging=stderr --v=0 --dump-dom '{}' 2>'{}'",
      profile.string(), url, logFile.string());
  BrowserResult r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.dom.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.log = readWholeFile(logFile);
  return r;
}

TEST(Panel, OpensInABrowserUnderItsContentSecurityPolicy) {
  auto chromium = runCommand({VESKARINE_SOURCE_DIR "/scripts/ensure-chromium"});
  if (chromium.status != 0) GTEST_SKIP() << "headless Chromium is not available: " << chromium.output;

  LoopbackOnlyNetwork net;
  ASSERT_EQ(net.error(), "");
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  AgentProcess& agent = node.agent;
  auto installed = node.installEcho(false);
  ASSERT_TRUE(installed) << node.lastOutput;
  const std::string echo = *installed;
  const std::string token = panelToken(agent, echo);
  ASSERT_FALSE(token.empty());
  const std::string base = fmt::format("{}/api/v2/minions/deployments/{}/panel/{}/", agent.url(), echo, token);

  // The real server's answers: headers, HEAD, ranges, the token's reach.
  auto page = curl({base});
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_TRUE(page.output.starts_with("HTTP/1.1 200")) << page.output;
  EXPECT_NE(page.output.find(std::string("Content-Security-Policy: ") + kCSP + "\r\n"), std::string::npos)
      << page.output;
  EXPECT_NE(page.output.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("<h1>Echo minion</h1>"), std::string::npos) << page.output;

  const std::string css = readWholeFile(VESKARINE_SOURCE_DIR "/examples/echo-minion/panel/style.css");
  auto head = curl({"--head", base + "style.css"});
  EXPECT_TRUE(head.output.starts_with("HTTP/1.1 200")) << head.output;
  EXPECT_NE(head.output.find("Content-Length: " + std::to_string(css.size()) + "\r\n"), std::string::npos)
      << head.output;
  EXPECT_TRUE(head.output.ends_with("\r\n\r\n")) << head.output;

  auto ranges = curl({"--header", "Range: bytes=0-3,-2", base + "style.css"});
  EXPECT_TRUE(ranges.output.starts_with("HTTP/1.1 206")) << ranges.output;
  EXPECT_NE(ranges.output.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << ranges.output;
  EXPECT_NE(ranges.output.find("Content-Range: bytes 0-3/" + std::to_string(css.size()) + "\r\n"), std::string::npos)
      << ranges.output;

  auto redirect = curl({base + "index.html"});
  EXPECT_TRUE(redirect.output.starts_with("HTTP/1.1 301")) << redirect.output;
  EXPECT_NE(redirect.output.find("Location: ./\r\n"), std::string::npos) << redirect.output;

  auto forged = curl({fmt::format("{}/api/v2/minions/deployments/{}/panel/{}x/", agent.url(), echo, token)});
  EXPECT_TRUE(forged.output.starts_with("HTTP/1.1 401")) << forged.output;
  EXPECT_TRUE(forged.output.ends_with("\r\n\r\npanel access token missing or invalid\n")) << forged.output;

  // The echo panel in the browser: it loads, and nothing on it breaks the policy.
  auto shown = browse(agent.workDir(), base);
  EXPECT_EQ(shown.status, 0) << shown.log;
  EXPECT_NE(shown.dom.find("<h1>Echo minion</h1>"), std::string::npos) << shown.dom;
  EXPECT_EQ(shown.log.find("Content Security Policy"), std::string::npos) << shown.log;

  // A panel with scripts: its own script file runs and sees its own style
  // sheet applied; the inline script is refused.
  const std::string probe = installPackage(agent, probePackage(agent.workDir()));
  ASSERT_FALSE(probe.empty());
  const std::string probeURL =
      fmt::format("{}/api/v2/minions/deployments/{}/panel/{}/", agent.url(), probe, panelToken(agent, probe));
  auto run = browse(agent.workDir(), probeURL);
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.dom.find("<p id=\"script\">own script ran</p>"), std::string::npos) << run.dom;
  EXPECT_NE(run.dom.find("<p id=\"style\">background rgb(1, 2, 3)</p>"), std::string::npos) << run.dom;
  EXPECT_NE(run.dom.find("<p id=\"inline\">inline script was blocked</p>"), std::string::npos) << run.dom;
  EXPECT_NE(run.log.find("Content Security Policy directive"), std::string::npos) << run.log;

  // The echo deployment's token does not open the probe's panel.
  auto crossed = curl({fmt::format("{}/api/v2/minions/deployments/{}/panel/{}/", agent.url(), probe, token)});
  EXPECT_TRUE(crossed.output.starts_with("HTTP/1.1 401")) << crossed.output;

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.stderrText();
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

// A long Range header of many small or overlapping ranges asks for far
// more answer than file; the built agent answers with the file itself.
TEST(Panel, ManyOrOverlappingRangesAreAnsweredWithTheWholeFile) {
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  AgentProcess& agent = node.agent;
  std::string content;
  for (int i = 0; content.size() < 20000; ++i) content += fmt::format("line {:05}\n", i);
  const std::string dep = installPackage(agent, panelPackage(agent.workDir(), "1.0.3", {{"big.txt", content}}));
  ASSERT_FALSE(dep.empty());
  const std::string target = panelPath(dep, panelToken(agent, dep)) + "big.txt";

  std::string manyRanges = "bytes=0-0";
  for (int i = 1; i < 1000; ++i) manyRanges += ",0-0";
  struct Case {
    std::string range;
    std::string status;
  } cases[] = {
      {manyRanges, "200"}, {"bytes=0-9999,5000-19999", "200"}, {"bytes=0-0,10-10", "206"},  // still a multipart answer
  };
  Conn conn(agent.port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    auto res = conn.request(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nRange: {}\r\n\r\n", target, c.range));
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.status + " ")) << res.substr(0, 300);
    const std::string body = res.substr(res.find("\r\n\r\n") + 4);
    if (c.status == "200") {
      EXPECT_EQ(body, content);
    } else {
      EXPECT_LT(body.size(), 1000u);
    }
  }

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.stderrText();
  EXPECT_EQ(agent.attachedLoopDevices(), "");
}

}  // namespace
}  // namespace veskarine::e2e
