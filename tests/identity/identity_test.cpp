#include "internal/identity/identity.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "internal/identity/keys.hpp"
#include "tests/identity/testutil.hpp"
#include "tests/testutil/killed_writer.hpp"

namespace veskarine::identity {
namespace {

using namespace identity_test;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LoadOrCreate, FreshDirectoryGetsKeyCertificateAndNodeID) {
  TempDir tmp{"identity-test"};
  const std::string dir = tmp / "state/agent";  // parents missing too

  auto id = LoadOrCreate(dir);
  ASSERT_TRUE(id.ok()) << id.error().message();

  EXPECT_EQ(modeOf(tmp / "state"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"identity.crt", "identity.key", "node_id"}));
  for (const char* name : {"identity.key", "identity.crt", "node_id"}) {
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(readFileText(dir + "/node_id"), id->NodeID + "\n");

  ASSERT_EQ(id->PublicKey.size(), 32u);
  ASSERT_EQ(id->PrivateKey.size(), 64u);
  EXPECT_EQ(id->PrivateKey.substr(32), id->PublicKey);

  // The key file is what any PKCS #8 reader expects, and holds this key.
  const std::string keyPem = readFileText(dir + "/identity.key");
  EXPECT_THAT(keyPem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  Bio bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(rawPrivate64(key.get()), id->PrivateKey);

  const std::string crtPem = readFileText(dir + "/identity.crt");
  EXPECT_THAT(crtPem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  Cert cert = parseCertPem(crtPem);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), id->NodeID);
}

// The first start dies while it stores the new identity (here: killed
// by the file size limit in the middle of the second file it writes).
// The next start must end with a key and the certificate of that key: a
// key that loads is used as it is, so it must never be stored before its
// certificate.
TEST(LoadOrCreate, FirstStartKilledWhileStoringLeavesNoKeyWithoutCertificate) {
  TempDir tmp{"identity-test"};
  const std::string dir = tmp.path();
  // Room for the key's PEM text (119 bytes), not for a certificate's.
  ASSERT_TRUE(testutil::killedPastFileSize(300, [&] { (void)LoadOrCreate(dir); }))
      << "the first start was not cut short";

  auto id = LoadOrCreate(dir);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(fs::exists(dir + "/identity.crt"));
  Cert cert = parseCertPem(readFileText(dir + "/identity.crt"));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), id->NodeID);
  Pkey certKey(X509_get_pubkey(cert.get()));
  EXPECT_EQ(rawPublic(certKey.get()), id->PublicKey);
}

TEST(LoadOrCreate, SecondLoadKeepsTheKeyAndRewritesOnlyNodeID) {
  TempDir tmp{"identity-test"};
  const std::string dir = tmp.path();
  auto first = LoadOrCreate(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();

  struct Snapshot {
    std::string content;
    ino_t ino;
    struct timespec mtime;
  };
  auto snap = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return Snapshot{readFileText(path), st.st_ino, st.st_mtim};
  };
  const Snapshot key = snap(dir + "/identity.key");
  const Snapshot crt = snap(dir + "/identity.crt");
  spit(dir + "/node_id", "stale\n");

  auto second = LoadOrCreate(dir);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->NodeID, first->NodeID);
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(second->PrivateKey, first->PrivateKey);
  EXPECT_EQ(second->Hostname, first->Hostname);

  for (const auto& [path, before] : {std::pair{dir + "/identity.key", key}, std::pair{dir + "/identity.crt", crt}}) {
    const Snapshot after = snap(path);
    EXPECT_EQ(after.content, before.content) << path;
    EXPECT_EQ(after.ino, before.ino) << path;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path;
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << path;
  }
  EXPECT_EQ(readFileText(dir + "/node_id"), first->NodeID + "\n");
  EXPECT_EQ(entries(dir), (std::set<std::string>{"identity.crt", "identity.key", "node_id"}));
}

TEST(LoadOrCreate, ExistingKeyIsUsedAsIsAndMissingCertificateStaysMissing) {
  TempDir tmp{"identity-test"};
  Pkey key = newKey("ED25519");  // as `openssl genpkey -algorithm ed25519` would make it
  spit(tmp / "identity.key", pkcs8Pem(key.get()));

  auto id = LoadOrCreate(tmp.path());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->PrivateKey, rawPrivate64(key.get()));
  EXPECT_EQ(id->PublicKey, rawPublic(key.get()));
  EXPECT_EQ(id->NodeID, DeriveNodeID(rawPublic(key.get())));
  EXPECT_FALSE(fs::exists(tmp / "identity.crt"));
  EXPECT_EQ(readFileText(tmp / "node_id"), id->NodeID + "\n");
}

TEST(DeriveNodeID, IsTheDigestPrefixAndTheFingerprintItsFirstEightDigits) {
  TempDir tmp{"identity-test"};
  auto fresh = LoadOrCreate(tmp.path());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();

  struct Case {
    const char* name;
    std::string pub;
    const char* nodeID;  // known answer, or nullptr
  };
  const std::vector<Case> cases = {
      // The public key of RFC 8032's first Ed25519 test vector.
      {"rfc8032", *core::hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       "ves-21fe31dfa154a261626bf854046fd227"},
      {"zeros", std::string(32, '\0'), nullptr},
      {"generated", fresh->PublicKey, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id;
    id.PublicKey = c.pub;
    id.NodeID = DeriveNodeID(c.pub);
    const std::string digest = sha256Hex(c.pub);

    EXPECT_THAT(id.NodeID, MatchesRegex("ves-[0-9a-f]{32}"));
    EXPECT_EQ(id.NodeID.size(), 36u);
    EXPECT_EQ(id.NodeID, "ves-" + digest.substr(0, 32));
    EXPECT_EQ(id.Fingerprint(), digest.substr(0, 8));
    EXPECT_EQ(id.Fingerprint(), id.NodeID.substr(4, 8));
    if (c.nodeID != nullptr) {
      EXPECT_EQ(id.NodeID, c.nodeID);
    }
  }
  EXPECT_EQ(fresh->NodeID, DeriveNodeID(fresh->PublicKey));
}

TEST(LoadOrCreate, HostNameFallsBackToTheNodeID) {
  struct Case {
    const char* name;
    HostnameSource source;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"kernel name", [] { return core::Result<std::string>(std::string("builder-7")); }, false},
      {"empty", [] { return core::Result<std::string>(std::string()); }, true},
      {"error", [] { return core::Result<std::string>(core::Error::fromErrno(EFAULT)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"identity-test"};
    auto id = loadOrCreate(tmp.path(), c.source);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->Hostname, c.fallback ? "kelvarion-" + id->NodeID : "builder-7");
  }

  // The real source is the kernel's node name.
  TempDir tmp{"identity-test"};
  auto id = LoadOrCreate(tmp.path());
  ASSERT_TRUE(id.ok()) << id.error().message();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string kernel = u.nodename;
  EXPECT_EQ(id->Hostname, kernel.empty() ? "kelvarion-" + id->NodeID : kernel);
}

TEST(LoadOrCreate, ReportsWhatCouldNotBeStored) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> setup;     // returns the directory to load
    std::function<std::string(const std::string&)> want;  // message (or its start), given the directory
    bool exact;
    int errnum;
  };
  const std::vector<Case> cases = {
      {"parent is a regular file",
       [](const TempDir& t) {
         spit(t / "plain", "x");
         return t / "plain/state";
       },
       [](const std::string& dir) {
         return "create state dir: mkdir " + fs::path(dir).parent_path().string() + ": not a directory";
       },
       true, ENOTDIR},
      {"directory is a regular file",
       [](const TempDir& t) {
         spit(t / "plain", "x");
         return t / "plain";
       },
       [](const std::string& dir) { return "create state dir: mkdir " + dir + ": not a directory"; }, true, ENOTDIR},
      {"node_id is a directory",
       [](const TempDir& t) {
         fs::create_directory(t / "node_id");
         return t.path();
       },
       [](const std::string& dir) { return "persist node_id: open " + dir + "/node_id: is a directory"; }, true,
       EISDIR},
      {"identity.key is a directory",
       [](const TempDir& t) {
         fs::create_directories(t / "identity.key/inner");
         return t.path();
       },
       [](const std::string&) { return std::string("persist identity key: "); }, false, EISDIR},
      {"identity.crt is a directory",
       [](const TempDir& t) {
         fs::create_directories(t / "identity.crt/inner");
         return t.path();
       },
       [](const std::string&) { return std::string("persist identity cert: "); }, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"identity-test"};
    const std::string dir = c.setup(tmp);
    auto id = LoadOrCreate(dir);
    ASSERT_FALSE(id.ok());
    if (c.exact) {
      EXPECT_EQ(id.error().message(), c.want(dir));
    } else {
      EXPECT_THAT(id.error().message(), StartsWith(c.want(dir)));
    }
    EXPECT_EQ(core::errnoOf(id.error()), c.errnum);
  }
}

// A certificate that cannot be stored fails the start before the key is
// stored (start-up stops, so no one has seen that identity); the next
// start makes a new pair, both files.
TEST(LoadOrCreate, CertificateThatCannotBeStoredStoresNoKey) {
  TempDir tmp{"identity-test"};
  fs::create_directories(tmp / "identity.crt/inner");
  auto failed = LoadOrCreate(tmp.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("persist identity cert: "));
  EXPECT_FALSE(fs::exists(tmp / "identity.key"));

  fs::remove_all(tmp / "identity.crt");
  auto id = LoadOrCreate(tmp.path());
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto stored = loadPrivateKey(tmp / "identity.key");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(id->PrivateKey, *stored);
  EXPECT_TRUE(fs::exists(tmp / "identity.crt"));
}

}  // namespace
}  // namespace veskarine::identity
