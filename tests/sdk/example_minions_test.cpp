// The SDK through the example minions: each test starts a real example
// binary with a socket pair end on descriptor 3 and talks to it through
// the agent's own ControlChannel.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "internal/core/json.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/install.hpp"
#include "internal/minion/lineconn.hpp"
#include "internal/minion/rpc.hpp"
#include "internal/minion/trustedkeys.hpp"
#include "tests/extract/testtar.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::minion {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

// The timeout for calls that are expected to be answered or to fail by themselves. A call that
// hangs therefore holds its test for up to an hour.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

// A minion process as the agent would hold it, minus the sandbox.
class Example {
 public:
  // workDir: where the minion starts ("" for the test's own directory).
  Example(const std::string& binary, BrokerHandler broker, std::vector<std::string> env = {},
          const std::string& workDir = "") {
    // sv[0] stays with the agent, sv[1] goes to the minion. Both are close-on-exec, so the child
    // cannot keep the agent's end open by accident.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    core::Fd minionEnd(sv[1]);
    // The pointers refer to the strings in env, which is a by-value parameter and lives until the
    // constructor returns. The array is built before the fork so that the child only has system
    // calls left to make. execve needs the closing null pointer, and an empty env gives the minion
    // an empty environment, not the test's own.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The directory changes before execve, so a relative binary path would be looked up from
      // workDir. Exit codes 125, 126 and 127 tell a failed chdir, dup2 and execve apart.
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(125);
      // dup2 leaves the copy inheritable; the original stays close-on-exec.
      if (sv[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(sv[1], 3) != 3) {
        ::_exit(126);
      }
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    minionEnd.reset();  // the child holds its copy: its exit ends the connection
    conn_ = std::make_shared<LineConn>(sv[0]);
    // Limits only the wait for the first line. A minion that never reports fails the expectation
    // after ten seconds and leaves readiness_ empty.
    conn_->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto ready = conn_->readLine();
    EXPECT_TRUE(ready.ok()) << ready.error().message();
    if (ready) readiness_ = *ready;
    // The deadline must be gone before Serve starts to read on the same connection, or an idle
    // channel would run into it.
    conn_->setReadDeadline(std::nullopt);
    // The broker handler gets this directory and this permission list with each request;
    // BrokerRoundTrips checks both.
    channel_ =
        std::make_unique<ControlChannel>(conn_, "/run/test/example", std::vector<std::string>{"p"}, std::move(broker));
    // The thread uses this object through its pointer, so it has to be joined before the members
    // go away. stop() and wait() both do that, and a joinable std::thread would otherwise end the
    // process when destroyed.
    serve_ = std::thread([this] { channel_->Serve(); });
  }

  // Closes the agent's end (the minion then exits on its own) and gives
  // the exit status.
  int stop() {
    // The process is already reaped, so the stored status is returned. This makes a second call
    // harmless to the thread and the pid.
    if (pid_ < 0) return status_;
    // Closing comes first because it ends both sides: Serve returns, which lets the join finish,
    // and the minion sees its channel close and exits, which lets waitpid finish. The result is
    // the raw wait status, where 0 means a normal exit with code 0.
    conn_->Close();
    serve_.join();
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  // Waits for the minion to end by itself.
  int wait() {
    ::waitpid(pid_, &status_, 0);
    // Marks the process as reaped, so that the destructor does not call stop() and join a second
    // time. The steps run in the opposite order to stop(), since here the minion ends first.
    pid_ = -1;
    conn_->Close();
    serve_.join();
    return status_;
  }
  ~Example() {
    // Covers tests that end without stop(), including those left early by a failed ASSERT.
    if (pid_ >= 0) stop();
  }

  ControlChannel& channel() { return *channel_; }
  const std::string& readiness() const { return readiness_; }

 private:
  // Negative once the child has been reaped.
  pid_t pid_ = -1;
  int status_ = -1;
  std::shared_ptr<LineConn> conn_;
  std::unique_ptr<ControlChannel> channel_;
  std::thread serve_;
  std::string readiness_;
};

GatewayRequest get(const std::string& path, MultiMap query = {}) {
  GatewayRequest r;
  r.Method = "GET";
  r.Path = path;
  r.Query = std::move(query);
  return r;
}

// Bad input is recorded as a failure and gives an empty string, so the caller can go on.
std::string decode64(const std::string& s) {
  auto d = core::base64Decode(s);
  EXPECT_TRUE(d.ok()) << s;
  return d ? *d : "";
}

// Text that is not a JSON object is recorded as a failure and gives an empty object. The object is
// copied out because the parsed value is local.
json::Object parseObject(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object();
}

// One minion serves all the rows in turn, so the rows after a failed operation also show that an
// error leaves the channel usable.
TEST(EchoMinion, ReadinessAndOperations) {
  Example m(ECHO_MINION_BINARY, nullptr);
  // The newline is part of the expected text because readLine keeps it.
  EXPECT_EQ(m.readiness(), "{\"type\":\"ready\"}\n");
  struct Case {
    std::string name;
    std::string operation;
    std::string payload;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"echo an object", "echo", R"({"a": [1, "x", {"b": null}], "c": "<&>"})", true,
       R"({"a":[1,"x",{"b":null}],"c":"\u003c\u0026\u003e"})"},
      {"echo nothing", "echo", "", true, ""},
      {"echo a number", "echo", "12.5", true, "12.5"},
      {"error text passed exactly", "fail", R"({"message":"disk full: \"sdb1\"\nsecond line"})", false,
       "disk full: \"sdb1\"\nsecond line"},
      {"unknown operation", "no-such", "", false, "unknown operation \"no-such\""},
      {"sleep", "sleep", R"({"ms":1})", true, R"({"slept_ms":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.channel().Call(c.operation, c.payload, kForever);
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error().message());
    // want holds the result or the error text, depending on ok. Results come back as compact JSON
    // with keys in their order and with <, & and > escaped, while an empty payload stays empty.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  EXPECT_EQ(m.stop(), 0) << "a minion whose channel closes exits cleanly";
}

TEST(EchoMinion, InfoShowsEnvironmentAndControlSocket) {
  Example m(ECHO_MINION_BINARY, nullptr, {"HOME=/nonexistent", "PATH=/usr/bin:/bin", "VESKARINE_DEPLOYMENT_ID=dep-7"});
  auto got = m.channel().Call("info", "", kForever);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const json::Object info = parseObject(*got);
  EXPECT_EQ(info.at("deployment_id").as_string(), "dep-7");
  EXPECT_EQ(info.at("data_dir").as_string(), "");
  // The helper starts the minion without changing user, so the uid is the test's own.
  EXPECT_EQ(info.at("uid").as_int64(), ::getuid());
  // An exact match of the whole list: nothing from the test's own environment may reach the
  // minion.
  EXPECT_EQ(json::encode(info.at("environment")),
            R"(["HOME=/nonexistent","PATH=/usr/bin:/bin","VESKARINE_DEPLOYMENT_ID=dep-7"])");
  const auto& fds = info.at("open_fds").as_array();
  // Only the presence of 3 is required; other open descriptors do not matter.
  EXPECT_NE(std::find(fds.begin(), fds.end(), json::Value(3)), fds.end()) << json::encode(info.at("open_fds"));
}

// Minion::Configuration reads config.json from the working directory on
// each call; info shows what it read.
TEST(EchoMinion, InfoShowsTheConfigurationFile) {
  testutil::TempDir dir("sdkconfig");
  const std::string file = dir.path() + "/config.json";
  // The same process answers all the rows while the file changes under it, so a configuration kept
  // from an earlier call would show up as a wrong answer.
  Example m(ECHO_MINION_BINARY, nullptr, {}, dir.path());
  const struct {
    const char* name;
    // A missing file and a broken one both give an empty string, whereas a file that holds null
    // gives null.
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // "configuration" in info, as JSON
  } cases[] = {
      {"missing", std::nullopt, R"("")"},
      {"none given", "null", "null"},
      {"object", R"({ "port": 8080, "name": "a\u003cb", "tags": ["x"] })",
       R"({"port":8080,"name":"a\u003cb","tags":["x"]})"},
      {"not JSON", "{\"port\":", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so that the row without a file does not see what an earlier row left.
    std::filesystem::remove(file);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the call.
    if (c.content) std::ofstream(file) << *c.content;
    auto got = m.channel().Call("info", "", kForever);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(json::encode(parseObject(*got).at("configuration")), c.want);
  }
}

TEST(EchoMinion, HTTPEcho) {
  Example m(ECHO_MINION_BINARY, nullptr);
  GatewayRequest req;
  req.Method = "POST";
  req.Path = "/some/where";
  // Repeated and empty values must both survive, so a and b cover two values and one empty one.
  req.Query = {{"a", {"1", "2"}}, {"b", {""}}};
  req.Headers = {{"content-type", {"application/octet-stream"}}, {"x-many", {"1", "2"}}};
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end.
  req.BodyBase64 = core::base64Encode(std::string("bin\0ary\n\xff", 9));
  req.RemoteAddress = "127.0.0.1:40000";
  auto got = m.channel().CallHTTP(kForever, req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Headers.at("content-type"), std::vector<std::string>{"application/json"});
  const json::Object echo = parseObject(decode64(got->BodyBase64));
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("path").as_string(), "/some/where");
  EXPECT_EQ(json::encode(echo.at("query")), R"({"a":["1","2"],"b":[""]})");
  EXPECT_EQ(json::encode(echo.at("headers")), R"({"content-type":["application/octet-stream"],"x-many":["1","2"]})");
  EXPECT_EQ(echo.at("remote_address").as_string(), "127.0.0.1:40000");
  // The body arrived as bytes; the echo shows it as JSON text, so the
  // invalid byte comes back replaced.
  EXPECT_EQ(std::string(echo.at("body").as_string()), std::string("bin\0ary\n\xef\xbf\xbd", 11));

  // A bare status must come back without invented headers or body.
  auto status = m.channel().CallHTTP(kForever, get("/status/418"));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->Status, 418);
  EXPECT_TRUE(status->Headers.empty());
  EXPECT_EQ(status->BodyBase64, "");
}

TEST(EchoMinion, SixteenGatewayRequestsAreHandledAtOnce) {
  Example m(ECHO_MINION_BINARY, nullptr);
  // Each request is held until all sixteen are inside the minion, so this
  // only passes when the SDK runs them at the same time.
  std::vector<std::future<core::Result<GatewayResponse>>> calls;
  for (int i = 0; i < 16; ++i) {
    // launch::async gives each call its own thread. A deferred call would only start at its get(),
    // and the first would then wait at the barrier for fifteen that had not begun. The futures
    // also wait when destroyed, and they go before m, so the captured references stay valid.
    calls.push_back(std::async(std::launch::async, [&] {
      return m.channel().CallHTTP(kForever, get("/barrier", {{"key", {"sixteen"}}, {"n", {"16"}}}));
    }));
  }
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Status, 200) << decode64(got->BodyBase64);
  }
}

TEST(EchoMinion, BrokerRoundTrips) {
  struct Seen {
    std::string operation, payload, runtimeDir;
    std::vector<std::string> permissions;
  };
  // Declared before m, like the mutex, because the handler refers to both until the minion's
  // channel has been shut down.
  std::mutex mu;
  std::vector<Seen> seen;
  Example m(ECHO_MINION_BINARY,
            [&](const std::string& op, const std::string& payload, const std::string& dir,
                const std::vector<std::string>& perms) -> core::Result<std::string> {
              {
                // The handler does not run on the test's thread, so seen is guarded. The lock
                // covers only the insertion.
                std::lock_guard lock(mu);
                seen.push_back({op, payload, dir, perms});
              }
              if (op == "refuse") return core::Error("deployment does not declare permission \"refuse\"");
              // The answer repeats the operation and payload, so that a caller can tell its own
              // answer from another's. An absent payload is written as null to keep the text valid
              // JSON.
              return "{\"answer_to\":" + json::encode(json::Value(op)) +
                     ",\"payload\":" + (payload.empty() ? "null" : payload) + "}";
            });

  auto got = m.channel().Call("broker", R"({"operation":"storage.locations.list","payload":{ "x" : 1 }})", kForever);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The blanks around "x" are gone: the payload is passed on as compact JSON.
  EXPECT_EQ(*got, R"({"answer_to":"storage.locations.list","payload":{"x":1}})");

  auto refused = m.channel().Call("broker", R"({"operation":"refuse"})", kForever);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "deployment does not declare permission \"refuse\"");

  {
    // The block ends the lock before the concurrent calls below. Held any longer, it would block
    // the handler, and those calls would wait for their answers.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, R"({"x":1})");
    EXPECT_EQ(seen[0].runtimeDir, "/run/test/example");
    EXPECT_EQ(seen[0].permissions, std::vector<std::string>{"p"});
    // A request without a payload reaches the handler as an empty string, not as null.
    EXPECT_EQ(seen[1].payload, "");
  }

  // Broker calls from concurrent HTTP handlers each get their own answer.
  std::vector<std::future<core::Result<GatewayResponse>>> calls;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    calls.push_back(std::async(std::launch::async, [&, i] {
      GatewayRequest req = get("/broker", {{"op", {"op-" + std::to_string(i)}}});
      req.Method = "POST";
      req.BodyBase64 = core::base64Encode(std::to_string(i));
      return m.channel().CallHTTP(kForever, req);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    // Call 7 sends op-7 with body 7 and must get {"answer_to":"op-7","payload":7}; a mixed-up
    // answer would carry another number. Doubled braces are literal ones in the format string.
    EXPECT_EQ(decode64(r->BodyBase64), fmt::format(R"({{"answer_to":"op-{}","payload":{}}})", i, i));
  }
}

TEST(EchoMinion, LongLinesBothWays) {
  Example m(ECHO_MINION_BINARY, nullptr);
  // 3 << 20 is 3145728 letters, with the quotes 3145730 bytes, which make one valid JSON string on
  // a single line.
  const std::string big = "\"" + std::string(3 << 20, 'z') + "\"";
  auto got = m.channel().Call("echo", big, kForever);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, big);
}

TEST(EchoMinion, ExitWhilePendingFailsTheCall) {
  Example m(ECHO_MINION_BINARY, nullptr);
  // The minion ends without answering, so the call must fail when the connection closes and not
  // wait for its timeout.
  auto got = m.channel().Call("exit", R"({"code":3})", kForever);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "control channel closed");
  // wait() reaps the minion before closing the agent's end, so the exit code is the minion's own
  // and not a reaction to a closed channel.
  const int status = m.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Checks both directions: the minion's answer is the broker's result or error text unchanged, and
// the broker sees the operation and payload meant for it. The "call" row names its operation
// inside the payload, and only the inner parts are passed on.
TEST(BrokerMinion, ForwardsBrokerOperations) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  Example m(BROKER_MINION_BINARY,
            [&](const std::string& op, const std::string& payload, const std::string&,
                const std::vector<std::string>&) -> core::Result<std::string> {
              std::lock_guard lock(mu);
              seen.emplace_back(op, payload);
              if (op == "storage.locations.list") return std::string(R"({"locations":[{"id":"vesstate"}]})");
              if (op == "block-devices.mount-read-only") return std::string(R"({"root":"/run/x/vol-sdb1"})");
              return core::errorf("unknown broker operation {}", core::quote(op));
            });
  struct Case {
    std::string name, operation, payload;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"locations", "storage.locations.list", "", true, R"({"locations":[{"id":"vesstate"}]})"},
      {"mount passes its payload", "block-devices.mount-read-only", R"({"device":"/dev/sdb1"})", true,
       R"({"root":"/run/x/vol-sdb1"})"},
      {"broker error passed exactly", "block-devices.list", "", false,
       "unknown broker operation \"block-devices.list\""},
      {"any operation through call", "call", R"({"operation":"system.counters.read","payload":[1]})", false,
       "unknown broker operation \"system.counters.read\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.channel().Call(c.operation, c.payload, kForever);
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  std::lock_guard lock(mu);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"storage.locations.list", ""},
      {"block-devices.mount-read-only", R"({"device":"/dev/sdb1"})"},
      {"block-devices.list", ""},
      {"system.counters.read", "[1]"},
  };
  // The calls are made one after another, so the order of the list is fixed too. The lock is
  // declared after m and is therefore released before m shuts down.
  EXPECT_EQ(seen, want);
}

TEST(BrokerMinion, FileOperations) {
  testutil::TempDir dir("broker-minion");
  // No broker handler is given: these operations work on files directly.
  Example m(BROKER_MINION_BINARY, nullptr);
  const std::string path = dir / "note.txt";
  // Encoded as a JSON string, quotes included, so the path can be pasted into the payloads
  // whatever characters it holds.
  const std::string p = json::encode(json::Value(path));
  ASSERT_TRUE(m.channel().Call("write-file", R"({"path":)" + p + R"(,"content":"hello\n"})", kForever).ok());
  EXPECT_EQ(testutil::readFileText(path), "hello\n");
  EXPECT_EQ(*m.channel().Call("read-file", R"({"path":)" + p + "}", kForever), R"({"content":"hello\n"})");
  EXPECT_EQ(*m.channel().Call("list-dir", R"({"path":)" + json::encode(json::Value(dir.path())) + "}", kForever),
            R"({"entries":["note.txt"]})");
  auto missing = m.channel().Call("read-file", R"({"path":"/nonexistent/x"})", kForever);
  ASSERT_FALSE(missing.ok());
  // The message names the path and carries the system's error text.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/x: No such file or directory");
}

// The packages the build made install into a store that trusts the
// build's development key, and the installed entry point runs.
TEST(ExamplePackages, InstallWithTheDevelopmentKey) {
  const std::string pubFile = testutil::readFileText(std::string(VK_EXAMPLES_DIR) + "/dev-signing.key.pub");
  const std::string pub(core::trimSpace(pubFile));
  const auto keys = parseTrustedKeys(pub);
  ASSERT_EQ(keys.size(), 1u) << pub;
  testutil::TempDir root("example-store");
  // The store gets the development key as its only trusted key, so the signatures of both packages
  // are checked against it.
  Store store(root.path(), DefaultPolicy(), keys);
  struct Case {
    std::string name, id, entry;
  };
  const Case cases[] = {
      {"echo-minion", "org.veskarine.minion.echo", "bin/echo-minion"},
      {"broker-minion", "org.veskarine.minion.broker", "bin/broker-minion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = std::string(VK_EXAMPLES_DIR) + "/" + c.name + ".vkpkg";
    const std::string archive = testutil::readFileText(pkg);
    ASSERT_FALSE(archive.empty()) << pkg;
    std::map<std::string, std::string> sig;
    const std::string sigFile = testutil::readFileText(pkg + ".sig");
    for (std::string_view line : core::split(core::trimSpace(sigFile), "\n")) {
      // Each line of the signature file is a name and a value. Other lines are skipped, and the
      // size check below notices if fewer than two names remain.
      auto f = core::fields(line);
      if (f.size() == 2) sig[std::string(f[0])] = std::string(f[1]);
    }
    ASSERT_EQ(sig.size(), 2u);
    // The package goes through two steps: it is first staged together with its expected size and
    // digest, then verified and installed from the staged path under its expected id.
    auto staged = store.ReceivePackage(extract::testing::memoryReader(archive),
                                       static_cast<std::int64_t>(archive.size()), sig["digest"]);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    auto installed = store.VerifyAndInstallPackage(staged->path, sig["digest"], c.id, sig["signature"], {});
    // Runs before the result is checked, so the staged copy is also cleaned up when the
    // installation failed.
    staged->cleanup();
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(installed->manifest.Runtime.EntryPoint, c.entry);

    const std::string installedBinary = store.PackageDir(c.id, "1.0.0") + "/" + c.entry;
    // Starts the binary from the store, not from the build tree, which shows that the installed
    // file can be executed.
    Example run(installedBinary, nullptr);
    EXPECT_EQ(run.readiness(), "{\"type\":\"ready\"}\n");
    EXPECT_EQ(run.stop(), 0);
  }
  struct stat st {};
  // Files other than the entry point have to be installed as well; the echo package's style sheet
  // stands for them.
  ASSERT_EQ(::stat((store.PackageDir("org.veskarine.minion.echo", "1.0.0") + "/panel/style.css").c_str(), &st), 0);
}

}  // namespace
}  // namespace veskarine::minion
