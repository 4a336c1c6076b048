#include "tools/vesctl/lib/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/core/fileio.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesctl {
namespace {

using testutil::TempDir;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Credentials sample() {
  return Credentials{.nodeURL = "http://127.0.0.1:8080",
                     .controllerID = "vesctl-host-1a2b",
                     .label = "vesctl on host",
                     .sharedSecretHex = std::string(64, 'a'),
                     .nodeID = "node-123"};
}

void expectSame(const Credentials& a, const Credentials& b) {
  EXPECT_EQ(a.nodeURL, b.nodeURL);
  EXPECT_EQ(a.controllerID, b.controllerID);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.sharedSecretHex, b.sharedSecretHex);
  EXPECT_EQ(a.nodeID, b.nodeID);
  EXPECT_EQ(a.nodeKeySHA256, b.nodeKeySHA256);
}

TEST(Credentials, SaveLoadRoundTripWithPrivateModes) {
  TempDir tmp{"vesctl-test"};
  const std::string dir = tmp.path() + "/config/vesctl";  // neither level exists yet
  ASSERT_TRUE(saveCredentials(dir, sample()).ok());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(credentialsPath(dir)), 0600u);
  EXPECT_EQ(*core::readFile(dir + "/credentials.json"),
            "{\n"
            "  \"node_url\": \"http://127.0.0.1:8080\",\n"
            "  \"controller_id\": \"vesctl-host-1a2b\",\n"
            "  \"label\": \"vesctl on host\",\n"
            "  \"shared_secret\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"node_id\": \"node-123\"\n"
                "}\n");
  auto loaded = loadCredentials(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expectSame(*loaded, sample());

  // Pairing again replaces the file whole; a looser old mode does not survive.
  ASSERT_EQ(::chmod(credentialsPath(dir).c_str(), 0644), 0);
  Credentials next = sample();
  next.controllerID = "other";
  next.label = "a label with \"quotes\" & <brackets>";
  next.sharedSecretHex = std::string(64, 'b');
  next.nodeKeySHA256 = std::string(64, 'c');  // pinned: written after the node id
  ASSERT_TRUE(saveCredentials(dir, next).ok());
  EXPECT_TRUE(
      core::readFile(dir + "/credentials.json")
          ->ends_with("  \"node_id\": \"node-123\",\n  \"node_key_sha256\": \"" + std::string(64, 'c') + "\"\n}\n"));
  EXPECT_EQ(modeOf(credentialsPath(dir)), 0600u);
  loaded = loadCredentials(dir);
  ASSERT_TRUE(loaded.ok());
  expectSame(*loaded, next);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Credentials, MissingFileMeansNotPaired) {
  TempDir tmp{"vesctl-test"};
  for (const std::string& dir : {tmp.path(), tmp.path() + "/absent"}) {
    auto c = loadCredentials(dir);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(core::is(c.error(), ErrNotPaired));
    EXPECT_EQ(c.error().message(), "not paired: run vesctl pair first");
  }
}

TEST(Credentials, MalformedFilesAreErrors) {
  const std::string secret = std::string(64, 'a');
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"controller_id":"c"})",
      R"({"shared_secret":"aa"})",
      R"({"controller_id":5,"shared_secret":"aa"})",
      R"({"controller_id":"c","shared_secret":"aa"} trailing)",
      R"({"controller_id":"c","shared_secret":"aa","node_key_sha256":"abc"})",
      R"({"controller_id":"c","shared_secret":"aa","node_key_sha256":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir tmp{"vesctl-test"};
    std::ofstream(credentialsPath(tmp.path())) << text;
    auto c = loadCredentials(tmp.path());
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(core::is(c.error(), ErrNotPaired));
    EXPECT_TRUE(c.error().message().starts_with("read credentials " + credentialsPath(tmp.path()) + ": "))
        << c.error().message();
  }
}

TEST(Credentials, UnwritableDirectoryIsAnError) {
  TempDir tmp{"vesctl-test"};
  const std::string file = tmp.path() + "/plain-file";
  std::ofstream(file) << "x";
  auto r = saveCredentials(file + "/vesctl", sample());  // a parent that is a file
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("save credentials " + file + "/vesctl/credentials.json: "))
      << r.error().message();
}

TEST(Credentials, DefaultDirectoryFromEnvironment) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt vesctl, xdg, home;
    Opt want;  // nullopt: no directory can be found
  };
  const Case cases[] = {
      {"/v", "/x", "/h", "/v"},
      {Opt{}, "/x", "/h", "/x/vesctl"},
      {"", "/x", "/h", "/x/vesctl"},
      {Opt{}, Opt{}, "/h", "/h/.config/vesctl"},
      {Opt{}, "", "/h", "/h/.config/vesctl"},
      {Opt{}, Opt{}, Opt{}, Opt{}},
      {"", "", "", Opt{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("<none>"));
    ScopedEnv v("VESCTL_CONFIG_DIR", c.vesctl), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto dir = defaultConfigDir();
    if (c.want) {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, *c.want);
    } else {
      EXPECT_FALSE(dir.ok());
    }
  }
  EXPECT_EQ(credentialsPath("/a/b"), "/a/b/credentials.json");
  EXPECT_EQ(credentialsPath("/a/b/"), "/a/b/credentials.json");
}

}  // namespace
}  // namespace veskarine::vesctl
