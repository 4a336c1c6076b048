// What one minion can make the built agent spend. A minion needs no
// permission to send broker requests, and it can stop reading its control
// socket at any moment: the agent must serve its requests with a few
// workers, not a thread each, give up on a socket nobody reads within its
// write deadline, treat that minion as failed (state, audit record, event)
// and go on serving everyone else.
//
// Nothing here asserts how fast anything is; the time limits only guard
// against hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/minion_fixture.hpp"
#include "tests/e2e/proc_stats.hpp"

namespace veskarine::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Checks cond every 50 ms until it holds or the hang guard runs out.
bool within(Clock::duration guard, const std::function<bool()>& cond) {
  const auto end = Clock::now() + guard;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string text(const core::json::Value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* f = v.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

// The agent, paired, with the echo example and the abuse minion running.
class MinionBoundsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start()) << node.lastOutput << node.agent.stderrText();
    auto id = node.installEcho();
    ASSERT_TRUE(id) << node.lastOutput;
    echo = *id;
    ASSERT_TRUE(echoAnswers());
    withoutAbuse = procStats(node.agent.pid());
    auto installed = node.install("abuse-minion");
    ASSERT_TRUE(installed) << node.lastOutput;
    abuse = *installed;
    ASSERT_EQ(abuseOp("junk", R"({"count":0})").status, 0) << node.agent.stderrText();
  }
  void TearDown() override { EXPECT_FALSE(node.agent.poll()) << node.agent.stderrText(); }

  CommandResult abuseOp(const std::string& op, const std::string& payload) {
    return node.agent.vesctl({"-o", "json", "op", abuse, op, "--data", payload});
  }
  bool echoAnswers() {
    Conn c(node.agent.gatewayPort);
    return c.request("GET /services/" + echo + "/ping HTTP/1.1\r\nHost: node\r\n\r\n").starts_with("HTTP/1.1 200 ");
  }
  bool apiAnswers() { return node.agent.vesctl({"call", "GET", "/api/v2/system/hardware"}).status == 0; }

  MinionNode node;
  std::string echo, abuse;
  ProcStats withoutAbuse;  // what the agent holds with the echo example only
};

// Finding 4: thousands of broker requests, then the minion stops reading.
// The agent's threads stay within a bound set by its own make-up (its I/O
// threads follow the cores), not by the count of requests; the minion's
// channel is closed, the minion is failed and its process is gone; the
// echo example and the API answer throughout and afterwards, and the
// failed minion can be started again.
TEST_F(MinionBoundsE2E, MinionThatStopsReadingIsFailedAndCostsNoThreads) {
  const std::size_t bound = std::thread::hardware_concurrency() + 48;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0}, peakResidentKiB{0};
  std::atomic<int> othersTried{0}, othersOK{0};
  std::thread sampler([&] {
    while (!done) {
      const ProcStats now = procStats(node.agent.pid());
      peak = std::max(peak.load(), now.threads);
      peakResidentKiB = std::max(peakResidentKiB.load(), now.residentKiB);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread others([&] {
    while (!done) {
      othersTried += 2;
      othersOK += echoAnswers() ? 1 : 0;
      othersOK += apiAnswers() ? 1 : 0;
      std::this_thread::sleep_for(100ms);  // few records: the failure's must stay in the audit log
    }
  });

  // The operation's answer goes to the socket the minion hid its channel
  // behind, so the call ends when the agent gives up on the channel.
  auto burst = abuseOp("deaf_burst", R"({"count":10000})");
  EXPECT_NE(burst.status, 0) << burst.output;
  EXPECT_NE(burst.output.find("control channel closed"), std::string::npos) << burst.output;
  core::json::Value view;
  EXPECT_TRUE(within(60s, [&] {
    view = node.deployment(abuse);
    return text(view, "state") == "error";
  })) << core::json::encode(view);
  done = true;
  sampler.join();
  others.join();

  RecordProperty("threads_without_abuse", std::to_string(withoutAbuse.threads));
  RecordProperty("peak_threads", std::to_string(peak.load()));
  RecordProperty("resident_kib_without_abuse", std::to_string(withoutAbuse.residentKiB));
  RecordProperty("peak_resident_kib", std::to_string(peakResidentKiB.load()));
  EXPECT_LE(peak.load(), bound) << "the agent ran " << peak.load() << " threads for one minion's broker requests";
  EXPECT_EQ(text(view, "detail"), "stopped reading its control channel") << core::json::encode(view);
  EXPECT_EQ(text(view, "last_exit_error"), "stopped reading its control channel") << core::json::encode(view);
  EXPECT_EQ(othersOK.load(), othersTried.load()) << "the echo example or the API stopped answering";

  // The channel and the process are gone: the agent holds no more
  // descriptors than it did before the abuse minion came.
  std::size_t descriptors = 0;
  EXPECT_TRUE(within(30s,
                     [&] {
                       descriptors = procStats(node.agent.pid()).descriptors;
                       return descriptors <= withoutAbuse.descriptors;
                     }))
      << descriptors << " descriptors, " << withoutAbuse.descriptors << " before the abuse minion";

  // Recorded as the failure of a minion: an audit record of the system.
  auto activity = node.agent.vesctl({"-o", "json", "activity"});
  auto records = outputJSON(activity.output);
  ASSERT_TRUE(records.is_object()) << activity.output;
  bool audited = false;
  for (const auto& rec : records.at("events").as_array()) {
    if (text(rec, "deployment_id") == abuse && text(rec, "action") == "state_changed" &&
        text(rec, "detail") == "error") {
      audited = text(rec, "actor") == "system";
    }
  }
  EXPECT_TRUE(audited) << activity.output.substr(0, 2000);

  // Everyone else is served; the failed minion starts again and answers.
  EXPECT_TRUE(echoAnswers());
  EXPECT_TRUE(apiAnswers());
  auto started = node.agent.vesctl({"-o", "json", "start", abuse});
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(abuseOp("junk", R"({"count":0})").status, 0) << node.agent.stderrText();
}

}  // namespace
}  // namespace veskarine::e2e
