// The minion side of the control channel.
//
// A minion is started by the agent with its end of the control socket on
// descriptor 3. It sets itself up, registers what it offers and calls
// Run(), which writes the one readiness line and then serves the agent:
//
//   int main() {
//     veskarine::sdk::Minion m;
//     m.Handle("echo", [](const std::string& payload) { return veskarine::sdk::Reply::Ok(payload); });
//     m.HandleHTTP([](const veskarine::sdk::HTTPRequest& r) {
//       return veskarine::sdk::HTTPResponse::Text(200, "hello from " + r.path);
//     });
//     return m.Run();
//   }
//
// Messages are JSON objects, one per line, in both directions. The agent
// sends one operation at a time; its gateway sends up to 16 HTTP requests
// at once, and they are handled at the same time on worker threads. A
// handler may call Broker() to ask the agent for a host resource; broker
// calls from any number of threads run at the same time.
//
// Payloads are raw JSON text (an object, array, string, number, ...) or
// empty for none; parse them with any JSON library.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veskarine::sdk {

// The outcome of an operation or a broker call: a raw JSON payload, or a
// failure text (which the other side receives exactly).
struct Reply {
  std::string payload;  // raw JSON, or empty for none
  std::string error;    // non-empty: the request failed

  bool ok() const { return error.empty(); }
  static Reply Ok(std::string payload = "") { return {std::move(payload), ""}; }
  static Reply Fail(std::string error) { return {"", std::move(error)}; }
};

// Header or query values by name.
using Values = std::map<std::string, std::vector<std::string>>;

struct HTTPRequest {
  std::string method;
  std::string path;           // below the deployment's gateway prefix, beginning with "/"
  Values query;               // decoded query parameters
  Values headers;             // forwarded headers, names in lower case
  std::string body;           // the raw body bytes
  std::string remoteAddress;  // host:port of the client, may be empty

  // The first value, or "" when absent.
  std::string Header(const std::string& lowerCaseName) const;
  std::string Query(const std::string& name) const;
};

struct HTTPResponse {
  int status = 200;
  Values headers;     // lower-case keys; the gateway passes a few (README, "Headers through the gateway")
  std::string body;   // raw bytes
  std::string error;  // non-empty: the request failed (the gateway answers it itself)

  static HTTPResponse Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static HTTPResponse JSON(int status, std::string json);
};

// Given the request payload (raw JSON or empty).
using OperationHandler = std::function<Reply(const std::string& payload)>;
using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

class Minion {
 public:
  // fd: the control socket, 3 for a minion started by the agent.
  explicit Minion(int fd = 3);
  ~Minion();
  Minion(const Minion&) = delete;
  Minion& operator=(const Minion&) = delete;

  // Register before Run(). An operation without a handler fails with
  // "unknown operation %q"; without an HTTP handler every request fails.
  void Handle(const std::string& operation, OperationHandler handler);
  void HandleHTTP(HTTPHandler handler);

  // Asks the agent for the broker operation and waits for its answer:
  // the response payload, or the agent's error text. Thread-safe; usable
  // once Run() has started (from handlers and from threads of the
  // minion's own). Fails with "control channel closed" when the agent goes
  // away, and with "control channel not running" outside Run().
  Reply Broker(const std::string& operation, const std::string& payload = "");

  // Writes the readiness line, then serves until the agent closes the
  // channel; waits for handlers still running and returns 0. Returns 1
  // (with a line on standard error) when the control socket is unusable.
  int Run();

  // The environment the agent gives a minion.
  static std::string DeploymentID();  // VESKARINE_DEPLOYMENT_ID
  static std::string DataDir();       // VESKARINE_DATA_DIR, "" without a persistent volume

  // The deployment's configuration as the controller gave it at install
  // or upgrade: the agent writes it to config.json in the working
  // directory before the entry point starts, and this reads that file
  // afresh on every call. Compact JSON text (usually an object), "null"
  // when the deployment has none; "" when the file is missing, unreadable
  // or not JSON (a minion that changed its working directory, or one not
  // started by the agent).
  static std::string Configuration();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard Base64 with padding; decoding refuses anything else.
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& out);

}  // namespace veskarine::sdk
