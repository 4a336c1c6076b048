// webapp-minion: an ordinary web application behind the service gateway,
// for the browser test. It knows nothing of the gateway but what a web
// application behind any reverse proxy knows: its URLs start with the
// X-Forwarded-Prefix it is sent.
//
//   GET  /         the login form, or "Welcome <name>" with a valid
//                  session cookie
//   POST /login    name and password (form-encoded; the password is
//                  "open sesame"): a new session in a cookie and a 303
//                  redirect to the prefix's "/"; a wrong password gets the
//                  form again with 401
//   POST /logout   ends the session, 303 to "/"
//   anything else  404
//
// The session cookie is set with "Path=/", as an application that
// believes it owns the host would: the gateway confines it to the prefix.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "veskarine/minion.hpp"

using veskarine::sdk::HTTPRequest;
using veskarine::sdk::HTTPResponse;

namespace {

constexpr const char* kPassword = "open sesame";
constexpr const char* kCookie = "webapp_session";

std::mutex sessionsMu;
std::map<std::string, std::string> sessions;  // token -> name

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of an application/x-www-form-urlencoded body.
std::string formField(const std::string& body, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
          out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    pos = end + 1;
  }
  return "";
}

// The value of one cookie of the Cookie header, "" when absent.
std::string cookieValue(const HTTPRequest& r, const std::string& name) {
  auto it = r.headers.find("cookie");
  if (it == r.headers.end()) return "";
  for (const std::string& header : it->second) {
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(pos, end - pos);
      pair.erase(0, pair.find_first_not_of(' '));
      if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
      pos = end + 1;
    }
  }
  return "";
}

std::string newToken() {
  unsigned char bytes[16] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

std::string sessionName(const HTTPRequest& r) {
  const std::string token = cookieValue(r, kCookie);
  std::lock_guard lock(sessionsMu);
  auto it = sessions.find(token);
  return token.empty() || it == sessions.end() ? "" : it->second;
}

HTTPResponse page(int status, const std::string& title, const std::string& body) {
  HTTPResponse r = HTTPResponse::Text(status,
                                      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                                          "</title></head>\n<body>\n" + body + "</body></html>\n",
                                      "text/html; charset=utf-8");
  r.headers["cache-control"] = {"no-store"};
  r.headers["vary"] = {"Cookie"};
  return r;
}

HTTPResponse loginForm(const std::string& prefix, int status, const std::string& note) {
  return page(status, "Log in",
              (note.empty() ? "" : "<p id=\"note\">" + htmlEscape(note) + "</p>\n") +
                  "<form method=\"post\" action=\"" + htmlEscape(prefix) +
                  "/login\">\n"
                  "<label>Name <input id=\"name\" name=\"name\"></label>\n"
                  "<label>Password <input id=\"password\" name=\"password\" type=\"password\"></label>\n"
                  "<button id=\"submit\" type=\"submit\">Log in</button>\n"
                  "</form>\n");
}

HTTPResponse redirect(const std::string& prefix) {
  HTTPResponse r = HTTPResponse::Text(303, "");
  r.headers["location"] = {prefix + "/"};
  return r;
}

HTTPResponse serve(const HTTPRequest& r) {
  const std::string prefix = r.Header("x-forwarded-prefix");
  if (r.path == "/" && (r.method == "GET" || r.method == "HEAD")) {
    const std::string name = sessionName(r);
    if (name.empty()) return loginForm(prefix, 200, "");
    return page(200, "Welcome",
                "<p id=\"welcome\">Welcome " + htmlEscape(name) + "</p>\n<form method=\"post\" action=\"" +
                    htmlEscape(prefix) + "/logout\"><button id=\"logout\" type=\"submit\">Log out</button></form>\n");
  }
  if (r.path == "/login" && r.method == "POST") {
    const std::string name = formField(r.body, "name");
    if (name.empty() || formField(r.body, "password") != kPassword) {
      return loginForm(prefix, 401, "wrong name or password");
    }
    const std::string token = newToken();
    {
      std::lock_guard lock(sessionsMu);
      sessions[token] = name;
    }
    HTTPResponse res = redirect(prefix);
    res.headers["set-cookie"] = {std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax"};
    return res;
  }
  if (r.path == "/logout" && r.method == "POST") {
    {
      std::lock_guard lock(sessionsMu);
      sessions.erase(cookieValue(r, kCookie));
    }
    HTTPResponse res = redirect(prefix);
    res.headers["set-cookie"] = {std::string(kCookie) + "=; Path=/; Max-Age=0"};
    return res;
  }
  return HTTPResponse::Text(404, "not found\n");
}

}  // namespace

int main() {
  veskarine::sdk::Minion m;
  m.HandleHTTP(serve);
  return m.Run();
}
