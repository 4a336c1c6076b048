// The public service gateway: "/services/<deployment>/<path>" on the
// gateway port becomes an "http_request" on that deployment's control
// channel, and the minion's answer becomes the HTTP response.
//
// The gateway is open to the network, so it trusts nothing it is sent and
// little of what the minion answers. Everything the agent can refuse by
// itself (an ambiguous path, a method outside the set, no store, no such
// published and running service, an oversized body) is refused before the
// minion is involved, answered with the JSON error envelope and not
// audited. Headers pass by name, from two short lists of end-to-end
// headers a web application needs (sessions, caching, conditional and
// range requests, redirects, downloads): hop-by-hop headers, whatever a
// Connection header names and any value with a control character never
// pass, and the X-Forwarded-* headers a minion sees are the gateway's
// own, written from the connection. What the minion answers is confined
// to its prefix "/services/<deployment>": a path-absolute redirect is
// made relative to it, and a cookie gets a Path below it and no Domain,
// so one deployment cannot set or overwrite another's cookies. A status
// no HTTP client could read becomes 502, an interim status (1xx) or more
// header fields than the bounds allow is refused as an invalid answer,
// and a minion's own failure text stays in the audit log.
// Every request that reached a minion is audited exactly once.
//
// The handler keeps no state between requests: the deployment record and
// its manifest are read for each one, so an uninstall or a permission
// change takes effect at once. How many requests may wait on one minion,
// and for how long, is bounded by the dispatcher (16 in flight) and the
// 15-second timeout.
#include "internal/api/gateway.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/api/app.hpp"
#include "internal/api/deployment_control.hpp"
#include "internal/api/deployment_records.hpp"
#include "internal/api/httputil.hpp"
#include "internal/api/router.hpp"
#include "internal/audit/log.hpp"
#include "internal/core/log.hpp"
#include "internal/core/text.hpp"
#include "internal/minion/dispatcher.hpp"
#include "internal/minion/install.hpp"

namespace veskarine::api {

namespace http = core::http;

namespace {

constexpr std::array<std::string_view, 7> kGatewayMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                             "PATCH", "DELETE", "OPTIONS"};
constexpr std::string_view kPublishPermission = "network.http-service.publish";
constexpr std::string_view kInvalidAnswer = "the service did not return a valid response";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query key or value ("+" is a space); false on a
// bad escape.
bool unescapeQueryPart(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

// Whether the request's decoded, clean path is one of the gateway's two
// route patterns, whatever the method: the router holds the routes only
// under the gateway's own methods, so that any other method still reaches
// the handler's 405 instead of the router's.
bool gatewayPath(const http::Request& r) {
  const std::string& p = r.path();
  if (cleanPath(p) != p) return false;
  const auto parts = core::split(std::string_view(p).substr(1), "/");
  return parts.size() >= 2 && parts[0] == "services" && !parts[1].empty();
}

// A non-empty header value without control characters (tab aside): a
// line break in a minion's content type would let it write headers of its
// own into the response.
bool usableFieldValue(std::string_view v) {
  if (v.empty()) return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The lower-case field names a Connection header lists: hop-by-hop for
// this one connection, so never passed on.
std::set<std::string> connectionNamed(const std::vector<std::string_view>& values) {
  std::set<std::string> out;
  for (std::string_view v : values) {
    for (std::string_view token : core::split(v, ",")) {
      if (auto t = core::trimSpace(token); !t.empty()) out.insert(core::toLower(t));
    }
  }
  return out;
}

// The host of "ip:port" or "[ip6]:port", without brackets.
std::string clientHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    return close == std::string_view::npos ? std::string() : std::string(remoteAddr.substr(1, close - 1));
  }
  return std::string(remoteAddr.substr(0, remoteAddr.rfind(':')));
}

// A Host value that is a name or address with an optional port and
// nothing else, so that a minion building URLs from it gets no surprise.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
  });
}

// Whether a path is the prefix itself or lies below it ("/services/d",
// "/services/d/x", "/services/d?q"), and not merely shares its letters
// ("/services/dx").
bool belowPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view rest = path.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool declares(const minion::Manifest& m, std::string_view permission) {
  return std::find(m.Permissions.begin(), m.Permissions.end(), permission) != m.Permissions.end();
}

}  // namespace

bool gatewayMethod(std::string_view method) {
  return std::find(kGatewayMethods.begin(), kGatewayMethods.end(), method) != kGatewayMethods.end();
}

http::Handler rejectAmbiguousGatewayPaths(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    for (std::string_view piece : core::split(r.path(), "/")) {
      if (piece == "." || piece == "..") {
        writeGatewayError(w, 400, "bad_request", "invalid request path");
        return;
      }
    }
    next(w, r);
  };
}

minion::MultiMap forwardedGatewayHeaders(const http::Headers& headers, const GatewayOrigin& origin) {
  const std::set<std::string> named = connectionNamed(headers.values("Connection"));
  minion::MultiMap out;
  for (std::string_view key : kGatewayRequestHeaders) {
    if (named.contains(std::string(key))) continue;
    std::vector<std::string> values;
    for (std::string_view v : headers.values(key)) {
      if (usableFieldValue(v)) values.emplace_back(v);
    }
    if (!values.empty()) out[std::string(key)] = std::move(values);
  }
  // Set from the connection, whatever the client sent under these names:
  // a client's X-Forwarded-For would let anyone pose as any address.
  if (auto client = clientHost(origin.remoteAddr); !client.empty()) out["x-forwarded-for"] = {std::move(client)};
  out["x-forwarded-proto"] = {"http"};
  if (const auto hosts = headers.values("Host"); hosts.size() == 1 && plainHost(hosts.front())) {
    out["x-forwarded-host"] = {std::string(hosts.front())};
  }
  out["x-forwarded-prefix"] = {std::string(origin.prefix)};
  return out;
}

std::string gatewayLocation(std::string_view location, std::string_view prefix) {
  // Only a path-absolute reference means "this host" and so the gateway's
  // root rather than the minion's: "//host/x" and "scheme:..." name
  // another place, a relative one is resolved below the prefix already.
  if (!location.starts_with('/') || location.starts_with("//")) return std::string(location);
  if (belowPrefix(location, prefix)) return std::string(location);
  return std::string(prefix) + std::string(location);
}

std::string gatewayCookie(std::string_view setCookie, std::string_view prefix) {
  const auto parts = core::split(setCookie, ";");
  std::string out(core::trimSpace(parts.front()));
  std::string_view path;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view attr = core::trimSpace(parts[i]);
    if (attr.empty()) continue;
    const std::string_view name = core::trimSpace(attr.substr(0, attr.find('=')));
    const std::string_view value = attr.find('=') == std::string_view::npos
                                       ? std::string_view()
                                       : core::trimSpace(attr.substr(attr.find('=') + 1));
    if (http::equalFold(name, "Path")) {
      path = value;
      continue;
    }
    // A cookie for a whole domain would reach every host below it.
    if (http::equalFold(name, "Domain")) continue;
    out += "; ";
    out += attr;
  }
  std::string confined(prefix);
  // A path that does not begin with "/" is no path to a browser (it uses
  // the request's directory instead, which for "/services/<id>" is
  // "/services"): the prefix stands in for it, as for a missing one.
  // A cookie path holds no query or fragment, so only the prefix itself
  // or a path below it counts as already confined.
  const bool inside = path == prefix || path.starts_with(std::string(prefix) + "/");
  if (inside) {
    confined = path;
  } else if (path.starts_with('/') && path != "/") {
    confined += path;
  }
  out += "; Path=" + confined;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> gatewayResponseHeaders(const minion::MultiMap& returned,
                                                                                       std::string_view prefix) {
  struct Passed {
    std::string_view key, name;
    bool everyValue;  // else only the first usable value
  };
  static constexpr Passed kPassed[] = {
      {"location", "Location", false},
      {"set-cookie", "Set-Cookie", true},
      {"cache-control", "Cache-Control", true},
      {"etag", "ETag", false},
      {"last-modified", "Last-Modified", false},
      {"expires", "Expires", false},
      {"content-disposition", "Content-Disposition", false},
      {"content-encoding", "Content-Encoding", true},
      {"vary", "Vary", true},
      {"www-authenticate", "WWW-Authenticate", true},
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::string contentType = "application/octet-stream";
  if (auto it = returned.find("content-type");
      it != returned.end() && !it->second.empty() && usableFieldValue(it->second.front())) {
    contentType = it->second.front();
  }
  out.emplace_back("Content-Type", std::move(contentType));
  out.emplace_back("X-Content-Type-Options", "nosniff");

  std::set<std::string> named;
  if (auto it = returned.find("connection"); it != returned.end()) {
    named = connectionNamed(std::vector<std::string_view>(it->second.begin(), it->second.end()));
  }
  for (const Passed& p : kPassed) {
    const auto it = returned.find(std::string(p.key));
    if (it == returned.end() || named.contains(std::string(p.key))) continue;
    for (const std::string& v : it->second) {
      if (!usableFieldValue(v)) continue;
      std::string value = v;
      if (p.key == "location") value = gatewayLocation(v, prefix);
      if (p.key == "set-cookie") value = gatewayCookie(v, prefix);
      out.emplace_back(p.name, std::move(value));
      if (!p.everyValue) break;
    }
  }

  std::size_t bytes = 0;
  for (const auto& [name, value] : out) bytes += name.size() + value.size();
  if (out.size() > kGatewayMaxResponseFields || bytes > kGatewayMaxResponseHeaderBytes) return std::nullopt;
  return out;
}

minion::MultiMap gatewayQuery(std::string_view rawQuery) {
  minion::MultiMap out;
  std::string key, value;
  for (std::string_view pair : core::split(rawQuery, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQueryPart(rawKey, key) || !unescapeQueryPart(rawValue, value)) continue;
    out[key].push_back(value);
  }
  return out;
}

GatewayStatus gatewayErrorStatus(const core::Error& err) {
  if (core::is(err, minion::ErrConcurrencyLimit)) return {429, "too_many_requests"};
  const std::string& msg = err.message();
  if (msg.find("is not running") != std::string::npos) return {503, "service_unavailable"};
  if (msg.find("timed out") == std::string::npos) return {502, "bad_gateway"};
  return {504, "gateway_timeout"};
}

void writeGatewayError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  core::json::Object body;
  body["code"] = code;
  body["message"] = message;
  core::json::Object envelope;
  envelope["error"] = std::move(body);
  writeJSON(w, status, envelope);
}

std::string gatewayDurationText(std::chrono::nanoseconds d) {
  // Half a millisecond and more rounds away from zero.
  std::int64_t ns = d.count();
  const bool negative = ns < 0;
  std::uint64_t abs = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::uint64_t ms = abs / 1'000'000 + (abs % 1'000'000 >= 500'000 ? 1 : 0);
  if (ms == 0) return "0s";
  std::string out = negative ? "-" : "";
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const std::uint64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  if (frac > 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "s";
  return out;
}

http::Handler App::buildGatewayHandler() {
  auto router = std::make_shared<Router>();
  // Without minion services nothing is published, and what would go to a
  // minion is refused.
  http::Handler answer = [this](http::ResponseWriter& w, http::Request& r) { forwardGatewayRequest(w, r); };
  if (degraded_) {
    answer = [](http::ResponseWriter& w, http::Request&) {
      writeGatewayError(w, 503, "service_unavailable", "node is in degraded/recovery mode");
    };
  }
  http::Handler forward = [answer](http::ResponseWriter& w, http::Request& r) {
    if (!gatewayMethod(r.method())) {
      writeGatewayError(w, 405, "method_not_allowed", "method not supported by the service gateway");
      return;
    }
    answer(w, r);
  };
  for (std::string_view method : kGatewayMethods) {
    for (std::string_view path : {"/services/{deploymentID}/{path...}", "/services/{deploymentID}"}) {
      const std::string pattern = fmt::format("{} {}", method, path);
      if (auto added = router->handle(pattern, forward); !added) {
        core::logf("route {}: {}", pattern, added.error().message());
      }
    }
  }
  gatewayRouter_ = router;
  http::Handler routed = [forward, router](http::ResponseWriter& w, http::Request& r) {
    if (!gatewayMethod(r.method()) && gatewayPath(r)) {
      forward(w, r);
      return;
    }
    router->serve(w, r);
  };
  return rejectAmbiguousGatewayPaths(std::move(routed));
}

void App::forwardGatewayRequest(http::ResponseWriter& w, http::Request& r) {
  const std::string& method = r.method();
  MinionServices& services = minions();
  const std::string id(r.pathValue("deploymentID"));
  const std::string path = "/" + std::string(r.pathValue("path"));
  const std::string prefix = "/services/" + id;

  auto notPublished = [&] { writeGatewayError(w, 404, "not_found", "no service published at this address"); };
  const FoundDeployment found = findDeployment(id);
  if (!found.dep) return notPublished();
  const minion::LoadedManifest loaded = services.records.LoadManifest(found.dep->PackageID, found.dep->Version);
  if (!loaded.manifest || !declares(*loaded.manifest, kPublishPermission)) return notPublished();

  const auto status = services.control.Status(id);
  if (!status || status->State != minion::RuntimeState::Running) {
    writeGatewayError(w, 503, "service_unavailable", "this service is not currently running");
    return;
  }

  auto tooLarge = [&] { writeGatewayError(w, 413, "payload_too_large", "request body exceeds the gateway limit"); };
  if (r.contentLength() && *r.contentLength() > kGatewayBodyLimit) return tooLarge();
  auto body = r.readUpTo(kGatewayBodyLimit + 1);
  if (!body || body->size() > kGatewayBodyLimit) return tooLarge();

  minion::GatewayRequest request{
      .Method = method,
      .Path = path,
      .Query = gatewayQuery(r.rawQuery()),
      .Headers = forwardedGatewayHeaders(r.headers(), {.remoteAddr = r.remoteAddr(), .prefix = prefix}),
      .BodyBase64 = body->empty() ? std::string() : core::base64Encode(*body),
      .RemoteAddress = r.remoteAddr(),
  };
  body->clear();
  body->shrink_to_fit();

  // Recorded once the answer is sent: the record's flush to disk would
  // otherwise be part of every public request's latency, and it decides
  // nothing about the answer.
  auto record = [&](std::string action, std::string detail, bool successful) {
    audit::Record rec;
    rec.Actor = "gateway";
    rec.Action = std::move(action);
    rec.Detail = std::move(detail);
    rec.DeployID = id;
    rec.Successful = successful;
    w.afterResponse([log = &audit_, rec = std::move(rec)]() mutable { log->Record(std::move(rec)); });
  };

  const auto start = std::chrono::steady_clock::now();
  auto answer = services.control.CallHTTP(id, kGatewayTimeout, request);
  if (!answer) {
    const GatewayStatus st = gatewayErrorStatus(answer.error());
    record("gateway.request_failed", fmt::format("{} {}: {}", method, path, answer.error().message()), false);
    writeGatewayError(w, st.status, st.code, kInvalidAnswer);
    return;
  }

  // An interim status is no final answer: sent as one, it would leave the
  // client waiting for the real answer on its connection, and the answer
  // to its next request would fill the gap.
  const bool interim = answer->Status >= 100 && answer->Status <= 199;
  auto decoded = core::base64Decode(answer->BodyBase64);
  if (interim || !decoded || decoded->size() > kGatewayResponseLimit) {
    record("gateway.invalid_response", fmt::format("{} {}", method, path), false);
    writeGatewayError(w, 502, "bad_gateway", "the service returned an invalid response");
    return;
  }

  const auto fields = gatewayResponseHeaders(answer->Headers, prefix);
  if (!fields) {
    record("gateway.invalid_response", fmt::format("{} {}", method, path), false);
    writeGatewayError(w, 502, "bad_gateway", "the service returned an invalid response");
    return;
  }
  const int sent = answer->Status >= 100 && answer->Status <= 599 ? answer->Status : 502;
  for (const auto& [name, value] : *fields) w.header().add(name, value);
  w.writeHeader(sent);
  (void)w.write(*decoded);

  const auto elapsed = std::chrono::steady_clock::now() - start;
  record("gateway.request", fmt::format("{} {} -> {} ({})", method, path, sent, gatewayDurationText(elapsed)),
         sent < 500);
}

}  // namespace veskarine::api
