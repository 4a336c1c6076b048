// The control channel: JSON Lines envelopes over a minion's control socket.
//
// After the readiness line, both directions carry one JSON object per line.
// The agent asks the minion to run named operations (one at a time per
// channel) and to answer gateway HTTP requests (any number at once); the
// minion asks the agent for broker operations. Replies are matched to
// requests by id through one-slot queues, so the reader never waits for a
// caller; when the socket fails, every pending caller learns it at once,
// and every later call fails at once the same way ("control channel
// closed") since nothing could answer it any more.
//
// A minion is not trusted to be reasonable, so what it can make the agent
// hold is bounded (ChannelLimits): its broker requests are served by a few
// workers of the channel behind a short queue, and a request that finds
// the queue full is answered with an error at once; messages to the minion
// wait in a write queue of bounded size, and each must be written by its
// deadline. A minion that lets a write run past its deadline has stopped
// reading: the channel closes (failing what is pending) and reports itself
// stalled, and the dispatcher treats the minion as failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/json.hpp"
#include "internal/minion/lineconn.hpp"

namespace veskarine::minion {

// Header or query values by name, names in ascending byte order.
using MultiMap = std::map<std::string, std::vector<std::string>>;

struct GatewayRequest {
  std::string Method;         // "method"
  std::string Path;           // "path"
  MultiMap Query;             // "query", omitted when empty
  MultiMap Headers;           // "headers", omitted when empty
  std::string BodyBase64;     // "body_base64", omitted when empty
  std::string RemoteAddress;  // "remote_address", omitted when empty
  core::json::Value toJSON() const;
};

struct GatewayResponse {
  int Status = 0;          // "status"
  MultiMap Headers;        // "headers", omitted when empty
  std::string BodyBase64;  // "body_base64", omitted when empty
};

// Answers one broker request: operation, raw JSON payload (may be empty),
// the process's runtime directory, the manifest's permissions. Gives the
// raw JSON response or an error.
using BrokerHandler = std::function<core::Result<std::string>(const std::string& operation, const std::string& payload,
                                                              const std::string& runtimeDir,
                                                              const std::vector<std::string>& permissions)>;

// Broker requests of one channel served at once, each on a worker thread
// of the channel (started when a request is queued, ended when the queue
// is empty).
inline constexpr int kBrokerWorkers = 4;
// Broker requests waiting for a worker, and the bytes of their ids,
// operation names and payloads together.
inline constexpr std::size_t kBrokerQueueLength = 64;
inline constexpr std::size_t kBrokerQueueBytes = 1 << 20;
// Bytes of the messages waiting to be written to one minion or being
// written: room for the gateway's 16 requests with their largest bodies.
inline constexpr std::size_t kWriteQueueBytes = 32 << 20;
// How long one message to a minion may take, from the moment it is handed
// to the channel until its last byte is on the socket.
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

struct ChannelLimits {
  int brokerWorkers = kBrokerWorkers;
  std::size_t brokerQueueLength = kBrokerQueueLength;
  std::size_t brokerQueueBytes = kBrokerQueueBytes;
  std::size_t writeQueueBytes = kWriteQueueBytes;
  std::chrono::milliseconds writeTimeout = kControlWriteTimeout;
};

// The answer to a broker request that finds the queue full.
inline const core::Sentinel ErrBrokerQueueFull{"broker request queue is full"};
// The answer to a broker request larger than the whole queue.
inline const core::Sentinel ErrBrokerRequestTooLarge{"broker request too large"};
// A message that does not fit the write queue (it is not sent).
inline const core::Sentinel ErrWriteQueueFull{"control channel write queue is full"};
// Why a minion whose channel stalled is treated as failed.
inline const core::Sentinel ErrStoppedReading{"stopped reading its control channel"};

class ControlChannel {
 public:
  // broker may be empty: every broker request is then answered with
  // "no broker available on this node".
  // Broker requests run on the channel's workers; a handler's error
  // reaches the minion as its message, and a response that is not JSON as
  // "invalid broker response payload: %w".
  ControlChannel(std::shared_ptr<LineConn> conn, std::string runtimeDir, std::vector<std::string> permissions,
                 BrokerHandler broker, ChannelLimits limits = {});
  // Drops the broker requests still queued and waits for those running
  // (so their handler, and what it refers to, is never used after the
  // channel is gone). Do not drop the channel while holding a lock a
  // broker handler takes.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // The reading loop; returns when the connection fails (after failing
  // every pending call with "control channel closed"). Call it once.
  void Serve();

  // One operation at a time per channel; payload is raw JSON or empty and
  // travels re-encoded compactly; the result is raw JSON (compact) or
  // empty when the minion sent none. Errors: the minion's error text
  // exactly, "operation %q timed out", "control channel closed", the
  // payload's JSON error, a write error.
  core::Result<std::string> Call(const std::string& operation, const std::string& payload,
                                 std::chrono::milliseconds timeout);

  // One gateway request. Errors: the minion's error text, "gateway request
  // timed out", "control channel closed", "marshal gateway request: %w",
  // "invalid gateway response payload: %w", a write error.
  core::Result<GatewayResponse> CallHTTP(std::chrono::milliseconds timeout, const GatewayRequest& request);

  // Whether a write to the minion ran past its deadline, so that the
  // channel closed itself: the minion has stopped reading.
  bool Stalled() const;
  // Calls f (once, on the writer's thread, after the channel closed) when
  // the channel stalls; at once when it already has. f must not block.
  void OnStall(std::function<void()> f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// 16 random bytes as 32 lower-case hex digits.
core::Result<std::string> randomID();

}  // namespace veskarine::minion
