#include "internal/core/io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/fd.hpp"
#include "internal/core/random.hpp"

namespace veskarine::core {
namespace {

std::atomic<int> interruptions{0};
void countInterruption(int) {
  ++interruptions;
}

// SIGUSR1 with a handler and without SA_RESTART, as long as it lives: a
// blocked read or write it interrupts fails with EINTR or returns short.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = countInterruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// The scheduler state of a thread of this process ('S': asleep, e.g. in a
// blocking read).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Sends SIGUSR1 to the thread once it is asleep, and waits for the
// handler, unless the thread is done first.
void interruptAsleep(pthread_t handle, pid_t tid, const std::atomic<bool>& done) {
  while (!done && threadState(tid) != 'S') std::this_thread::yield();
  if (done) return;
  const int before = interruptions;
  ::pthread_kill(handle, SIGUSR1);
  while (!done && interruptions == before) std::this_thread::yield();
}

TEST(IO, WriteAllDeliversEverythingThroughAPipeDespiteShortWritesAndSignals) {
  InterruptingSignal sig;
  Pipe p;
  // A one-page pipe: the writer blocks at once, and every signal that
  // reaches it cuts a write short (or fails it with EINTR).
  ASSERT_GT(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string data = randomBytes(256 * 1024);
  std::atomic<pid_t> writerTid{0};
  std::atomic<bool> done{false};
  int writeErr = -1;
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    writeErr = writeAll(p.write.get(), data);
    done = true;
    p.write.reset();
  });
  while (writerTid == 0) std::this_thread::yield();
  const pthread_t handle = writer.native_handle();
  interruptions = 0;
  std::string got;
  char buf[1000];
  for (;;) {
    // Interrupt the writer while it is blocked on the full pipe, then
    // make room for a little more.
    interruptAsleep(handle, writerTid, done);
    const ssize_t n = readSome(p.read.get(), buf, sizeof buf);
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(writeErr, 0);
  EXPECT_GT(interruptions, 100);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived intact";
}

TEST(IO, ReadsRetryEintrAndStopAtEndOfFile) {
  InterruptingSignal sig;
  Pipe p;
  std::atomic<pid_t> readerTid{0};
  const std::atomic<bool> never{false};
  char buf[16] = {};
  ssize_t full = -2;
  int fullErrno = -1;
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    full = readFull(p.read.get(), buf, sizeof buf);
    fullErrno = errno;
  });
  while (readerTid == 0) std::this_thread::yield();
  // Interrupted while nothing has arrived, and again after the first part:
  // the read goes on each time.
  for (const char* part : {"abc", "defg"}) {
    for (int i = 0; i < 3; ++i) interruptAsleep(reader.native_handle(), readerTid, never);
    ASSERT_EQ(writeAll(p.write.get(), part), 0);
  }
  p.write.reset();
  reader.join();
  EXPECT_EQ(full, 7);  // short: the end of file came first
  EXPECT_EQ(fullErrno, 0);
  EXPECT_EQ(std::string(buf, 7), "abcdefg");
  EXPECT_EQ(readSome(p.read.get(), buf, sizeof buf), 0);
  EXPECT_EQ(readFull(p.read.get(), buf, sizeof buf), 0);
}

TEST(IO, ErrorsComeBackAsErrno) {
  char buf[4];
  {
    Pipe p;
    p.read.reset();
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeAll(p.write.get(), "x"), EPIPE);
    ::signal(SIGPIPE, old);
  }
  {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
    EXPECT_EQ(writeAll(p.write.get(), std::string(8192, 'x')), EAGAIN);
    // What fitted stays written.
    EXPECT_EQ(readFull(p.read.get(), buf, sizeof buf), 4);
  }
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
  EXPECT_EQ(readSome(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(readFull(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  // Nothing to write is no write at all.
  EXPECT_EQ(writeAll(-1, ""), 0);
}

TEST(IO, FdCloseReportsTheCloseItself) {
  Pipe p;
  const int raw = p.read.get();
  EXPECT_EQ(p.read.close(), 0);
  EXPECT_EQ(p.read.get(), -1);
  EXPECT_EQ(p.read.close(), 0);  // nothing held: nothing to report
  Fd stale(raw);                 // already closed above
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.get(), -1);
}

}  // namespace
}  // namespace veskarine::core
