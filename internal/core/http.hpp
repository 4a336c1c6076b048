// The HTTP request and response view that handlers and middlewares work on.
//
// The server (package api) implements these over its connections; tests
// and packages below api use MemoryRequest and MemoryResponse. A handler is
// a plain blocking function: it runs on a worker thread, reads as much of
// the body as it decides (Request::read pulls bytes from the connection on
// demand, so the declared length is known before any body byte is read),
// sets headers and a status, and writes its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.hpp"

namespace veskarine::core::http {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  // The first value of name, "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive

class Request {
 public:
  virtual ~Request() = default;

  const std::string& method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The path of the target, percent-decoded ("/a b").
  const std::string& path() const { return path_; }
  // The path exactly as sent, still escaped ("/a%20b").
  const std::string& rawPath() const { return rawPath_; }
  // What follows "?" in the target, undecoded ("x=1"); "" when none.
  const std::string& rawQuery() const { return rawQuery_; }
  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  // The declared body length, when the request declared one (chunked
  // bodies and requests without a body have none).
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  // Whether a body may follow the header (a length above 0, or chunked).
  bool hasBody() const { return hasBody_; }
  // "ip:port" of the peer.
  const std::string& remoteAddr() const { return remoteAddr_; }

  // A wildcard of the matched route ("{id}" -> pathValue("id")); "" when
  // the route has no such wildcard.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads up to n body bytes into buf; 0 means the body has ended. Blocks
  // until bytes arrive. An error leaves the body unusable.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Reads the body until it ends or `limit` bytes were read, whichever
  // comes first. A read error ends the reading and is returned.
  Result<std::string> readUpTo(std::size_t limit);
  // Replaces the body by an in-memory reader over exactly these bytes
  // (what an authentication wrapper verified).
  void replaceBody(std::string bytes);

 protected:
  // The transport's body reader, used until replaceBody is called.
  virtual Result<std::size_t> readBody(char* buf, std::size_t n) = 0;

  void setTarget(std::string target);  // fills target, path, rawPath, rawQuery
  std::string method_;
  std::string target_, path_, rawPath_, rawQuery_;
  Headers headers_;
  std::optional<std::uint64_t> contentLength_;
  bool hasBody_ = false;
  std::string remoteAddr_;

 private:
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::optional<std::string> replaced_;
  std::size_t replacedPos_ = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response header fields; changes after the status was sent have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending status 200 first if no status was sent.
  virtual Result<void> write(std::string_view data) = 0;
  // The status sent, 0 while none.
  virtual int status() const = 0;
  // Work that belongs to this request but need not delay its answer (an
  // audit record of a public gateway request): the server runs it once the
  // answer is sent, alongside the connection's next request, and shutdown
  // waits for it. A writer without a server behind it runs it at once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, since overrides keep it
  virtual void afterResponse(std::function<void()> work) { work(); }
  // For an answer that comes over time (a log being followed): sends the
  // status (200 if none yet), the header and what was written so far, the
  // body in chunked transfer encoding, and from then on each write as it is
  // made (one chunk, sent before write returns, within the server's write
  // deadline); the connection closes after the answer. An error once the
  // client is gone or stopped reading. A writer without a connection
  // behind it keeps everything and answers ok; so does one answering HEAD.
  virtual Result<void> flush() { return ok(); }
  // Whether the answer is no longer wanted: the client closed its side of
  // the connection, or the server is shutting down. Never for a writer
  // without a connection behind it.
  virtual bool abandoned() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Percent-decodes a path ("%2F" becomes "/"); fails on a bad escape.
Result<std::string> unescapePath(std::string_view raw);

// Plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, message and one line feed.
void writeText(ResponseWriter& w, int status, std::string_view message);

// An in-memory request: for tests and for code that builds requests itself.
class MemoryRequest : public Request {
 public:
  MemoryRequest(std::string method, std::string target, std::string body = {});
  Headers& mutableHeaders() { return headers_; }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }

 protected:
  Result<std::size_t> readBody(char* buf, std::size_t n) override;

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// An in-memory response that records everything written.
class MemoryResponse : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  int status() const override { return status_; }
  const std::string& body() const { return body_; }
  // Headers as they were when the status was sent.
  const Headers& sentHeaders() const { return sent_; }

 private:
  Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace veskarine::core::http
