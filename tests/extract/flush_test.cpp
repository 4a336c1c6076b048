// The flush pool: everything handed over is flushed and closed before
// wait() returns, and the first failure is reported.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/extract/flush.hpp"
#include "tests/testutil/tempdir.hpp"

using namespace veskarine;
using extract::FlushPool;

namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FlushPool, FlushesAndClosesEverything) {
  testutil::TempDir tmp{"extract-flush"};
  // More files than the queue holds, on fewer threads than files.
  FlushPool pool(4, 16);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    const std::string path = tmp / std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    fds.push_back(fd);
    pool.submit(core::Fd(fd), path, i % 10 == 0 ? FlushPool::Kind::Directory : FlushPool::Kind::File, i);
  }
  auto r = pool.wait();
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
  EXPECT_FALSE(pool.failure().has_value());
  // A queue shorter than the number of files that wakes a worker by itself.
  FlushPool tiny(1, 2);
  for (int i = 0; i < 10; ++i) {
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tiny.submit(core::Fd(fd), tmp.path(), FlushPool::Kind::Directory);
  }
  EXPECT_TRUE(tiny.wait().ok());
  // A pool that was given nothing is done at once.
  FlushPool idle;
  EXPECT_TRUE(idle.wait().ok());
}

TEST(FlushPool, ReportsTheFirstFailure) {
  // A pipe cannot be flushed: fsync fails with EINVAL.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  FlushPool pool;
  pool.submit(core::Fd(p[0]), "/the/pipe", FlushPool::Kind::File);
  auto r = pool.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sync /the/pipe: invalid argument");
  EXPECT_EQ(core::errnoOf(r.error()), EINVAL);
  EXPECT_FALSE(isOpen(p[0]));
  ASSERT_TRUE(pool.failure().has_value());
  // After a failure, what is handed over is closed without flushing, and
  // the first failure stays the answer.
  pool.submit(core::Fd(p[1]), "/other", FlushPool::Kind::File);
  r = pool.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sync /the/pipe: invalid argument");
  EXPECT_FALSE(isOpen(p[1]));
}

}  // namespace
