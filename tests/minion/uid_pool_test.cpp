/*
 * Pins down that AllocateUID returns the lowest free id from 20000 to 20999, judged by the UID
 * fields of the deployments passed in. Plain lists cover gaps, ids outside the range and the full
 * pool. The last two tests hand AllocateUID to Store::CreateDeployment as a callback, so the ids
 * in use come from the records in the store.
 */
#include "internal/minion/uid_pool.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/minion/install.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine::minion {
namespace {

std::vector<Deployment> withUIDs(std::initializer_list<int> uids) {
  std::vector<Deployment> out;
  for (int uid : uids) {
    Deployment d;
    d.UID = uid;
    out.push_back(d);
  }
  return out;
}

TEST(AllocateUID, LowestFreeIdOfThePool) {
  struct Case {
    std::string name;
    std::vector<Deployment> deployments;
    int want;
  };
  // In the middle gap case the list is unsorted: 20000, 20001 and 20002 are taken, so 20003 is
  // next even though 20004 is in use.
  const Case cases[] = {
      {"none", {}, 20000},
      {"first taken", withUIDs({20000}), 20001},
      {"gap at the start", withUIDs({20001, 20002}), 20000},
      {"gap in the middle", withUIDs({20000, 20002, 20001, 20004}), 20003},
      {"ids outside the pool do not count", withUIDs({0, 1000, 19999, 21000, -1}), 20000},
      {"shared id counted once", withUIDs({20000, 20000}), 20001},
  };
  for (const Case& c : cases) {
    auto uid = AllocateUID(c.deployments);
    ASSERT_TRUE(uid.ok()) << c.name << ": " << uid.error().message();
    EXPECT_EQ(*uid, c.want) << c.name;
  }
}

TEST(AllocateUID, LastIdAndFullPool) {
  std::vector<Deployment> all;
  // Stops at 20998, which fills 999 of the 1000 ids and leaves only 20999.
  for (int uid = 20000; uid < 20999; ++uid) all.push_back(withUIDs({uid})[0]);
  auto last = AllocateUID(all);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 20999);

  all.push_back(withUIDs({20999})[0]);
  auto none = AllocateUID(all);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no free UID in isolation pool [20000,20999]");
}

Manifest appManifest() {
  Manifest m;
  m.ID = "com.example.minion.app";
  m.Version = "1.0.0";
  return m;
}

// Ids as deployments get and give them back through the store.
TEST(AllocateUID, ThroughTheStoreIdsAreReusedAfterUninstall) {
  testutil::TempDir tmp("uid-pool");
  Store store(tmp.path(), DefaultPolicy(), {});
  ASSERT_TRUE(store.EnsureLayout().ok());

  auto create = [&] { return store.CreateDeployment(appManifest(), std::string(64, 'a'), false, {}, AllocateUID); };
  auto first = create();
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = create();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->UID, 20000);
  EXPECT_EQ(second->UID, 20001);

  auto all = store.ListDeployments();
  ASSERT_TRUE(all.ok());
  // Uninstalling frees 20000 while 20001 stays in use, so the next two deployments get 20000 and
  // then 20002.
  ASSERT_TRUE(store.Uninstall(*all, *first).ok());
  auto third = create();
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->UID, 20000);
  auto fourth = create();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->UID, 20002);
}

TEST(AllocateUID, ThroughTheStoreAFullPoolFailsTheDeployment) {
  testutil::TempDir tmp("uid-pool");
  Store store(tmp.path(), DefaultPolicy(), {});
  ASSERT_TRUE(store.EnsureLayout().ok());
  // 1000 records, written directly: the store's own writer flushes each.
  for (int uid = 20000; uid <= 20999; ++uid) {
    Deployment d;
    d.DeploymentID = "dep-" + std::to_string(uid);
    d.PackageID = "com.example.minion.app";
    d.Version = "1.0.0";
    d.UID = uid;
    // The temporary stream closes at the end of this statement, so each record is written out
    // before the store lists the directory.
    std::ofstream(store.DeploymentsDir() + "/" + d.DeploymentID + ".json") << encodeDeployment(d);
  }
  auto r = store.CreateDeployment(appManifest(), std::string(64, 'a'), false, {}, AllocateUID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "allocate isolation UID: no free UID in isolation pool [20000,20999]");
  auto all = store.ListDeployments();
  ASSERT_TRUE(all.ok());
  // The failed call must leave no record behind: still the 1000 written above.
  EXPECT_EQ(all->size(), 1000u);
}

}  // namespace
}  // namespace veskarine::minion
