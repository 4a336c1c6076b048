/*
 * Tests how the credentials of paired nodes are kept: the JSON file with its modes, the directory
 * it lives in, and the NodeStore that holds nodes by name with one of them current.
 * loadNodeStore() and saveNodeStore() move the whole store between file and memory.
 * loadCredentials() and saveCredentials() work on the same file for a single node: the first
 * returns the current one, the second merges a node into what is already there. Tests that touch
 * the disk use their own temporary directory, and the helpers build sample credentials that differ
 * in just the fields under test.
 */
#include "tools/vesctl/lib/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/fileio.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::vesctl {
namespace {

using testutil::TempDir;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the change and copied, because setenv() may invalidate the
  // pointer that getenv() returned. The name is kept as a pointer and must outlive the object,
  // which string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // An empty old_ means that the variable was not set before, so it is removed again and not left
  // as an empty string.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
  // Zeroed, so a failed stat() yields mode 0 along with the reported failure.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, so that the result compares directly with a value such as 0600.
  return st.st_mode & 07777;
}

// Leaves nodeKeySHA256 unset, which is a node without a pinned key; the file then has no entry for
// it.
Credentials sample() {
  return Credentials{.nodeURL = "http://127.0.0.1:8080",
                     .controllerID = "vesctl-host-1a2b",
                     .label = "vesctl on host",
                     .sharedSecretHex = std::string(64, 'a'),
                     .nodeID = "node-123"};
}

// Compares field by field, so a failure shows which fields differ. A new field in Credentials
// needs a line here, or the round trip would not notice its loss.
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
            "  \"current\": \"127.0.0.1\",\n"
            "  \"nodes\": {\n"
            "    \"127.0.0.1\": {\n"
            "      \"node_url\": \"http://127.0.0.1:8080\",\n"
            "      \"controller_id\": \"vesctl-host-1a2b\",\n"
            "      \"label\": \"vesctl on host\",\n"
            "      \"shared_secret\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"node_id\": \"node-123\"\n"
                "    }\n"
                "  }\n"
                "}\n");
  auto loaded = loadCredentials(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expectSame(*loaded, sample());

  // Pairing the same node again replaces its credentials; a looser old
  // mode does not survive.
  ASSERT_EQ(::chmod(credentialsPath(dir).c_str(), 0644), 0);
  Credentials next = sample();
  next.controllerID = "other";
  next.label = "a label with \"quotes\" & <brackets>";
  next.sharedSecretHex = std::string(64, 'b');
  next.nodeKeySHA256 = std::string(64, 'c');  // pinned: written after the node id
  ASSERT_TRUE(saveCredentials(dir, next).ok());
  EXPECT_TRUE(core::readFile(dir + "/credentials.json")
                  ->ends_with("      \"node_id\": \"node-123\",\n      \"node_key_sha256\": \"" + std::string(64, 'c') +
                              "\"\n    }\n  }\n}\n"));
  EXPECT_EQ(modeOf(credentialsPath(dir)), 0600u);
  loaded = loadCredentials(dir);
  ASSERT_TRUE(loaded.ok());
  expectSame(*loaded, next);
  // The controller ID, label and secret all changed, yet node ID and URL are the same, so the
  // entry was replaced and not added beside the first.
  EXPECT_EQ(loadNodeStore(dir)->nodes.size(), 1u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Credentials, MissingFileMeansNotPaired) {
  TempDir tmp{"vesctl-test"};
  // An empty directory and one that does not exist count the same: both mean that nothing was
  // paired yet.
  for (const std::string& dir : {tmp.path(), tmp.path() + "/absent"}) {
    auto c = loadCredentials(dir);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(core::is(c.error(), ErrNotPaired));
    EXPECT_EQ(c.error().message(), "not paired: run vesctl pair first");
  }
}

TEST(Credentials, MalformedFilesAreErrors) {
  const std::string secret = std::string(64, 'a');
  // Covers text that is not a JSON object, missing or mistyped fields, text after the object and
  // key hashes of the wrong length or alphabet. In the form with named nodes it adds bad names
  // and, last, a current node that is not in the list.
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
      // The form with named nodes.
      R"({"nodes":[]})",
      R"({"nodes":{"a":[]}})",
      R"({"nodes":{"a":{"controller_id":"c"}}})",
      R"({"nodes":{"a b":{"controller_id":"c","shared_secret":"aa"}}})",
      R"({"nodes":{"":{"controller_id":"c","shared_secret":"aa"}}})",
      R"({"current":5,"nodes":{}})",
      R"({"current":"b","nodes":{"a":{"controller_id":"c","shared_secret":"aa"}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir tmp{"vesctl-test"};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load reads it.
    std::ofstream(credentialsPath(tmp.path())) << text;
    auto c = loadCredentials(tmp.path());
    ASSERT_FALSE(c.ok());
    // A damaged file must not look like a missing one, or the user would be told to pair again
    // while the old credentials are still there.
    EXPECT_FALSE(core::is(c.error(), ErrNotPaired));
    EXPECT_TRUE(c.error().message().starts_with("read credentials " + credentialsPath(tmp.path()) + ": "))
        << c.error().message();
    // Nor does a pairing or a pin replace a file it cannot read.
    EXPECT_FALSE(saveCredentials(tmp.path(), sample()).ok());
    // A save first reads the existing file to merge into it, and on failure leaves its bytes
    // untouched.
    EXPECT_EQ(*core::readFile(credentialsPath(tmp.path())), text);
  }
  TempDir tmp{"vesctl-test"};
  std::ofstream(credentialsPath(tmp.path())) << R"({"nodes":{"a":{"controller_id":"c"}}})";
  // With several nodes in one file the message has to name the broken one.
  EXPECT_EQ(loadNodeStore(tmp.path()).error().message(),
            "read credentials " + credentialsPath(tmp.path()) + ": node \"a\": no shared_secret");
}

TEST(Credentials, UnwritableDirectoryIsAnError) {
  TempDir tmp{"vesctl-test"};
  const std::string file = tmp.path() + "/plain-file";
  std::ofstream(file) << "x";
  // A regular file in the place of a directory fails for root too, which a directory without write
  // permission would not.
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
  // The variables are tried in order: VESCTL_CONFIG_DIR is used as it is, XDG_CONFIG_HOME gets
  // "/vesctl" and HOME gets "/.config/vesctl". An empty value counts as unset and falls through to
  // the next.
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
    // All three are set or removed for each case, so values inherited from the shell cannot leak
    // in. They are restored at the end of the loop body, after the checks.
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
  // A slash at the end of the directory is not doubled.
  EXPECT_EQ(credentialsPath("/a/b/"), "/a/b/credentials.json");
}

// Varies what identifies a node and takes the label and secret from sample().
Credentials at(std::string url, std::string nodeID, std::string controllerID = "ctl") {
  Credentials c = sample();
  c.nodeURL = std::move(url);
  c.nodeID = std::move(nodeID);
  c.controllerID = std::move(controllerID);
  return c;
}

// Keeps the order of the store, so comparisons with the result also check that nodes are sorted by
// name.
std::vector<std::string> namesOf(const NodeStore& s) {
  std::vector<std::string> out;
  for (const auto& n : s.nodes) out.push_back(n.name);
  return out;
}

TEST(Nodes, EarlierSingleNodeFileIsReadAsOneCurrentNodeAndRewrittenOnlyOnSave) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The old form has no name, so one is made from the host: its case is kept, the brackets of an
  // IPv6 address go, and without a URL the name is "node".
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"https://kitchen.local:8443", "kitchen.local"},
      {"https://Node-A", "Node-A"},
      {"https://[::1]:8443", "::1"},
      {"", "node"},  // paired before the URL was kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir tmp{"vesctl-test"};
    const std::string path = credentialsPath(tmp.path());
    std::string old = R"({"node_url":")" + std::string(c.url) +
                      R"(","controller_id":"ctl","label":"l","shared_secret":")" + std::string(64, 'a') +
                      R"(","node_id":"node-1"})";
    std::ofstream(path) << old;
    // The stream creates the file with a mode that depends on the umask; this sets the private
    // one.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    auto store = loadNodeStore(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ(store->current, c.name);
    ASSERT_EQ(namesOf(*store), std::vector<std::string>{c.name});
    // Just the name is derived; the URL itself stays as it was written, without an added port.
    EXPECT_EQ(store->nodes[0].creds.nodeURL, c.url);
    EXPECT_EQ(store->nodes[0].creds.nodeID, "node-1");
    auto creds = loadCredentials(tmp.path());
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(creds->controllerID, "ctl");
    EXPECT_EQ(*core::readFile(path), old) << "loading wrote the file";

    // Saving is what changes the form: the same node now stands under its name, and reading it
    // again gives the same store.
    ASSERT_TRUE(saveNodeStore(tmp.path(), *store).ok());
    EXPECT_TRUE(
        core::readFile(path)->starts_with("{\n  \"current\": \"" + std::string(c.name) + "\",\n  \"nodes\": {"));
    EXPECT_EQ(modeOf(path), 0600u);
    auto again = loadNodeStore(tmp.path());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->current, c.name);
    EXPECT_EQ(namesOf(*again), std::vector<std::string>{c.name});
  }
}

TEST(Nodes, TwoNodesSavedAndReloadedWithTheCurrentOne) {
  TempDir tmp{"vesctl-test"};
  NodeStore store;
  // upsert() returns the names of other entries it dropped; empty means that nothing had to make
  // way.
  EXPECT_TRUE(store.upsert("kitchen", at("https://10.0.0.2:8443", "node-k")).empty());
  EXPECT_TRUE(store.upsert("garage", at("https://10.0.0.3:8443", "node-g")).empty());
  EXPECT_EQ(store.current, "garage");  // the latest pairing
  // Sorted by name, although kitchen was added first.
  EXPECT_EQ(namesOf(store), (std::vector<std::string>{"garage", "kitchen"}));
  ASSERT_TRUE(store.use("kitchen").ok());
  // A failed use() lists the names to choose from and leaves the current node as it was, which the
  // next check confirms.
  EXPECT_EQ(store.use("attic").error().message(), "no node named \"attic\" (nodes: garage, kitchen)");
  EXPECT_EQ(store.current, "kitchen");
  EXPECT_EQ(NodeStore{}.currentNode(), nullptr);
  NodeStore none;
  EXPECT_EQ(none.use("x").error().message(), "no node named \"x\" (no nodes paired)");

  ASSERT_TRUE(saveNodeStore(tmp.path(), store).ok());
  EXPECT_EQ(modeOf(credentialsPath(tmp.path())), 0600u);
  auto loaded = loadNodeStore(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->current, "kitchen");
  EXPECT_EQ(namesOf(*loaded), (std::vector<std::string>{"garage", "kitchen"}));
  EXPECT_EQ(loaded->currentNode()->creds.nodeID, "node-k");
  EXPECT_EQ(loaded->find("garage")->creds.nodeURL, "https://10.0.0.3:8443");
  // The single-node load follows the current name in the file and not the order of the entries.
  EXPECT_EQ(loadCredentials(tmp.path())->nodeID, "node-k");

  // A key pinned at first use lands on its own node, whichever is current.
  Credentials pinned = loaded->find("garage")->creds;
  pinned.nodeKeySHA256 = std::string(64, 'c');
  // The copy has garage's node ID and URL, so the save updates that entry and leaves kitchen
  // current. The attic save further down matches no entry, so it adds one and makes it current.
  ASSERT_TRUE(saveCredentials(tmp.path(), pinned).ok());
  loaded = loadNodeStore(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->current, "kitchen");
  EXPECT_EQ(loaded->find("garage")->creds.nodeKeySHA256, std::string(64, 'c'));
  EXPECT_EQ(loaded->find("kitchen")->creds.nodeKeySHA256, "");
  // A new pairing saved the earlier way joins under its host and is current.
  ASSERT_TRUE(saveCredentials(tmp.path(), at("https://attic.lan", "node-a")).ok());
  loaded = loadNodeStore(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(namesOf(*loaded), (std::vector<std::string>{"attic.lan", "garage", "kitchen"}));
  EXPECT_EQ(loaded->current, "attic.lan");
  EXPECT_EQ(modeOf(credentialsPath(tmp.path())), 0600u);
}

TEST(Nodes, FindByNameThenByEndpoint) {
  NodeStore store;
  store.upsert("a", at("https://127.0.0.1:8443", "node-a"));
  store.upsert("b", at("https://b.example", "node-b"));
  store.upsert("c", at("http://localhost:8080", "node-c"));
  store.upsert("https:", at("https://d.example", "node-d"));  // a name never parses as a URL
  struct Case {
    const char* query;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"a", "a"},
      {"b", "b"},
      {"https:", "https:"},
      {"https://127.0.0.1:8443", "a"},
      {"https://127.0.0.1:8443/", "a"},
      {"https://B.Example:443", "b"},
      {"https://b.example", "b"},
      {"http://LOCALHOST:8080", "c"},
      {"http://127.0.0.1:8443", nullptr},  // another scheme
      {"https://127.0.0.1:9443", nullptr},
      {"https://localhost:8080", nullptr},
      {"127.0.0.1:8443", nullptr},
      {"A", nullptr},
      {"", nullptr},
      {"zzz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // as_const selects the const overload; the mutable one is used after the loop.
    const NamedNode* n = std::as_const(store).find(c.query);
    if (c.want == nullptr) {
      EXPECT_EQ(n, nullptr) << n->name;
    } else {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->name, c.want);
    }
  }
  // The mutable form reaches the stored node.
  store.find("b")->creds.label = "changed";
  // b is at index 1 because the nodes are sorted by name.
  EXPECT_EQ(store.nodes[1].creds.label, "changed");
}

TEST(Nodes, PairingReplacesTheSameNodeAndNamesAreFree) {
  struct Case {
    const char* what;
    const char* name;
    Credentials creds;
    std::vector<std::string> replaced, names;
  };
  const Case cases[] = {
      {"same name, another node", "a", at("https://10.0.0.9", "node-9"), {}, {"a", "b"}},
      {"same node id at a new URL", "new", at("https://10.0.0.7", "node-a"), {"a"}, {"b", "new"}},
      {"another node at the same URL", "new", at("https://10.0.0.1:443/", "node-z"), {"a"}, {"b", "new"}},
      {"a new node", "c", at("https://10.0.0.3", "node-c"), {}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since upsert() changes both the entries and the current node.
    NodeStore store;
    store.upsert("a", at("https://10.0.0.1", "node-a"));
    store.upsert("b", at("https://10.0.0.2", "node-b"));
    EXPECT_EQ(store.upsert(c.name, c.creds), c.replaced);
    EXPECT_EQ(namesOf(store), c.names);
    EXPECT_EQ(store.current, c.name);
    EXPECT_EQ(store.currentNode()->creds.nodeID, c.creds.nodeID);
  }

  NodeStore store;
  store.upsert("kitchen", at("https://10.0.0.1", "node-a"));
  store.upsert("kitchen-2", at("https://10.0.0.2", "node-b"));
  const std::string longName(70, 'x');
  struct Free {
    std::string base;
    Credentials creds;
    std::string want;
  };
  // The base is first made into a valid name: "my node/1" becomes my-node-1, a leading "-" goes,
  // an empty base becomes "node" and 70 characters are cut to 64. If another node holds that name,
  // numbers are tried from 2: for node-k both kitchen and kitchen-2 are taken, which gives
  // kitchen-3, whereas node-b is given kitchen-2 because it is its own.
  const Free frees[] = {
      {"garage", at("https://10.0.0.5", "node-g"), "garage"},
      {"kitchen", at("https://10.0.0.1", "node-a"), "kitchen"},  // the same node keeps its name
      {"kitchen", at("https://10.0.0.9", "node-a"), "kitchen"},  // same node id, new address
      {"kitchen", at("https://10.0.0.2", "node-b"), "kitchen-2"},
      {"kitchen", at("https://10.0.0.5", "node-k"), "kitchen-3"},
      {"", at("https://10.0.0.5", "node-k"), "node"},
      {"my node/1", at("https://10.0.0.5", "node-k"), "my-node-1"},
      {"-x", at("https://10.0.0.5", "node-k"), "x"},
      {longName, at("https://10.0.0.5", "node-k"), std::string(64, 'x')},
  };
  for (const auto& f : frees) {
    SCOPED_TRACE(f.base);
    EXPECT_EQ(store.freeName(f.base, f.creds), f.want);
    // The result must pass the name check even where the base would not. Asking twice is possible
    // because freeName() reserves nothing.
    EXPECT_TRUE(checkNodeName(store.freeName(f.base, f.creds)).ok());
  }
  store.upsert(std::string(64, 'x'), at("https://10.0.0.8", "node-x"));
  // The suffix counts towards the limit of 64, so the base is cut to 62 characters to make room
  // for "-2".
  EXPECT_EQ(store.freeName(longName, at("https://10.0.0.5", "node-k")), std::string(62, 'x') + "-2");
}

TEST(Nodes, RemovingTheCurrentNode) {
  TempDir tmp{"vesctl-test"};
  NodeStore store;
  store.upsert("a", at("https://10.0.0.1", "node-a"));
  store.upsert("b", at("https://10.0.0.2", "node-b"));
  store.upsert("c", at("https://10.0.0.3", "node-c"));
  // An unknown name returns false. The store is unchanged, with c current as the last one added.
  EXPECT_FALSE(store.remove("zzz"));
  EXPECT_TRUE(store.remove("a"));  // not current: current stays
  EXPECT_EQ(store.current, "c");
  // Pairing a again makes it current, so that the next removal takes away the current node while
  // two others remain.
  store.upsert("a", at("https://10.0.0.1", "node-a"));

  // With several left, none is current: the next command must not go to
  // a node the user did not choose.
  EXPECT_TRUE(store.remove("a"));
  EXPECT_EQ(store.current, "");
  EXPECT_EQ(store.currentNode(), nullptr);
  ASSERT_TRUE(saveNodeStore(tmp.path(), store).ok());
  EXPECT_EQ(modeOf(credentialsPath(tmp.path())), 0600u);
  // The key is left out and not written as an empty string. A file without it loads as a store
  // with no current node.
  EXPECT_EQ(core::readFile(credentialsPath(tmp.path()))->find("current"), std::string::npos);
  auto c = loadCredentials(tmp.path());
  ASSERT_FALSE(c.ok());
  // Callers see the same kind of error as for an empty store, but the message tells the user to
  // choose a node, since pairing again is not needed.
  EXPECT_TRUE(core::is(c.error(), ErrNotPaired));
  EXPECT_EQ(c.error().message(), "not paired: no current node: choose one with vesctl use NAME (nodes: b, c)");

  // With one left, it is the current one.
  ASSERT_TRUE(store.use("c").ok());
  EXPECT_TRUE(store.remove("c"));
  EXPECT_EQ(store.current, "b");
  EXPECT_TRUE(store.remove("b"));
  EXPECT_EQ(store.current, "");
  EXPECT_TRUE(store.nodes.empty());
  ASSERT_TRUE(saveNodeStore(tmp.path(), store).ok());
  // Removing the last node keeps the file, with an empty list in it.
  EXPECT_EQ(*core::readFile(credentialsPath(tmp.path())), "{\n  \"nodes\": {}\n}\n");
  c = loadCredentials(tmp.path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "not paired: run vesctl pair first");
  // An empty store is a valid one to load, so a first node can be added to it. It is the request
  // for the current credentials that fails.
  auto empty = loadNodeStore(tmp.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->nodes.empty());
}

TEST(Nodes, NodeNames) {
  struct Case {
    std::string name;
    std::string error;  // "": valid
  };
  // The limit is 64 characters. ":" is allowed because a name made from an IPv6 host, such as ::1,
  // needs it. A tab counts as a blank but a line feed as unprintable, and the message shows both
  // escaped. The last literal is split because a hex escape takes in every hex digit that follows,
  // and the "c" of "che" is one.
  const Case cases[] = {
      {"kitchen", ""},
      {"node-1.lan", ""},
      {"::1", ""},
      {"a_b@c:d", ""},
      {std::string(64, 'n'), ""},
      {"", "invalid node name \"\": it is empty"},
      {std::string(65, 'n'), "invalid node name \"" + std::string(65, 'n') + "\": longer than 64 characters"},
      {"my node", "invalid node name \"my node\": it holds a blank"},
      {"tab\there", "invalid node name \"tab\\there\": it holds a blank"},
      {"a/b", "invalid node name \"a/b\": it holds \"/\""},
      {"-n", "invalid node name \"-n\": it starts with \"-\""},
      {"new\nline", "invalid node name \"new\\nline\": use printable ASCII characters only"},
      {"k\xc3\xbc"
       "che",
       "invalid node name \"k\xc3\xbc"
       "che\": use printable ASCII characters only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkNodeName(c.name);
    // An empty error marks a name that must be accepted; for the others the whole message is
    // compared, so the reason has to be the right one.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace veskarine::vesctl
