#include "internal/core/http.hpp"

#include <algorithm>
#include <cstring>

namespace veskarine::core::http {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The view points into the stored field and is good only until the fields change.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing and then appending leaves one field of that name, now last in the list.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The bounds test comes before each digit, so an escape cut short by the end of input, such as
    // "%2", yields -1 and is refused.
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = raw.substr(i, std::min<std::size_t>(3, raw.size() - i));
      return Error(fmt::format("invalid URL escape \"{}\"", bad));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'. Output is not scanned again, so
    // "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<std::size_t> Request::read(char* buf, std::size_t n) {
  if (replaced_) {
    std::size_t k = std::min(n, replaced_->size() - replacedPos_);
    std::copy_n(replaced_->data() + replacedPos_, k, buf);
    replacedPos_ += k;
    return k;
  }
  return readBody(buf, n);
}

Result<std::string> Request::readUpTo(std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Asking for no more than what is left keeps the result within limit; any further body bytes
    // stay unread.
    auto n = read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void Request::replaceBody(std::string bytes) {
  replaced_ = std::move(bytes);
  replacedPos_ = 0;
}

void Request::setTarget(std::string target) {
  target_ = std::move(target);
  std::string_view t = target_;
  // For "/a%20b?x=1" q is 6, giving rawPath "/a%20b", rawQuery "x=1" and path "/a b". Without a
  // '?' q is npos and the whole target is the path.
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  rawQuery_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  auto decoded = unescapePath(rawPath_);
  // A bad escape is not reported here: path then equals the raw path.
  path_ = decoded ? std::move(*decoded) : rawPath_;
}

void writeText(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

MemoryRequest::MemoryRequest(std::string method, std::string target, std::string body) : body_(std::move(body)) {
  method_ = std::move(method);
  setTarget(std::move(target));
  hasBody_ = !body_.empty();
  if (hasBody_) contentLength_ = body_.size();
  remoteAddr_ = "127.0.0.1:1234";
}

Result<std::size_t> MemoryRequest::readBody(char* buf, std::size_t n) {
  std::size_t k = std::min(n, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, k);
  pos_ += k;
  return k;
}

void MemoryResponse::writeHeader(int status) {
  // A status of 0 doubles as "nothing sent yet", so later calls change neither the status nor the
  // header snapshot.
  if (status_ != 0) return;
  status_ = status;
  sent_ = headers_;
}

Result<void> MemoryResponse::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  body_.append(data);
  return ok();
}

}  // namespace veskarine::core::http
