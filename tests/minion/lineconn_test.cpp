#include "internal/minion/lineconn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/fd.hpp"

namespace veskarine::minion {
namespace {

using namespace std::chrono_literals;

// A connected pair: the LineConn on one end, a raw descriptor on the other.
struct Pair {
  std::unique_ptr<LineConn> conn;
  core::Fd peer;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    conn = std::make_unique<LineConn>(sv[0]);
    peer.reset(sv[1]);
  }
  void send(const std::string& s) const {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::write(peer.get(), s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  void closePeer() { peer.reset(); }
};

TEST(LineConn, SplitsAStreamIntoLinesOfAnyLength) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"short lines and an empty one", {"a\n", "bb\n", "\n", "{\"type\":\"x\"}\n"}},
      {"one byte short of the buffer", {std::string(4095, 'x') + "\n", "next\n"}},
      {"exactly the buffer", {std::string(4095, 'y') + "\n", std::string(4095, 'z') + "\n"}},
      {"one byte past the buffer", {std::string(4096, 'x') + "\n", "after\n"}},
      {"a mebibyte", {std::string(1 << 20, 'm') + "\n", "tail\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string all;
    for (const auto& l : c.lines) all += l;
    // A writer thread, since a mebibyte does not fit in the socket buffer.
    std::thread writer([&] {
      p.send(all);
      p.closePeer();
    });
    for (const auto& want : c.lines) {
      auto got = p.conn->readLine();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto end = p.conn->readLine();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(core::is(end.error(), ErrEOF));
    EXPECT_EQ(end.error().message(), "EOF");
    writer.join();
  }
}

TEST(LineConn, EndOfStreamInsideALineFails) {
  Pair p;
  p.send("whole\npart");
  p.closePeer();
  EXPECT_EQ(*p.conn->readLine(), "whole\n");
  auto partial = p.conn->readLine();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(), "EOF");
}

TEST(LineConn, ReadDeadline) {
  Pair p;
  // Already passed: fails at once without data.
  p.conn->setReadDeadline(std::chrono::steady_clock::now());
  auto past = p.conn->readLine();
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(core::is(past.error(), ErrTimeout));
  EXPECT_EQ(past.error().message(), "i/o timeout");

  // In the near future, with a partial line only: runs out.
  p.send("no line feed yet");
  p.conn->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto soon = p.conn->readLine();
  ASSERT_FALSE(soon.ok());
  EXPECT_TRUE(core::is(soon.error(), ErrTimeout));

  // A line that is already buffered is returned even past the deadline.
  p.conn->setReadDeadline(std::nullopt);
  p.send("\nfirst\nsecond\n");
  EXPECT_EQ(*p.conn->readLine(), "\n");  // the rest of the timed-out line
  p.conn->setReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(*p.conn->readLine(), "first\n");
  EXPECT_EQ(*p.conn->readLine(), "second\n");
  EXPECT_FALSE(p.conn->readLine().ok());

  // Cleared: reads wait for data again.
  p.conn->setReadDeadline(std::nullopt);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    p.send("late\n");
  });
  auto late = p.conn->readLine();
  writer.join();
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(*late, "late\n");
}

TEST(LineConn, CloseWakesABlockedReaderAndReleasesTheDescriptorAfterIt) {
  Pair p;
  const int fd = p.conn->fd();
  core::Result<std::string> got = std::string();
  std::thread reader([&] { got = p.conn->readLine(); });
  std::this_thread::sleep_for(20ms);  // lets the reader block; the outcome is the same either way
  p.conn->Close();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::is(got.error(), ErrConnClosed));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // Everything after Close fails the same way; Close again is harmless.
  EXPECT_TRUE(core::is(p.conn->readLine().error(), ErrConnClosed));
  EXPECT_TRUE(core::is(p.conn->writeAll("x\n").error(), ErrConnClosed));
  p.conn->Close();
}

TEST(LineConn, CloseWakesABlockedWriter) {
  Pair p;
  // More than the socket buffers hold, and nobody reads the peer.
  const std::string big(8 << 20, 'w');
  core::Result<void> wrote;
  std::thread writer([&] { wrote = p.conn->writeAll(big); });
  std::this_thread::sleep_for(20ms);
  p.conn->Close();
  writer.join();
  ASSERT_FALSE(wrote.ok());
  EXPECT_TRUE(core::is(wrote.error(), ErrConnClosed));
}

// A write that cannot finish by its deadline fails with the timeout; one
// whose peer keeps reading finishes, however much it is; a read deadline
// does not limit writes.
TEST(LineConn, WriteDeadline) {
  const std::string big(8 << 20, 'w');  // far more than the socket buffers hold
  struct Case {
    const char* name;
    bool peerReads;
    std::chrono::milliseconds deadline;
    bool wantOK;
  } const cases[] = {
      {"peer not reading", false, 100ms, false},
      {"peer reading", true, std::chrono::milliseconds(std::chrono::minutes(5)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.conn->setReadDeadline(std::chrono::steady_clock::now() - 1s);
    std::size_t drained = 0;
    std::thread reader;
    if (c.peerReads) {
      reader = std::thread([&] {
        char buf[65536];
        while (drained < big.size()) {
          const ssize_t n = ::read(p.peer.get(), buf, sizeof buf);
          if (n <= 0) break;
          drained += static_cast<std::size_t>(n);
        }
      });
    }
    auto wrote = p.conn->writeAll(big, std::chrono::steady_clock::now() + c.deadline);
    if (reader.joinable()) reader.join();
    EXPECT_EQ(wrote.ok(), c.wantOK);
    if (c.wantOK) {
      EXPECT_EQ(drained, big.size());
    } else {
      EXPECT_TRUE(core::is(wrote.error(), ErrTimeout));
      EXPECT_EQ(wrote.error().message(), "i/o timeout");
    }
  }
}

TEST(LineConn, WritingToAPeerThatLeftFailsWithoutSignal) {
  Pair p;
  ASSERT_TRUE(p.conn->writeAll("hello\n").ok());
  char buf[16];
  ASSERT_EQ(::read(p.peer.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  p.closePeer();
  auto wrote = p.conn->writeAll("again\n");
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().message(), "write: broken pipe");
}

}  // namespace
}  // namespace veskarine::minion
