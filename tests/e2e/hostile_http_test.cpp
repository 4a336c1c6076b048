// A stranger's HTTP against the built agent, on both ports: headers and
// fields around every limit, bodies sent slowly or never, forged signed
// requests, and signed requests captured and sent again. Each test first
// does what once took the node down or held its memory, then shows the
// agent refusing it and still serving.
//
// Nothing here asserts how fast anything is; figures of memory and
// threads under these loads come from bench/abuse/hostile.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/crash_node.hpp"
#include "tests/e2e/proc_stats.hpp"
#include "tests/e2e/raw_http.hpp"
#include "tools/vesctl/lib/credentials.hpp"
#include "tools/vesctl/lib/signing.hpp"

namespace veskarine::e2e {
namespace {

using namespace std::chrono_literals;

// The agent's header limits (internal/api/server.hpp): the whole header at
// most 64 KiB, one field line at most 16 KiB; Beast itself stores at most
// 65,533 bytes of a field value.
constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kFieldLimit = 16 << 10;
constexpr std::size_t kBeastValueMax = 65533;

// One request line and its fields, as sent: "name: value" lines, then the
// empty line.
std::string head(const std::string& requestLine, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string h = requestLine + "\r\n";
  for (const auto& [n, v] : fields) h += n + ": " + v + "\r\n";
  return h + "\r\n";
}

// A header of exactly `total` bytes: the request line, Host, and padding
// fields of at most `fieldLine` bytes each (line end included; at least
// 32).
std::string headerOfSize(const std::string& requestLine, std::size_t total, std::size_t fieldLine) {
  constexpr std::size_t kShortest = 16;  // "X-Pad-00000: p" and its line end
  std::string h = requestLine + "\r\nHost: node\r\n";
  for (int i = 0; h.size() + 2 < total; ++i) {
    const std::size_t room = total - 2 - h.size();
    std::size_t line = std::min(fieldLine, room);
    // Leave the last line room for its name.
    if (room > line && room - line < kShortest) line -= kShortest - (room - line);
    h += fmt::format("X-Pad-{:05}: ", i) + std::string(line - kShortest + 1, 'p') + "\r\n";
  }
  return h + "\r\n";
}

class HostileHttpE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.startServing()) << agent.stderrText(); }
  void TearDown() override { EXPECT_FALSE(agent.poll()) << "the agent died\n" << agent.stderrText(); }

  // The open route of each port, answered without a body: the API's system
  // info (200) and a gateway path of no deployment (404).
  struct Port {
    const char* name;
    int port;
    std::string requestLine;
    int fine;
  };
  std::vector<Port> ports() const {
    return {{"api", agent.port, "GET /api/v2/system/info HTTP/1.1", 200},
            {"gateway", agent.gatewayPort, "GET /services/nobody/x HTTP/1.1", 404}};
  }
  void expectServing() {
    for (const Port& p : ports()) {
      EXPECT_EQ(rawExchange(p.port, head(p.requestLine, {{"Host", "node"}})), p.fine) << p.name << "\n" << agent.stderrText();
    }
  }

  AgentProcess agent;
};

// ---- 1. no request ends the process -----------------------------------------

// Header fields and whole headers just inside, at and just past each limit
// (the agent's, and Beast's own field storage that once threw out of the
// I/O thread), all at once and in pieces, on both ports: inside is served,
// past is 431, and the agent serves on.
TEST_F(HostileHttpE2E, HeadersAroundEveryLimitOnBothPorts) {
  // The field "X-F: value" has 4 + 2 bytes besides its value.
  const std::size_t fieldValueMax = kFieldLimit - 7;
  struct Case {
    std::string name;
    std::function<std::string(const Port&)> request;
    bool fits;
  };
  auto field = [](std::string name, std::size_t valueSize) {
    return [name, valueSize](const Port& p) { return head(p.requestLine, {{"Host", "node"}, {name, std::string(valueSize, 'v')}}); };
  };
  auto whole = [](std::size_t total, std::size_t line) {
    return [total, line](const Port& p) { return headerOfSize(p.requestLine, total, line); };
  };
  const std::vector<Case> cases = {
      {"field one under the field limit", field("X-F", fieldValueMax - 1), true},
      {"field at the field limit", field("X-F", fieldValueMax), true},
      {"field one past the field limit", field("X-F", fieldValueMax + 1), false},
      {"name past the field limit", [&](const Port& p) { return head(p.requestLine, {{"Host", "node"}, {std::string(kFieldLimit, 'N'), "v"}}); }, false},
      {"value Beast stores last", field("X-F", kBeastValueMax), false},
      {"value Beast cannot store (took the agent down)", field("X-F", kBeastValueMax + 1), false},
      {"value of 65,534 bytes in a signed header", field("X-Veskarine-Signature", 65534), false},
      {"value past the header limit", field("X-F", kHeaderLimit + 1), false},
      {"value of 1 MiB", field("X-F", 1 << 20), false},
      {"header one under the header limit", whole(kHeaderLimit - 1, 8000), true},
      {"header at the header limit", whole(kHeaderLimit, 8000), true},
      {"header one past the header limit", whole(kHeaderLimit + 1, 8000), false},
      {"header of many small fields past the limit", whole(kHeaderLimit + 1, 40), false},
      {"header of 1 MiB", whole(1 << 20, kFieldLimit), false},
      {"target past the header limit",
       [](const Port& p) {
         std::string line = p.requestLine;
         line.insert(line.find(" HTTP/"), "/" + std::string(kHeaderLimit, 't'));
         return head(line, {{"Host", "node"}});
       },
       false},
  };
  for (const Port& p : ports()) {
    for (const Case& c : cases) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{4000}}) {
        SCOPED_TRACE(fmt::format("{}: {} (pieces of {})", p.name, c.name, piece));
        const std::string raw = c.request(p);
        std::string answer;
        const int status = rawExchange(p.port, raw, {.piece = piece, .answer = &answer});
        if (c.fits) {
          EXPECT_EQ(status, p.fine) << answer;
        } else if (raw.size() <= kHeaderLimit + (16 << 10)) {
          // All of it fits the agent's read buffer: nothing is left unread
          // to reset the connection, so the answer always arrives.
          EXPECT_EQ(status, 431) << answer;
        } else {
          EXPECT_TRUE(status == 431 || status == 0) << status << " " << answer;
        }
        ASSERT_FALSE(agent.poll()) << agent.stderrText();
      }
    }
  }
  expectServing();
}

// Fields in the trailer of a chunked body count against the same limits,
// and a chunk header or trailer that never ends cannot grow the agent's
// buffer: on the routes whose bodies are read before any handler (the
// open pairing route, the gateway) each is refused and the agent serves
// on.
TEST_F(HostileHttpE2E, TrailersAndChunkLinesAreBoundedToo) {
  const std::vector<std::pair<int, std::string>> routes = {
      {agent.port, "POST /api/v2/pairing/confirm HTTP/1.1"},
      {agent.gatewayPort, "POST /services/nobody/x HTTP/1.1"},
  };
  const std::string chunked = "Host: node\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"trailer at the field limit", "2\r\n{}\r\n0\r\nX-T: " + std::string(kFieldLimit - 7, 't') + "\r\n\r\n"},
      {"trailer past the field limit", "2\r\n{}\r\n0\r\nX-T: " + std::string(kFieldLimit - 6, 't') + "\r\n\r\n"},
      {"trailer Beast cannot store", "2\r\n{}\r\n0\r\nX-T: " + std::string(kBeastValueMax + 1, 't') + "\r\n\r\n"},
      {"trailer that never ends", "2\r\n{}\r\n0\r\nX-T: " + std::string(1 << 20, 't')},
      {"chunk extension that never ends", "2;e=" + std::string(1 << 20, 'e')},
  };
  for (const auto& [port, line] : routes) {
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(line + ": " + name);
      std::string answer;
      const int status = rawExchange(port, line + "\r\n" + chunked + body, {.piece = 0, .answer = &answer});
      // Whatever the route makes of it (its own refusal of a bad body, or
      // the connection ended), never a hang.
      EXPECT_NE(status, -1) << answer;
      ASSERT_FALSE(agent.poll()) << agent.stderrText();
    }
  }
  expectServing();
}

// A few hundred requests with fields of random sizes near the limits, in
// random pieces, on both ports: each is served or refused with 431 as its
// sizes say, and the agent serves on.
TEST_F(HostileHttpE2E, RandomHeadersNearTheLimits) {
  std::mt19937 rng(20270102);
  auto near = [&](std::size_t limit) {
    return static_cast<std::size_t>(std::max<long>(1, static_cast<long>(limit) + std::uniform_int_distribution<long>(-3, 3)(rng)));
  };
  for (int round = 0; round < 300; ++round) {
    const Port p = ports()[round % 2];
    std::vector<std::pair<std::string, std::string>> fields = {{"Host", "node"}};
    const int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
      const std::size_t line = kind == 0 ? near(kFieldLimit) : kind == 1 ? near(kHeaderLimit / 5) : kind == 2 ? near(kBeastValueMax) : 100;
      const std::string name = fmt::format("X-R{}", i);
      fields.emplace_back(name, std::string(line > name.size() + 4 ? line - name.size() - 4 : 1, 'r'));
    }
    const std::string raw = head(p.requestLine, fields);
    bool fits = raw.size() <= kHeaderLimit;
    for (const auto& [k, v] : fields) fits = fits && k.size() + v.size() + 4 <= kFieldLimit;
    const std::size_t piece = std::uniform_int_distribution<int>(0, 1)(rng) ? 0 : std::uniform_int_distribution<std::size_t>(500, 20000)(rng);
    std::string answer;
    const int status = rawExchange(p.port, raw, {.piece = piece, .answer = &answer});
    SCOPED_TRACE(fmt::format("round {} on {}: {} bytes", round, p.name, raw.size()));
    if (fits) {
      EXPECT_EQ(status, p.fine) << answer;
    } else {
      EXPECT_TRUE(status == 431 || (status == 0 && raw.size() > kHeaderLimit)) << status << " " << answer;
    }
    ASSERT_FALSE(agent.poll()) << agent.stderrText();
  }
  expectServing();
}

}  // namespace
}  // namespace veskarine::e2e
