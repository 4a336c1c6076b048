// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: one thread per
// connection, one request per connection, answers scripted per path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fd.hpp"

namespace veskarine::extract::testing {

// Listens on a loopback port picked by the system and passes each request's path to the handler,
// which writes the answer itself, usually through respond() or send(). The acceptor thread starts
// one thread per connection; mu_ guards the stop flag and the list of those threads. Destruction
// raises the flag, wakes stalled handlers, ends the accept loop and then joins everything, so
// handlers may use the server until they return.
class TestServer {
 public:
  // The connection's descriptor, to write the answer on, and the request
  // path. The connection is closed when the handler returns.
  using Handler = std::function<void(TestServer& server, int fd, const std::string& path)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // a failure shows as port 0
    ::listen(listen_.get(), 64);
    // The port was left at 0 for the system to choose, so the real one has to be read back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    ::shutdown(listen_.get(), SHUT_RDWR);
    // The acceptor must be gone before the list is walked: it is the thread that appends to
    // connections_, and no lock is held here.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    listen_.reset();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

  // Holds the connection open without answering until the server stops.
  void stall() {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] { return stopping_; });
  }

  static void send(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a client that has hung up into an error instead of a SIGPIPE
      // that would kill the test process.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  static void respond(int fd, const std::string& status, const std::string& body,
                      const std::string& extraHeaders = "") {
    send(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                 extraHeaders + "\r\n" + body);
  }

 private:
  void acceptLoop() {
    for (;;) {
      core::Fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) return;  // shut down
      std::lock_guard lock(mu_);
      // A connection accepted while the server is stopping is closed unanswered.
      if (stopping_) return;
      connections_.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
    }
  }
  void serve(core::Fd conn) {
    const int fd = conn.get();
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers. A client that leaves before that is
    // neither counted nor handed to the handler.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from
    // position 4.
    const std::size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    handler_(*this, fd, request.substr(sp1 + 1, sp2 - sp1 - 1));
    ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  core::Fd listen_;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::atomic<int> requests_{0};
};

}  // namespace veskarine::extract::testing
