/*
 * Checks the path a package manifest takes: JSON text is decoded into a Manifest, then judged
 * against a Policy and the files of an unpacked package. Decoding is tested on text alone, and the
 * id, version and path helpers on small tables. Rules that look at files run in a fixture that
 * builds a temporary package tree and hands out a manifest that passes; tests alter one aspect of
 * it and compare the exact message. The sample JSON and its hand-built counterpart describe the
 * same manifest, so the two must change together.
 */
#include "internal/minion/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/core/json.hpp"

namespace veskarine::minion {
namespace {

namespace fs = std::filesystem;

// A complete manifest as a package author writes it.
constexpr std::string_view kFullManifest = R"({
  "kind": "veskarine-minion",
  "manifestVersion": 2,
  "id": "com.example.minion.backup",
  "name": "Backup",
  "version": "1.4.0",
  "description": "Nightly backups of a disk",
  "author": "Example Ltd",
  "category": "storage",
  "icon": "panel/icon.svg",
  "singleInstance": true,
  "architectures": ["amd64"],
  "runtime": {
    "entryPoint": "bin/app",
    "persistence": "persistent",
    "ramLimitBytes": 134217728,
    "autostartDefault": true,
    "restart": "on-failure"
  },
  "storage": {
    "persistentVolume": true,
    "persistentVolumeMinBytes": 1048576,
    "hostAccess": "read-only"
  },
  "network": {"outbound": true, "inbound": false},
  "permissions": ["block-devices.list", "storage.directory.provision"],
  "operations": ["backup.run", "backup.status"],
  "panel": {"entryPoint": "panel/index.html"}
}
)";

// Built by hand rather than parsed, so it can serve as an independent expectation for the decoder,
// and as input for toJSON. A change to kFullManifest without the same change here fails the tests
// that compare the two.
Manifest fullManifest() {
  Manifest m;
  m.Kind = "veskarine-minion";
  m.ManifestVersion = 2;
  m.ID = "com.example.minion.backup";
  m.Name = "Backup";
  m.Version = "1.4.0";
  m.Description = "Nightly backups of a disk";
  m.Author = "Example Ltd";
  m.Category = "storage";
  m.Icon = "panel/icon.svg";
  m.SingleInstance = true;
  m.Architectures = {"amd64"};
  // The braced lists for the nested structs are positional. Two neighbouring strings swapped here,
  // or two members reordered in the struct, would still compile and put values in the wrong
  // fields. 134217728 is 128 MiB.
  m.Runtime = {"bin/app", "persistent", 134217728, true, "on-failure"};
  m.Storage = {true, 1048576, "read-only"};
  m.Network = {true, false};
  m.Permissions = {"block-devices.list", "storage.directory.provision"};
  m.Operations = {"backup.run", "backup.status"};
  m.Panel = {"panel/index.html"};
  return m;
}

// ---- decoding ----

TEST(ParseManifest, DecodesEveryField) {
  auto m = ParseManifest(kFullManifest);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Compares whole structs, so a field the decoder skips shows up as a difference from the
  // hand-built value, as long as that value is not the field's default.
  EXPECT_EQ(*m, fullManifest());
}

TEST(ParseManifest, ToJSONWritesFieldsInOrderAndReadsBack) {
  const core::json::Value v = fullManifest().toJSON();
  // Keys are gathered by walking the object, so the comparison below covers their order as well as
  // their presence. A new top-level field has to be added to the list at the position where toJSON
  // writes it.
  std::vector<std::string> keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "kind",    "manifestVersion", "id",          "name",           "version",       "description",
      "author",  "category",        "icon",        "singleInstance", "architectures", "runtime",
      "storage", "network",         "permissions", "operations",     "panel"};
  EXPECT_EQ(keys, want);
  // Comparing encoded text pins the order of the nested keys and the compact form without spaces,
  // which a comparison of parsed values would not show.
  EXPECT_EQ(core::json::encode(v.at("runtime")),
            R"({"entryPoint":"bin/app","persistence":"persistent","ramLimitBytes":134217728,)"
            R"("autostartDefault":true,"restart":"on-failure"})");
  // Without a restart policy the key is left out, as authors wrote it.
  Manifest plain = fullManifest();
  // An empty Restart stands for "not given". Writing it out as an empty string would turn an
  // absent key into a present one after a round trip.
  plain.Runtime.Restart.clear();
  EXPECT_FALSE(plain.Runtime.toJSON().as_object().contains("restart"));
  auto back = ParseManifest(core::json::encode(v));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, fullManifest());
}

// Absent and null are equivalent at the three levels tried here: the whole text, a top-level key
// and a key in a nested object. A bare null therefore parses, while other values that are not
// objects, such as [] or 5, are refused in WrongTypesFailTheWholeParse.
TEST(ParseManifest, MissingKeysAndNullLeaveZeroValues) {
  for (std::string_view text : {
           std::string_view("{}"),
           std::string_view("null"),
           std::string_view(R"({"kind":null,"manifestVersion":null,"singleInstance":null,
               "architectures":null,"runtime":null,"storage":{"hostAccess":null},
               "permissions":null,"panel":null})"),
       }) {
    auto m = ParseManifest(text);
    ASSERT_TRUE(m.ok()) << text << ": " << m.error().message();
    EXPECT_EQ(*m, Manifest{}) << text;
  }
}

// A null element keeps its place instead of being dropped: three elements go in and three come
// out, so the index of "b" stays 2.
TEST(ParseManifest, NullListElementIsEmptyText) {
  auto m = ParseManifest(R"({"operations":["a",null,"b"]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Operations, (std::vector<std::string>{"a", "", "b"}));
}

// Covers top-level and nested keys in several spellings. Folding applies to keys alone; values are
// case-sensitive, as the "Veskarine-Minion" and "Read-Only" rows of RulesApplyInOrder show.
TEST(ParseManifest, KeysMatchWithoutRegardToCase) {
  auto m = ParseManifest(R"({"KIND":"veskarine-minion","ManifestVersion":2,"Name":"Backup",
      "singleinstance":true,"ARCHITECTURES":["amd64"],
      "Runtime":{"ENTRYPOINT":"bin/app","RamLimitBytes":5},
      "storage":{"HostAccess":"none"},"PANEL":{"entrypoint":"index.html"}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Kind, "veskarine-minion");
  EXPECT_EQ(m->ManifestVersion, 2);
  EXPECT_EQ(m->Name, "Backup");
  EXPECT_TRUE(m->SingleInstance);
  EXPECT_EQ(m->Architectures, std::vector<std::string>{"amd64"});
  EXPECT_EQ(m->Runtime.EntryPoint, "bin/app");
  EXPECT_EQ(m->Runtime.RAMLimitBytes, 5);
  EXPECT_EQ(m->Storage.HostAccess, "none");
  EXPECT_EQ(m->Panel.EntryPoint, "index.html");
}

TEST(ParseManifest, CaseFoldingFollowsUnicode) {
  // The Kelvin sign folds to k and the long s to s; other non-ASCII
  // letters name no field.
  auto m = ParseManifest(
      "{\"\xE2\x84\xAAind\":\"veskarine-minion\","
      "\"\xC5\xBFingleInstance\":true,"
      "\"n\xC3\xA0me\":\"ignored\"}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Kind, "veskarine-minion");
  EXPECT_TRUE(m->SingleInstance);
  EXPECT_EQ(m->Name, "");
}

// When several spellings of one key occur, an exact spelling wins wherever it stands; without one,
// the last spelling counts. Choosing happens before decoding, which is why a losing "Name":5
// causes no type error.
TEST(ParseManifest, ExactKeyWinsOverOtherSpellings) {
  struct Case {
    std::string_view json;
    std::string wantName;
    std::string wantEntryPoint;
  };
  const Case cases[] = {
      {R"({"name":"exact","Name":"folded"})", "exact", ""},
      {R"({"Name":"folded","name":"exact"})", "exact", ""},
      {R"({"NAME":"folded","name":"exact","nAmE":"folded"})", "exact", ""},
      // Without an exact spelling, the last one counts.
      {R"({"NAME":"first","Name":"last"})", "last", ""},
      // The spelling that loses is not decoded at all.
      {R"({"Name":5,"name":"exact"})", "exact", ""},
      // An exact null wins too, and leaves the field empty.
      {R"({"name":null,"Name":"folded"})", "", ""},
      // Whole nested objects: only the exact one is taken.
      {R"({"Runtime":{"entryPoint":"folded","persistence":"x"},"runtime":{"entryPoint":"exact"}})", "", "exact"},
      {R"({"runtime":{"entryPoint":"exact"},"RUNTIME":{"entryPoint":"folded"}})", "", "exact"},
      {R"({"runtime":{"EntryPoint":"folded","entryPoint":"exact"}})", "", "exact"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.json);
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.error().message();
    EXPECT_EQ(m->Name, c.wantName) << c.json;
    EXPECT_EQ(m->Runtime.EntryPoint, c.wantEntryPoint) << c.json;
    // Guards against merging. In the row where the losing "Runtime" object carries
    // "persistence":"x", a decoder that applied both objects in turn would get the entry point
    // right and still leave that "x" behind.
    EXPECT_EQ(m->Runtime.Persistence, "") << c.json;
  }
}

TEST(ParseManifest, UnknownKeysAreIgnored) {
  // Replacing zero characters inserts text, so the unknown keys land just before a known one, once
  // at the top level and once inside the runtime object. The unknown values include nested
  // objects, lists, null and a fraction, which have to be skipped whole for the known keys after
  // them to be read.
  std::string withExtras(kFullManifest);
  withExtras.replace(withExtras.find("\"name\""), 0,
                     R"("extra": {"deep": [1, 2, {"x": null}]}, "homepage": "https://x.test", )"
                     R"("nameX": "not the name", "flags": [true, 1.5], )");
  // The search includes the value "bin/app" because the panel object has an entryPoint key too;
  // this text matches the one in the runtime object.
  withExtras.replace(withExtras.find("\"entryPoint\": \"bin/app\""), 0, R"("user": "root", "env": {"A": "1"}, )");
  auto m = ParseManifest(withExtras);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, fullManifest());
}

// Integers must be written as integers: 1.0 and 1e3 are refused although their values are whole.
// The range is exactly that of int64, so 9223372036854775807 passes and 9223372036854775808, one
// higher, fails instead of wrapping or being clamped.
TEST(ParseManifest, IntegerFields) {
  struct Case {
    std::string_view number;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"2E0", false, 0},
      {"-0.5", false, 0},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"1e400", false, 0},
  };
  for (const auto& c : cases) {
    // Each number is tried in three integer fields, one at the top level and two nested, by
    // putting it in place of the % in the shape. With 5 the second shape becomes
    // {"runtime":{"ramLimitBytes":5}}.
    for (std::string_view shape : {R"({"manifestVersion":%})", R"({"runtime":{"ramLimitBytes":%}})",
                                   R"({"storage":{"persistentVolumeMinBytes":%}})"}) {
      std::string json(shape);
      json.replace(json.find('%'), 1, c.number);
      auto m = ParseManifest(json);
      ASSERT_EQ(m.ok(), c.ok) << json;
      if (!c.ok) {
        EXPECT_TRUE(m.error().message().starts_with("invalid manifest JSON: json: ")) << json;
        continue;
      }
      // The shape's own key tells which field to read back. A fourth shape would need its own
      // branch here, or it would be compared with PersistentVolumeMinBytes.
      const std::int64_t got = json.find("manifestVersion") != std::string::npos ? m->ManifestVersion
                               : json.find("ramLimitBytes") != std::string::npos ? m->Runtime.RAMLimitBytes
                                                                                 : m->Storage.PersistentVolumeMinBytes;
      EXPECT_EQ(got, c.want) << json;
    }
  }
}

// One value of the wrong type fails the parse even when other fields were fine, as in the first
// row with its valid name. Messages quote the key as the input spells it ("Name", not "name"), and
// a bad list element is reported with the element type string rather than []string.
TEST(ParseManifest, WrongTypesFailTheWholeParse) {
  struct Case {
    std::string_view json;
    std::string want;  // the whole message when not empty
  };
  const Case cases[] = {
      {R"({"name":"x","manifestVersion":"1"})",
       R"(invalid manifest JSON: json: cannot unmarshal string into field "manifestVersion" of type int64)"},
      {R"({"Name":5})", R"(invalid manifest JSON: json: cannot unmarshal number into field "Name" of type string)"},
      {R"({"singleInstance":"true"})", ""},
      {R"({"singleInstance":1})", ""},
      {R"({"architectures":"amd64"})",
       R"(invalid manifest JSON: json: cannot unmarshal string into field "architectures" of type []string)"},
      {R"({"permissions":["a",1]})",
       R"(invalid manifest JSON: json: cannot unmarshal number into field "permissions" of type string)"},
      {R"({"operations":[["a"]]})", ""},
      {R"({"runtime":"bin/app"})",
       R"(invalid manifest JSON: json: cannot unmarshal string into field "runtime" of type RuntimeSpec)"},
      {R"({"storage":[]})", ""},
      {R"({"network":{"inbound":"no"}})", ""},
      {R"({"panel":{"entryPoint":false}})", ""},
      {R"({"runtime":{"autostartDefault":0}})", ""},
      {"[]", "invalid manifest JSON: json: cannot unmarshal array into Manifest"},
      {R"("manifest")", ""},
      {"5", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    // An empty want relaxes the check to the common prefix, for rows where the exact wording is
    // not pinned.
    if (c.want.empty()) {
      EXPECT_TRUE(m.error().message().starts_with("invalid manifest JSON: json: cannot unmarshal "))
          << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

// Covers empty and cut-off text, and anything but white space after a complete object. The
// trailing null matters: it is valid JSON by itself, so a parser that stopped after the first
// value, or accepted a series of values, would let it through.
TEST(ParseManifest, MalformedTextFails) {
  for (std::string_view text : {
           std::string_view(""),
           std::string_view("{"),
           std::string_view(R"({"name":})"),
           std::string_view(R"({"name":"x"} x)"),
           std::string_view(R"({"name":"x"}{})"),
           std::string_view(R"({"name":"x"},)"),
           std::string_view(R"({"name":"x"} null)"),
       }) {
    auto m = ParseManifest(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_TRUE(m.error().message().starts_with("invalid manifest JSON: json: ")) << m.error().message();
    // The parser's own error must stay reachable as the cause, not merely be copied into the
    // message.
    ASSERT_NE(m.error().cause(), nullptr);
  }
  // White space after the object is not trailing data.
  auto m = ParseManifest("{\"name\":\"x\"}\n\t \r\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Name, "x");
}

// ---- the id and the version ----

TEST(ValidatePackageID, Table) {
  struct Case {
    std::string id;
    std::string want;  // empty: accepted
  };
  // Shared tail of the message for ids with too few segments. The rows put the boundary at four:
  // com.example.app has three and gets this message, while com.example.tools.app has four and is
  // told about the missing minion segment instead.
  const std::string reverseDomain = " must be a reverse-domain identifier with a dedicated .minion. segment";
  const Case cases[] = {
      {"com.example.minion.app", ""},
      {"minion.tools.example.app", ""},
      {"com.example.app.minion", ""},
      {"com.my-app.minion.x", ""},
      {"com.a-b-c.minion.0x1", ""},
      {"org.example.team.minion.tool.v2", ""},
      {"com.example.app", R"(id "com.example.app")" + reverseDomain},
      {"", R"(id "")" + reverseDomain},
      {"minion", R"(id "minion")" + reverseDomain},
      {"com.example.tools.app", R"(id "com.example.tools.app" must contain a dedicated .minion. segment)"},
      {"com.example.minions.app", R"(id "com.example.minions.app" must contain a dedicated .minion. segment)"},
      {"Com.example.minion.app", R"(id "Com.example.minion.app" has an invalid segment "Com")"},
      {"com..minion.app", R"(id "com..minion.app" has an invalid segment "")"},
      {"com.ex_ample.minion.app", R"(id "com.ex_ample.minion.app" has an invalid segment "ex_ample")"},
      {"com.-app.minion.x", R"(id "com.-app.minion.x" has an invalid segment "-app")"},
      {"com.app-.minion.x", R"(id "com.app-.minion.x" has an invalid segment "app-")"},
      {"com.a--b.minion.x", R"(id "com.a--b.minion.x" has an invalid segment "a--b")"},
      {"com.example.Minion.app", R"(id "com.example.Minion.app" has an invalid segment "Minion")"},
      {".com.minion.app", R"(id ".com.minion.app" has an invalid segment "")"},
      {"com.example.minion.app.", R"(id "com.example.minion.app." has an invalid segment "")"},
      {"com.ex ample.minion.app", R"(id "com.ex ample.minion.app" has an invalid segment "ex ample")"},
      // The first bad segment is named, even before a missing minion segment.
      {"com.x_y.tools.a_b", R"(id "com.x_y.tools.a_b" has an invalid segment "x_y")"},
      {"com.caf\xC3\xA9.minion.x", R"(id "com.café.minion.x" has an invalid segment "café")"},
      {"com.a\nb.minion.x", R"(id "com.a\nb.minion.x" has an invalid segment "a\nb")"},
  };
  // The message quotes the id in escaped form: the row with a real line feed expects a backslash
  // and an n, while the letter é is expected unchanged. A segment equal to "minion" may stand
  // first, last or in between, but "minions" does not count.
  for (const auto& c : cases) {
    auto r = validatePackageID(c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.id << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ValidVersion, Table) {
  // Leading zeros are accepted here, although semantic versioning itself forbids them. The rule
  // tested is three dot-separated groups of ASCII digits, so pre-release and build suffixes,
  // signs, surrounding white space and digits of other scripts are refused.
  for (std::string_view v : {"1.2.3", "01.002.3", "0.0.0", "10.200.3000"}) {
    EXPECT_TRUE(validVersion(v)) << v;
  }
  for (std::string_view v : {"", "1.2", "v1.2.3", "1.2.3-beta", "1.2.3\n", " 1.2.3", "1.2.3.4", "1..3", ".1.2", "1.2.",
                             "1.2.x", "1.+2.3", "1.2.3+build", "\xD9\xA1.2.3" /* Arabic-Indic digit one */}) {
    // PrintToString escapes the value, so a failure caused by a trailing line feed or by non-ASCII
    // bytes can be read in the test output.
    EXPECT_FALSE(validVersion(v)) << ::testing::PrintToString(std::string(v));
  }
}

// ---- containedPath ----

TEST(ContainedPath, ResolvesInsideTheRoot) {
  // Results are normalized: repeated slashes, "." steps and a trailing slash disappear, so
  // "bin//app/" under /pkg gives /pkg/bin/app. A ".." in the root is resolved (/srv/../pkg becomes
  // /pkg), whereas in the relative part it is refused, as the next test shows.
  struct Case {
    std::string root, rel, want;
  };
  const Case cases[] = {
      {"/pkg", "bin/app", "/pkg/bin/app"},
      {"/pkg", "./bin/app", "/pkg/bin/app"},
      {"/pkg", "bin//app/", "/pkg/bin/app"},
      {"/pkg", "bin/./app", "/pkg/bin/app"},
      {"/pkg/", "bin/app", "/pkg/bin/app"},
      {"/srv/../pkg", "bin/app", "/pkg/bin/app"},
      {"/", "bin/app", "/bin/app"},
      // A backslash is an ordinary character in a Linux file name.
      {"/pkg", "bin\\app", "/pkg/bin\\app"},
      {"/pkg", ".", "/pkg"},
      {"/pkg", ".hidden/.x", "/pkg/.hidden/.x"},
  };
  for (const auto& c : cases) {
    auto p = containedPath(c.root, c.rel);
    ASSERT_TRUE(p.ok()) << c.root << " " << c.rel << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.root << " " << c.rel;
  }

  // A relative root is taken from the working directory.
  const std::string cwd = fs::current_path().string();
  // The expected value is computed from the current directory, since the place the tests are
  // started from is not fixed.
  auto p = containedPath("pkg", "bin/app");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, (fs::path(cwd) / "pkg/bin/app").lexically_normal().string());
}

// The refusal is broader than leaving the root. "bin/../app" would stay inside, and "bin/app..old"
// and "..." are ordinary file names, yet two dots in a row anywhere are enough to be refused.
// Empty and absolute paths are refused as well.
TEST(ContainedPath, RefusesUnsafePaths) {
  for (std::string rel :
       {"", "/bin/app", "/", "..", "../app", "bin/../app", "a/../../b", "bin/app..old", "...", "./../x", "a/.."}) {
    auto p = containedPath("/pkg", rel);
    ASSERT_FALSE(p.ok()) << rel;
    EXPECT_EQ(p.error().message(), "unsafe relative path \"" + rel + "\"");
  }
}

// ---- Validate ----

class PackageTree : public ::testing::Test {
 protected:
  // Builds one file for each kind of entry the path rules tell apart: regular files with different
  // execute bits, a directory, links and a fifo. A fatal assertion here makes gtest skip the test
  // body, so the tests do not run against a half-built tree.
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/manifest-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/bin/dir");
    fs::create_directories(root_ + "/panel/assets");
    writeFile("bin/app", 0755);
    writeFile("bin/plain", 0644);
    // This file and the next carry a single execute bit, one for the owner and one for others.
    // Both are accepted as entry points, so one execute bit of any class is enough; bin/plain has
    // none and is refused.
    writeFile("bin/owner-only", 0744);
    writeFile("bin/other-only", 0701);
    writeFile("panel/index.html", 0644);
    // Link targets are relative to the directory of the link, so this one resolves to bin/app. It
    // points to a valid executable on purpose: a refusal of bin/link can then come from nothing
    // but its being a link.
    fs::create_symlink("app", root_ + "/bin/link");
    fs::create_symlink("index.html", root_ + "/panel/link.html");
    fs::create_symlink("gone.html", root_ + "/panel/dangling.html");
    ASSERT_EQ(::mkfifo((root_ + "/bin/fifo").c_str(), 0755), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  void writeFile(const std::string& rel, mode_t mode) {
    const std::string path = root_ + "/" + rel;
    std::ofstream(path) << "#!/bin/sh\n";
    // The mode is set with chmod after creation because the umask limits the permissions of a
    // newly created file, and the stream gives it no execute bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // A manifest that passes every rule in this tree under the default policy.
  static Manifest valid() {
    // Version 1 with "ephemeral" and no volume is the simplest combination that agrees with
    // itself. Panel is left empty, so no panel file is needed. RulesApplyInOrder first checks that
    // this manifest passes, since otherwise its rows would report some other fault.
    Manifest m;
    m.Kind = "veskarine-minion";
    m.ManifestVersion = 1;
    m.ID = "com.example.minion.app";
    m.Name = "App";
    m.Version = "1.0.0";
    m.Architectures = {"amd64"};
    // 64 << 20 is 67108864 bytes, or 64 MiB, well under the default limit of 536870912. The empty
    // last member means that no restart policy is given.
    m.Runtime = {"bin/app", "ephemeral", 64 << 20, false, ""};
    m.Storage = {false, 0, "none"};
    m.Permissions = {"system.counters.read"};
    m.Operations = {"status"};
    return m;
  }

  // Reduces a result to text, with the empty string for success, so accepting and refusing cases
  // share one comparison.
  std::string validateMessage(const Manifest& m) const {
    auto r = Validate(m, DefaultPolicy(), root_);
    return r.ok() ? "" : r.error().message();
  }

  std::string root_;
};

// Pins the defaults that other tests rely on: 536870912 is 512 MiB and 268435456 is 256 MiB. The
// RAM rows below use the first value and one byte more, so a new limit has to be changed there
// too.
TEST(DefaultPolicy, Values) {
  const Policy p = DefaultPolicy();
  EXPECT_EQ(p.MaxRAMLimitBytes, 536870912);
  EXPECT_EQ(p.MaxPackageBytes, 268435456);
  EXPECT_EQ(p.KnownPermissions,
            (std::set<std::string>{"block-devices.list", "block-devices.disks.list", "block-devices.mount-read-only",
                                   "system.counters.read", "storage.locations.list", "storage.directory.provision",
                                   "network.http-service.publish"}));
}

// One row per rule, in the order the rules apply. Each row is checked on
// its own, and again with every later row's fault added as well: the
// first failing rule must decide the message.
TEST_F(PackageTree, RulesApplyInOrder) {
  struct Row {
    std::string name;
    std::function<void(Manifest&)> breakIt;
    std::string want;
  };
  // Messages about missing files contain the resolved path, which differs from run to run because
  // of mkdtemp. The path as the author wrote it comes first, so "./bin/missing" is quoted
  // unchanged while the lstat part shows it without the "./".
  const std::string missingPrefix = root_ + "/";
  const std::vector<Row> rows = {
      {"kind", [](Manifest& m) { m.Kind = "Veskarine-Minion"; },
       R"(kind must be "veskarine-minion", got "Veskarine-Minion")"},
      {"kind empty", [](Manifest& m) { m.Kind = ""; }, R"(kind must be "veskarine-minion", got "")"},
      {"manifestVersion", [](Manifest& m) { m.ManifestVersion = 3; }, "unsupported manifestVersion 3"},
      {"manifestVersion 0", [](Manifest& m) { m.ManifestVersion = 0; }, "unsupported manifestVersion 0"},
      {"id", [](Manifest& m) { m.ID = "com.example.app"; },
       R"(id "com.example.app" must be a reverse-domain identifier with a dedicated .minion. segment)"},
      {"name", [](Manifest& m) { m.Name = ""; }, "name is required"},
      {"version", [](Manifest& m) { m.Version = "v1.0.0"; },
       R"(version "v1.0.0" is not a valid semantic version (X.Y.Z))"},
      {"architectures empty", [](Manifest& m) { m.Architectures = {}; },
       "architectures must list at least one supported architecture"},
      {"architecture",
       [](Manifest& m) {
         // Two unsupported entries after a supported one: the message must name the first
         // unsupported one, arm64, not amd64 and not riscv64.
         m.Architectures = {"amd64", "arm64", "riscv64"};
       },
       R"(unsupported architecture "arm64")"},
      {"persistence v1",
       [](Manifest& m) {
         // Already the value in valid(), but needed in the cumulative run: later rows set version
         // 2, under which "persistent" is allowed and this fault would vanish.
         m.ManifestVersion = 1;
         m.Runtime.Persistence = "persistent";
       },
       R"(unsupported runtime.persistence "persistent" for manifestVersion 1)"},
      {"persistence empty",
       [](Manifest& m) {
         m.ManifestVersion = 2;
         m.Runtime.Persistence = "";
       },
       R"(unsupported runtime.persistence "" for manifestVersion 2)"},
      {"hostAccess empty", [](Manifest& m) { m.Storage.HostAccess = ""; }, R"(unsupported storage.hostAccess "")"},
      {"hostAccess", [](Manifest& m) { m.Storage.HostAccess = "Read-Only"; },
       R"(unsupported storage.hostAccess "Read-Only")"},
      {"persistent without volume",
       [](Manifest& m) {
         m.ManifestVersion = 2;
         m.Runtime.Persistence = "persistent";
         m.Storage.PersistentVolume = false;
       },
       R"(storage.persistentVolume and runtime.persistence "persistent" must agree (both persistent, or neither))"},
      {"volume without persistence",
       [](Manifest& m) {
         // Both fields are set because the volume size row, applied before this one in the
         // cumulative run, makes the manifest persistent. Without resetting Persistence, the two
         // fields would agree and there would be no fault.
         m.Runtime.Persistence = "ephemeral";
         m.Storage.PersistentVolume = true;
       },
       R"(storage.persistentVolume and runtime.persistence "ephemeral" must agree (both persistent, or neither))"},
      {"volume size",
       [](Manifest& m) {
         // The size rule is reached only if version, persistence and volume already fit together,
         // so the row first makes a consistent persistent manifest and then sets the size to 0.
         m.ManifestVersion = 2;
         m.Runtime.Persistence = "persistent";
         m.Storage.PersistentVolume = true;
         m.Storage.PersistentVolumeMinBytes = 0;
       },
       "storage.persistentVolumeMinBytes must be positive when storage.persistentVolume is true"},
      {"ram zero", [](Manifest& m) { m.Runtime.RAMLimitBytes = 0; }, "runtime.ramLimitBytes must be positive"},
      {"ram negative", [](Manifest& m) { m.Runtime.RAMLimitBytes = -1; }, "runtime.ramLimitBytes must be positive"},
      {"ram above policy", [](Manifest& m) { m.Runtime.RAMLimitBytes = 536870913; },
       "runtime.ramLimitBytes 536870913 exceeds supervisor policy limit 536870912"},
      {"restart", [](Manifest& m) { m.Runtime.Restart = "always"; },
       R"(unsupported runtime.restart "always" (want "no" or "on-failure"))"},
      {"restart case", [](Manifest& m) { m.Runtime.Restart = "On-Failure"; },
       R"(unsupported runtime.restart "On-Failure" (want "no" or "on-failure"))"},
      {"unknown permission twice",
       [](Manifest& m) {
         // The second "made.up" is both unknown and repeated. Expecting "unknown" shows that an
         // entry is looked up before it is remembered as seen.
         m.Permissions = {"block-devices.list", "made.up", "made.up"};
       },
       R"(unknown permission "made.up")"},
      {"duplicate permission",
       [](Manifest& m) {
         // The third entry repeats the first and comes before the unknown fourth. Expecting the
         // duplicate message shows a single pass with both checks for each entry; a full pass for
         // unknown names first would report "made.up".
         m.Permissions = {"storage.locations.list", "system.counters.read", "storage.locations.list", "made.up"};
       },
       R"(duplicate permission "storage.locations.list")"},
      {"unknown permission", [](Manifest& m) { m.Permissions = {"Block-Devices.List"}; },
       R"(unknown permission "Block-Devices.List")"},
      {"duplicate operation",
       [](Manifest& m) {
         // The second "b", at index 2, is met before the second "a", at index 3, so the message
         // names the repetition found first, not the value that appeared first.
         m.Operations = {"a", "b", "b", "a"};
       },
       R"(duplicate operation "b")"},
      {"duplicate empty operation",
       [](Manifest& m) {
         m.Operations = {"", "x", ""};
       },
       R"(duplicate operation "")"},
      {"entryPoint empty", [](Manifest& m) { m.Runtime.EntryPoint = ""; }, "runtime.entryPoint is required"},
      {"entryPoint unsafe", [](Manifest& m) { m.Runtime.EntryPoint = "bin/../app"; },
       R"(runtime.entryPoint: unsafe relative path "bin/../app")"},
      {"entryPoint absolute", [](Manifest& m) { m.Runtime.EntryPoint = "/bin/sh"; },
       R"(runtime.entryPoint: unsafe relative path "/bin/sh")"},
      {"entryPoint missing", [](Manifest& m) { m.Runtime.EntryPoint = "./bin/missing"; },
       R"(runtime.entryPoint "./bin/missing" does not exist in the package: lstat )" + missingPrefix +
           "bin/missing: no such file or directory"},
      {"entryPoint below a file", [](Manifest& m) { m.Runtime.EntryPoint = "bin/app/x"; },
       R"(runtime.entryPoint "bin/app/x" does not exist in the package: lstat )" + missingPrefix +
           "bin/app/x: not a directory"},
      {"entryPoint directory", [](Manifest& m) { m.Runtime.EntryPoint = "bin/dir"; },
       R"(runtime.entryPoint "bin/dir" must be a regular file)"},
      {"entryPoint symlink", [](Manifest& m) { m.Runtime.EntryPoint = "bin/link"; },
       R"(runtime.entryPoint "bin/link" must be a regular file)"},
      {"entryPoint fifo", [](Manifest& m) { m.Runtime.EntryPoint = "bin/fifo"; },
       R"(runtime.entryPoint "bin/fifo" must be a regular file)"},
      {"entryPoint not executable", [](Manifest& m) { m.Runtime.EntryPoint = "bin/plain"; },
       R"(runtime.entryPoint "bin/plain" must be executable)"},
      {"panel unsafe", [](Manifest& m) { m.Panel.EntryPoint = "/index.html"; },
       R"(panel.entryPoint: unsafe relative path "/index.html")"},
      {"panel missing", [](Manifest& m) { m.Panel.EntryPoint = "panel/missing.html"; },
       R"(panel.entryPoint "panel/missing.html" does not exist in the package: stat )" + missingPrefix +
           "panel/missing.html: no such file or directory"},
      {"panel dangling link", [](Manifest& m) { m.Panel.EntryPoint = "panel/dangling.html"; },
       R"(panel.entryPoint "panel/dangling.html" does not exist in the package: stat )" + missingPrefix +
           "panel/dangling.html: no such file or directory"},
  };

  ASSERT_EQ(validateMessage(valid()), "");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Manifest alone = valid();
    rows[i].breakIt(alone);
    EXPECT_EQ(validateMessage(alone), rows[i].want) << rows[i].name;

    // Later faults first, so that where two rows touch one field, this
    // row's fault is the one left in place.
    Manifest many = valid();
    // The condition compares j before lowering it, so the body runs from the last row down to i
    // itself. With three rows and i = 1 it applies row 2, then row 1, and stops. Counting down
    // with a plain j >= i would never end for i = 0, as the index is unsigned.
    for (std::size_t j = rows.size(); j-- > i;) rows[j].breakIt(many);
    EXPECT_EQ(validateMessage(many), rows[i].want) << rows[i].name << " with every later fault";
  }
}

TEST_F(PackageTree, ErrorsKeepTheirCause) {
  Manifest m = valid();
  m.Runtime.EntryPoint = "bin/missing";
  auto r = Validate(m, DefaultPolicy(), root_);
  ASSERT_FALSE(r.ok());
  // The system error has to survive the wrapping into a longer message, so that a caller can
  // recognize a missing file by number instead of by text.
  EXPECT_EQ(core::errnoOf(r.error()), ENOENT);

  m.Runtime.EntryPoint = "../x";
  r = Validate(m, DefaultPolicy(), root_);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().cause(), nullptr);
  // The cause is the error as containedPath gives it, without the "runtime.entryPoint: " that
  // Validate puts in front.
  EXPECT_EQ(r.error().cause()->message(), R"(unsafe relative path "../x")");
}

TEST_F(PackageTree, AcceptedManifests) {
  const std::vector<std::pair<std::string, std::function<void(Manifest&)>>> cases = {
      {"base", [](Manifest&) {}},
      {"persistent v2",
       [](Manifest& m) {
         m.ManifestVersion = 2;
         m.Runtime.Persistence = "persistent";
         // A minimum of one byte is the smallest size that counts as positive. With no volume the
         // same field is not looked at, which is why -5 passes in a later case.
         m.Storage = {true, 1, "read-write"};
       }},
      {"ephemeral v2", [](Manifest& m) { m.ManifestVersion = 2; }},
      {"volume minimum ignored without a volume", [](Manifest& m) { m.Storage.PersistentVolumeMinBytes = -5; }},
      {"ram at the limit", [](Manifest& m) { m.Runtime.RAMLimitBytes = 536870912; }},
      {"ram of one byte", [](Manifest& m) { m.Runtime.RAMLimitBytes = 1; }},
      {"restart no", [](Manifest& m) { m.Runtime.Restart = "no"; }},
      {"restart on-failure", [](Manifest& m) { m.Runtime.Restart = "on-failure"; }},
      {"owner-executable", [](Manifest& m) { m.Runtime.EntryPoint = "bin/owner-only"; }},
      {"other-executable", [](Manifest& m) { m.Runtime.EntryPoint = "bin/other-only"; }},
      {"leading ./", [](Manifest& m) { m.Runtime.EntryPoint = "./bin/app"; }},
      {"every permission once",
       [](Manifest& m) {
         // The known permissions come from a set and so hold no repetitions; the whole list must
         // pass without setting off the duplicate rule.
         const auto known = DefaultPolicy().KnownPermissions;
         m.Permissions.assign(known.begin(), known.end());
       }},
      {"no permissions or operations",
       [](Manifest& m) {
         m.Permissions.clear();
         m.Operations.clear();
       }},
      {"empty operation name",
       [](Manifest& m) {
         // Operation names are free text, and even an empty one is accepted once. It still takes
         // part in the duplicate check, as the row with two empty names in RulesApplyInOrder
         // shows.
         m.Operations = {"", "run"};
       }},
      {"panel file", [](Manifest& m) { m.Panel.EntryPoint = "panel/index.html"; }},
      {"panel directory", [](Manifest& m) { m.Panel.EntryPoint = "panel/assets"; }},
      {"panel link", [](Manifest& m) { m.Panel.EntryPoint = "panel/link.html"; }},
      {"id with minion last", [](Manifest& m) { m.ID = "com.example.app.minion"; }},
      {"free text fields",
       [](Manifest& m) {
         // A control character and a byte that is not valid UTF-8: Validate places no demands on
         // the text of these fields.
         m.Description = "\x01\xff anything";
         m.Author = "";
         m.Icon = "../../etc/passwd";  // not interpreted
       }},
  };
  // Each case starts from a fresh valid manifest, so changes do not add up. The panel cases differ
  // from the entry point rules: a directory or a link that resolves is accepted there.
  for (const auto& [name, change] : cases) {
    Manifest m = valid();
    change(m);
    EXPECT_EQ(validateMessage(m), "") << name;
  }
}

TEST(ManifestRestartPolicy, WordsAndDefault) {
  Manifest m;
  // A manifest without a restart word gives the same policy as an explicit "no", so nothing is
  // restarted unless the author asks for it.
  EXPECT_EQ(manifestRestartPolicy(m), RestartPolicy::No);
  m.Runtime.Restart = "no";
  EXPECT_EQ(manifestRestartPolicy(m), RestartPolicy::No);
  m.Runtime.Restart = "on-failure";
  EXPECT_EQ(manifestRestartPolicy(m), RestartPolicy::OnFailure);
}

TEST_F(PackageTree, PolicyDecidesLimitsAndPermissions) {
  Policy p = DefaultPolicy();
  p.MaxRAMLimitBytes = 1000;
  p.KnownPermissions = {"only.this"};
  Manifest m = valid();
  m.Runtime.RAMLimitBytes = 1000;
  m.Permissions = {"only.this"};
  EXPECT_TRUE(Validate(m, p, root_).ok());
  // The limit is inclusive: 1000 passed above, and 1001 is the first value refused.
  m.Runtime.RAMLimitBytes = 1001;
  auto r = Validate(m, p, root_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "runtime.ramLimitBytes 1001 exceeds supervisor policy limit 1000");
  // Back under the limit, because the RAM rule comes before the permissions and would otherwise
  // decide the message again. The permission tried next is in the default policy, so its refusal
  // shows that the given policy is used instead.
  m.Runtime.RAMLimitBytes = 1000;
  m.Permissions = {"system.counters.read"};
  r = Validate(m, p, root_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(unknown permission "system.counters.read")");
}

TEST_F(PackageTree, ParsedManifestValidates) {
  // The full example, in a tree that has its files.
  auto m = ParseManifest(kFullManifest);
  // Ties the sample JSON to the fixture: it needs bin/app to be executable and panel/index.html to
  // exist. The tree has no panel/icon.svg, yet the manifest passes, because the icon path is not
  // checked against the package.
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(validateMessage(*m), "");
}

}  // namespace
}  // namespace veskarine::minion
