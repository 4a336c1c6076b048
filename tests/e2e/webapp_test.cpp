// An ordinary web application through the service gateway, in a real
// browser: the web-app test minion (a login form, a session cookie, a
// redirect after the login) installed on the built agent, and headless
// Chromium filling in the form at http://127.0.0.1:<gateway>/services/<id>/.
// What it shows: the form is posted under the prefix, the 303's Location
// and the Set-Cookie reach the browser, the cookie the browser keeps is
// confined to the deployment's prefix, and it comes back with the next
// request, so the minion knows who asks.
//
// As in the panel test, agent, CLI and browser run in a network namespace
// of their own with nothing but loopback, every host name resolves to
// nothing and the browser's background services are off.
#include <gtest/gtest.h>

#include <string>

#include "internal/core/json.hpp"
#include "tests/e2e/browser.hpp"
#include "tests/e2e/minion_fixture.hpp"

namespace veskarine::e2e {
namespace {

TEST(WebAppBrowser, LoginFormSetsACookieAndRedirectsThroughTheGateway) {
  auto chromium = runCommand({VESKARINE_SOURCE_DIR "/scripts/ensure-chromium"});
  if (chromium.status != 0) GTEST_SKIP() << "headless Chromium is not available: " << chromium.output;

  LoopbackOnlyNetwork net;
  ASSERT_EQ(net.error(), "");
  MinionNode node;
  ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
  auto installed = node.install("webapp-minion");
  ASSERT_TRUE(installed) << node.lastOutput;
  const std::string prefix = "/services/" + *installed;
  const std::string origin = "http://127.0.0.1:" + std::to_string(node.agent.gatewayPort);

  Chromium browser(node.agent.workDir());
  ASSERT_EQ(browser.error(), "");
  // A string the page computes, or the reason there is none.
  auto text = [&browser](const std::string& session, const std::string& expression) {
    auto v = browser.evaluate(session, expression);
    return v && v->is_string() ? std::string(v->as_string()) : "(no text: " + browser.error() + ")";
  };
  auto page = browser.openPage(origin + prefix + "/");
  ASSERT_TRUE(page) << browser.error() << "\n" << browser.log();

  // The form, its action built from X-Forwarded-Prefix.
  ASSERT_TRUE(browser.waitFor(*page, "document.readyState === 'complete' && !!document.getElementById('name')"))
      << browser.error() << "\n"
      << browser.log();
  EXPECT_EQ(text(*page, "document.forms[0].action"), origin + prefix + "/login");

  // Filled in and submitted as a person would: the browser posts, follows
  // the 303 to the prefix's "/" with the new cookie, and shows the welcome.
  ASSERT_TRUE(browser.evaluate(*page,
                               "document.getElementById('name').value = 'Ada <Lovelace>';"
                               "document.getElementById('password').value = 'open sesame';"
                               "document.getElementById('submit').click(); true"))
      << browser.error();
  ASSERT_TRUE(browser.waitFor(*page, "!!document.getElementById('welcome')")) << browser.error() << "\n"
                                                                              << browser.log();
  EXPECT_EQ(text(*page, "document.getElementById('welcome').textContent"), "Welcome Ada <Lovelace>");
  EXPECT_EQ(text(*page, "location.href"), origin + prefix + "/");

  // The minion set "Path=/"; what the browser keeps belongs to the prefix.
  auto cookies = browser.command("Storage.getCookies");
  ASSERT_TRUE(cookies) << browser.error();
  int found = 0;
  for (const auto& c : cookies->at("cookies").as_array()) {
    const auto& cookie = c.as_object();
    if (cookie.at("name").as_string() != "webapp_session") continue;
    ++found;
    EXPECT_EQ(cookie.at("path").as_string(), prefix);
    EXPECT_EQ(cookie.at("domain").as_string(), "127.0.0.1");
    EXPECT_TRUE(cookie.at("httpOnly").as_bool());
  }
  EXPECT_EQ(found, 1) << core::json::encode(*cookies);

  // A new page at the prefix is still logged in; logging out ends it.
  auto again = browser.openPage(origin + prefix);
  ASSERT_TRUE(again) << browser.error();
  ASSERT_TRUE(browser.waitFor(*again, "!!document.getElementById('welcome')")) << browser.error();
  ASSERT_TRUE(browser.evaluate(*again, "document.getElementById('logout').click(); true")) << browser.error();
  ASSERT_TRUE(browser.waitFor(*again, "!!document.getElementById('name')")) << browser.error();
}

}  // namespace
}  // namespace veskarine::e2e
