// The JSON encoder and the field readers.
//
// Boost.JSON holds the values and parses, but its serializer writes "<>&"
// and U+2028/U+2029 raw and numbers in its own form, so encoding is done
// here, byte by byte, in the form our peers produce and expect. Parsing
// accepts invalid UTF-8 (outside input is not always clean) and repairs
// every string and key right after, so no consumer ever sees a broken
// sequence.
#include "internal/core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "internal/core/text.hpp"

namespace veskarine::core::json {

namespace bj = boost::json;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

std::string_view view(const bj::string& s) {
  return {s.data(), s.size()};
}

void appendInt(std::string& out, auto v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and r.ec goes unchecked.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Takes digits and exponent from to_chars' scientific text and places the decimal point itself.
// Very small and very large values keep the exponent form; the others get zeros added or a point
// inserted.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // Parsed JSON cannot hold these; a computed one must not produce
    // invalid output.
    out += "null";
    return;
  }
  // The shortest digits that read back as d, from to_chars' scientific
  // form ("-1.2345678901234568e+20"); its fixed form would print the exact
  // binary value instead ("123456789012345683968").
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double abs = std::fabs(d);
  // Zero is below 1e-6 too and has to be kept out of this branch; it goes on as "0e+00" and comes
  // out as "0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // At least two exponent digits; a negative exponent below ten loses
    // its leading zero ("1e-07" -> "1e-7"), a positive one keeps its form
    // ("1e+21").
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  const std::size_t e = sci.find('e');
  int exp = 0;
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over: "e+03" gives
  // 3, "e-04" gives -4.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  // 0.00025 arrives as "2.5e-04": digits "25", exp -4, so three zeros after "0." give "0.00025".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // 1200.0 arrives as "1.2e+03": "12" must fill four places, so two zeros follow. No ".0" is
    // written, so it parses back as an integer kind.
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01": digits "125", exp 1, so two digits go before the point and "5"
    // after it.
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
}

// Declared ahead because the object and array encoders call it for their elements and it calls
// them back.
void encodeValue(std::string& out, const Value& v);

void encodeObject(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
    out += ':';
    encodeValue(out, kv.value());
  }
  out += '}';
}

void encodeArray(std::string& out, const Array& a) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    encodeValue(out, e);
  }
  out += ']';
}

void encodeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Integers never pass through a double, so 9007199254740993 keeps its last digit.
    case bj::kind::int64: appendInt(out, v.get_int64()); break;
    case bj::kind::uint64: appendInt(out, v.get_uint64()); break;
    case bj::kind::double_: appendDouble(out, v.get_double()); break;
    case bj::kind::string: appendQuoted(out, view(v.get_string())); break;
    case bj::kind::array: encodeArray(out, v.get_array()); break;
    case bj::kind::object: encodeObject(out, v.get_object()); break;
  }
}

void newline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out.append(indent);
}

void encodeIndented(std::string& out, const Value& v, std::string_view indent, int depth) {
  // Children are written one level deeper and the closing bracket returns to the parent's depth:
  // with a two-blank indent, {"a":[1]} puts "a" after two blanks, 1 after four and ] after two.
  // Scalars and empty containers fall through to the compact encoder.
  if (v.is_object() && !v.get_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      newline(out, indent, depth + 1);
      appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
      out += ": ";
      encodeIndented(out, kv.value(), indent, depth + 1);
    }
    newline(out, indent, depth);
    out += '}';
  } else if (v.is_array() && !v.get_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      newline(out, indent, depth + 1);
      encodeIndented(out, e, indent, depth + 1);
    }
    newline(out, indent, depth);
    out += ']';
  } else {
    encodeValue(out, v);
  }
}

}  // namespace

// ---- encoding ----

std::string encode(const Value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

// Appends and keeps what out already holds, so a larger text can be built around several values.
void encodeTo(std::string& out, const Value& v) {
  encodeValue(out, v);
}

std::string encodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  encodeIndented(out, v, indent, 0);
  return out;
}

// Copies in runs: i moves over bytes that need no change, and a byte that needs an escape first
// flushes the run before it, then writes the escape and moves plain past it. Flushing after the
// escape would put the text in the wrong order.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the bytes not yet copied
  auto flush = [&] { out.append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters and the HTML-significant "<>&".
          out += "\\u00";
          out += kLowerHex[b >> 4];
          out += kLowerHex[b & 0xF];
      }
      plain = ++i;
      continue;
    }
    std::size_t size = 0;
    const char32_t c = decodeRune(s.substr(i), &size);
    // The size tells a broken byte from a real U+FFFD in the text, which takes three bytes and
    // stays in the run. Only one byte is skipped, so decoding resumes at the next one.
    if (c == kReplacementChar && size == 1) {
      flush();
      out += "\xEF\xBF\xBD";
      plain = ++i;
      continue;
    }
    // JSON allows both characters raw, but older JavaScript treats them as line ends, which would
    // break a string literal in a script.
    if (c == 0x2028 || c == 0x2029) {
      flush();
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      plain = i;
      continue;
    }
    i += size;
  }
  flush();
  out += '"';
}

std::string formatDouble(double d) {
  std::string out;
  appendDouble(out, d);
  return out;
}

// ---- field builders ----

void putOmitEmpty(Object& o, std::string_view key, std::string_view v) {
  // A value that is not empty replaces one already at key; an empty one leaves an older value
  // there untouched.
  if (!v.empty()) o[key] = v;
}

void putOmitEmpty(Object& o, std::string_view key, const char* v) {
  // A null pointer counts as empty. The explicit string_view picks the overload above; passing v
  // on would call this function again.
  putOmitEmpty(o, key, std::string_view(v == nullptr ? "" : v));
}

void putOmitEmpty(Object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}

void putOmitEmpty(Object& o, std::string_view key, int v) {
  putOmitEmpty(o, key, static_cast<std::int64_t>(v));
}

void putOmitEmpty(Object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}

void putOmitEmpty(Object& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = stringArray(v);
}

Value timeValue(const Time& t) {
  return Value(t.formatRFC3339Nano());
}

Value stringArray(const std::vector<std::string>& v) {
  Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

Value stringMap(const std::map<std::string, std::string>& m) {
  Object o;
  o.reserve(m.size());
  for (const auto& [k, val] : m) o[k] = val;
  return o;
}

// Sorts pointers, so each value is copied once, straight into its place. Only the top level is
// sorted: objects inside the values keep their own key order. Keys compare by bytes, so "B" comes
// before "a".
Object sortedKeys(const Object& o) {
  std::vector<const bj::key_value_pair*> entries;
  entries.reserve(o.size());
  for (const auto& kv : o) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  Object out;
  out.reserve(entries.size());
  for (const auto* kv : entries) out.emplace(kv->key(), kv->value());
  return out;
}

// ---- decoding ----

namespace {

// Also bounds the recursion of repair and of the encoders on parsed values; values built in code
// have no such limit.
constexpr std::size_t kMaxDepth = 1000;

bj::parse_options parseOptions() {
  // Options not set here keep Boost's defaults, under which comments and trailing commas are
  // syntax errors.
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

// Replaces invalid UTF-8 in every string and key. Keys that become equal
// after repair collapse into one, the later value winning, as with any
// duplicate key. Fails on a number beyond the range of a double, which
// the parser turns into an infinity: no JSON text can carry one, and
// re-encoding it would change the data.
bool repair(Value& v) {
  switch (v.kind()) {
    // A false from any depth ends the whole walk and leaves v partly repaired, so the caller must
    // drop it, as release() does.
    case bj::kind::double_: return std::isfinite(v.get_double());
    case bj::kind::string: {
      auto& s = v.get_string();
      if (!validUTF8(view(s))) s = toValidUTF8(view(s));
      break;
    }
    case bj::kind::array:
      for (auto& e : v.get_array()) {
        if (!repair(e)) return false;
      }
      break;
    case bj::kind::object: {
      auto& o = v.get_object();
      // A key cannot be changed in place, so one bad key means rebuilding the object; testing
      // first spares an object whose keys are all valid.
      const bool badKey = std::any_of(o.begin(), o.end(), [](const bj::key_value_pair& kv) {
        return !validUTF8(std::string_view(kv.key().data(), kv.key().size()));
      });
      if (badKey) {
        Object fixed;
        fixed.reserve(o.size());
        for (auto& kv : o) {
          // Keys "a\xFF" and "a\xFE" both become "a" plus U+FFFD; the second then assigns to the
          // first one's entry, which keeps its place in the order.
          fixed.insert_or_assign(toValidUTF8(std::string_view(kv.key().data(), kv.key().size())),
                                 std::move(kv.value()));
        }
        o = std::move(fixed);
      }
      // The rebuild above only moved the values, so they still need their own repair here.
      for (auto& kv : o) {
        if (!repair(kv.value())) return false;
      }
      break;
    }
    default: break;
  }
  return true;
}

Error numberRangeError() {
  return Error("json: number out of range");
}

Error syntaxError(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == bj::error::incomplete) return Error("json: unexpected end of JSON input");
  if (ec == bj::error::extra_data) {
    return Error(fmt::format("json: invalid data after top-level value at offset {}", offset));
  }
  return Error(fmt::format("json: {} at offset {}", ec.message(), offset));
}

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Builds values as Boost's own parser does, except for numbers with a
// fraction or an exponent: Boost 1.81 reads those with an approximation
// that can miss the nearest double (55555555555555555550 came back as
// 55555555555555560000, which then re-read as 55555555555555566000), so
// their text is read again here with the correctly rounded std::from_chars.
struct PreciseHandler {
  // NOLINTBEGIN(readability-identifier-naming): the names Boost's parser asks a handler for
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();
  // NOLINTEND(readability-identifier-naming)

  bj::value_stack st;
  std::string number;  // the text of a number split across writes

  PreciseHandler(bj::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

  // Returning false would stop the parser; no callback here refuses anything, so they all return
  // true.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // The members already lie on the stack as key and value pairs, and push_object folds the top n
  // into one object. That is why the begin callbacks have nothing to do; arrays work the same way.
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // A key can arrive in several parts. push_chars collects them, and the closing push_key joins
  // its own characters to them; strings do the same with push_string.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    // Parts of a split integer must not stay behind: if "12" came as "1" and "2", the "1" left
    // here would turn a later 3.5 into 13.5.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    // s is only the last part of a split number: for "1." and then "5", number holds "1." and
    // becomes "1.5" here. An unsplit number comes in s alone.
    number.append(s.data(), s.size());
    double exact = 0;
    const char* end = number.data() + number.size();
    // Out of range either way keeps the parser's own infinity or zero.
    if (auto [ptr, ec] = std::from_chars(number.data(), end, exact); ec == std::errc() && ptr == end) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

using Parser = bj::basic_parser<PreciseHandler>;

}  // namespace

Result<Value> parse(std::string_view text) {
  StreamParser p;
  auto n = p.write(text);
  if (!n) return n.error();
  // write() stops after the value and the white space behind it, so leftover bytes are extra data:
  // of "{} x" it takes 3 of 4, and the error names offset 3.
  if (*n < text.size()) return syntaxError(bj::error::extra_data, *n);
  // Has to come before release(): after write() a lone "12" is still open, since more digits could
  // follow.
  if (auto f = p.finish(); !f) return f.error();
  return p.release();
}

Result<Value> parseFirst(std::string_view text, std::size_t* consumed) {
  StreamParser p;
  auto n = p.write(text);
  if (!n) return n.error();
  // A number at the very end is only known to be complete at the end of
  // input.
  if (auto f = p.finish(); !f) return f.error();
  auto v = p.release();
  if (!v) return v.error();
  // The parser also takes the white space after the value; it is not
  // part of the value.
  std::size_t used = *n;
  while (used > 0 && isJSONSpace(text[used - 1])) --used;
  // Set only on success. For "12 \n{}" the parser takes 4 bytes and the loop above cuts that to 2.
  // White space before the value stays counted.
  if (consumed != nullptr) *consumed = used;
  return v;
}

struct StreamParser::Impl {
  // The last three arguments go to the handler's constructor: default storage and no initial
  // buffer. The stack must be reset before the first value is pushed.
  Impl() : parser(parseOptions(), bj::storage_ptr(), nullptr, 0) { parser.handler().st.reset(bj::storage_ptr()); }
  Parser parser;
  std::size_t offset = 0;  // bytes taken so far, for the error text
  // Once set, write(), finish() and release() return this error without touching the parser again.
  std::optional<Error> failed;
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
StreamParser::~StreamParser() = default;

Result<std::size_t> StreamParser::write(std::string_view piece) {
  if (impl_->failed) return *impl_->failed;
  boost::system::error_code ec;
  std::size_t n = 0;
  try {
    // The true says that more input may follow, so a value cut off at the end of the piece is
    // suspended instead of failing.
    n = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  } catch (const std::exception& e) {
    impl_->failed = Error(fmt::format("json: {}", e.what()));
    return *impl_->failed;
  }
  if (ec) {
    // n counts within this piece, so the bytes of earlier pieces are added: 10 taken before and 3
    // here give offset 13.
    impl_->failed = syntaxError(ec, impl_->offset + n);
    return *impl_->failed;
  }
  impl_->offset += n;
  return n;
}

Result<void> StreamParser::finish() {
  if (impl_->failed) return *impl_->failed;
  if (impl_->parser.done()) return ok();
  boost::system::error_code ec;
  try {
    // No bytes, and false for more input: an open number is completed, while any other unfinished
    // value, or empty input, gives the unexpected end error.
    impl_->parser.write_some(false, nullptr, 0, ec);
  } catch (const std::exception& e) {
    impl_->failed = Error(fmt::format("json: {}", e.what()));
    return *impl_->failed;
  }
  if (ec) {
    impl_->failed = syntaxError(ec, impl_->offset);
    return *impl_->failed;
  }
  return ok();
}

bool StreamParser::done() const {
  return !impl_->failed && impl_->parser.done();
}

Result<Value> StreamParser::release() {
  if (impl_->failed) return *impl_->failed;
  if (!impl_->parser.done()) return Error("json: unexpected end of JSON input");
  // Takes the value off the stack, so this works once per parser. The repair sits here so that
  // whole texts and pieced input both get it.
  Value v = impl_->parser.handler().st.release();
  if (!repair(v)) return numberRangeError();
  return v;
}

std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "null";
}

Result<const Object*> asObject(const Value& v, std::string_view what) {
  // The pointer leads into v and holds only while v lives and is not changed.
  if (const Object* o = v.if_object()) return o;
  return Error(fmt::format("json: cannot unmarshal {} into {}", kindName(v), what));
}

Error typeError(const Value& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v), key, type));
}

namespace {

// The value at key, or nullptr when it is absent or null.
const Value* field(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string repaired(const bj::string& s) {
  return validUTF8(view(s)) ? std::string(view(s)) : toValidUTF8(view(s));
}

// An integer value within [lo, hi]; doubles (written with a fraction or an
// exponent, or too large for 64 bits) are refused.
template <class T>
Result<void> readInteger(const Object& o, std::string_view key, T& out, std::string_view type) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (const auto* i = v->if_int64()) {
    // The std::cmp functions compare by true value: for a uint64 target, -1 is below 0 here, while
    // a plain comparison would turn it into a huge unsigned number.
    if (std::cmp_less(*i, lo) || std::cmp_greater(*i, hi)) return typeError(*v, key, type);
    out = static_cast<T>(*i);
    return ok();
  }
  if (const auto* u = v->if_uint64()) {
    // An unsigned value cannot lie below lo, so only the upper end is checked.
    if (std::cmp_greater(*u, hi)) return typeError(*v, key, type);
    out = static_cast<T>(*u);
    return ok();
  }
  return typeError(*v, key, type);
}

}  // namespace

Result<void> read(const Object& o, std::string_view key, std::string& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_string()) return typeError(*v, key, "string");
  out = repaired(v->get_string());
  return ok();
}

Result<void> read(const Object& o, std::string_view key, bool& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_bool()) return typeError(*v, key, "bool");
  out = v->get_bool();
  return ok();
}

Result<void> read(const Object& o, std::string_view key, std::int64_t& out) {
  return readInteger(o, key, out, "int64");
}

Result<void> read(const Object& o, std::string_view key, int& out) {
  return readInteger(o, key, out, "int");
}

Result<void> read(const Object& o, std::string_view key, std::uint64_t& out) {
  return readInteger(o, key, out, "uint64");
}

Result<void> read(const Object& o, std::string_view key, double& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_number()) return typeError(*v, key, "float64");
  // Integers are accepted as well and converted; beyond 2^53 they may be rounded, so
  // 9007199254740993 becomes 9007199254740992.
  out = v->to_number<double>();
  return ok();
}

Result<void> read(const Object& o, std::string_view key, std::vector<std::string>& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_array()) return typeError(*v, key, "[]string");
  // Collected aside so that a bad element leaves out unchanged; success replaces the old list
  // instead of adding to it. A null element is an error, unlike a null list.
  std::vector<std::string> got;
  got.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return typeError(e, key, "string");
    got.push_back(repaired(e.get_string()));
  }
  out = std::move(got);
  return ok();
}

Result<void> read(const Object& o, std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_object()) return typeError(*v, key, "map[string]string");
  std::map<std::string, std::string> got;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return typeError(kv.value(), key, "string");
    // Keys that become equal after the repair collapse, the later value winning. As with lists,
    // out changes only once every entry has been read.
    got.insert_or_assign(toValidUTF8(std::string_view(kv.key().data(), kv.key().size())),
                         repaired(kv.value().get_string()));
  }
  out = std::move(got);
  return ok();
}

Result<void> read(const Object& o, std::string_view key, Value& out) {
  // Goes around field(), which would make a null look absent.
  if (const Value* v = o.if_contains(key)) out = *v;
  return ok();
}

Result<void> read(const Object& o, std::string_view key, Time& out) {
  const Value* v = field(o, key);
  if (v == nullptr) return ok();
  if (!v->is_string()) return typeError(*v, key, "time.Time");
  auto t = parseRFC3339(view(v->get_string()));
  // Text that is not a valid time passes on parseRFC3339's own error, without the key, and leaves
  // out unchanged.
  if (!t) return t.error();
  out = *t;
  return ok();
}

}  // namespace veskarine::core::json
