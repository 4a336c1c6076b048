// JSON as the agent's peers expect it.
//
// Values are Boost.JSON values; an object keeps its keys in insertion
// order, so a type writes its fields in declared order by building its
// object field by field (by convention a member `json::Value toJSON() const`),
// and a dictionary is written by inserting its keys sorted (std::map order,
// or sortedKeys() below).
//
// The encoder is our own: strings escape "<", ">" and "&" as \u003c \u003e
// \u0026, U+2028 and U+2029 as \u2028 \u2029, control characters as \n \r
// \t or \u00XX, and invalid UTF-8 as U+FFFD. Integers are written in
// decimal; doubles as the shortest text that reads back as the same
// double, in exponent form from 1e+21 up and below 1e-6 (8080 stays 8080,
// 1e21 is "1e+21", 0.000001 is "0.000001", 1e-7 is "1e-7").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/core/error.hpp"
#include "internal/core/time.hpp"

namespace veskarine::core::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// ---- encoding ----

// Compact encoding, no final line feed.
std::string encode(const Value& v);
void encodeTo(std::string& out, const Value& v);
// Indented encoding: each element on its own line, indented by `indent`
// per level, "key": value with one blank after the colon, no final line
// feed. Empty objects and arrays stay "{}" and "[]".
std::string encodeIndent(const Value& v, std::string_view indent = "  ");
// One JSON string literal, quotes included, with the escapes above.
void appendQuoted(std::string& out, std::string_view s);
// The float64 number form described above. Not for NaN or infinities
// (parsed JSON cannot hold them); they are written as null.
std::string formatDouble(double d);

// Field builders for toJSON(): the *OmitEmpty forms add nothing when the
// value is empty (""; 0; false; an empty list).
void putOmitEmpty(Object& o, std::string_view key, std::string_view v);
// Without these two, a string literal would convert to bool and an int
// would be ambiguous between int64_t and bool.
void putOmitEmpty(Object& o, std::string_view key, const char* v);
void putOmitEmpty(Object& o, std::string_view key, int v);
void putOmitEmpty(Object& o, std::string_view key, std::int64_t v);
void putOmitEmpty(Object& o, std::string_view key, bool v);
void putOmitEmpty(Object& o, std::string_view key, const std::vector<std::string>& v);
// A time as RFC 3339 text with up to nine fractional digits.
Value timeValue(const Time& t);
// A list of strings as an array.
Value stringArray(const std::vector<std::string>& v);
// A dictionary as an object with its keys in sorted order.
Value stringMap(const std::map<std::string, std::string>& m);
// An object's keys in sorted order, for objects that stand for a
// dictionary; returns a copy.
Object sortedKeys(const Object& o);

// ---- decoding ----

// Parses text that must hold exactly one JSON value (white space around it
// allowed). Invalid UTF-8 inside strings is accepted and replaced by
// U+FFFD. Nesting deeper than 1000 levels is refused, and so is a number
// beyond the range of a double (1e400).
Result<Value> parse(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it;
// *consumed (optional) receives how many bytes the value took.
Result<Value> parseFirst(std::string_view text, std::size_t* consumed = nullptr);

// Reads the first JSON value of input that arrives in pieces (a request
// body), with the rules of parse(); nothing after the value is taken.
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Takes the next piece; how many of its bytes belong to the value (all
  // of them until it is complete). A syntax error fails, and so does
  // every later call.
  Result<std::size_t> write(std::string_view piece);
  // The input has ended: completes a value that ends with it (a number).
  Result<void> finish();
  // The value is complete.
  bool done() const;
  // The complete value.
  Result<Value> release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Field readers for objects decoded from outside input. A key that is
// absent, or whose value is null, leaves `out` unchanged and succeeds. A
// value of the wrong type fails with
//   json: cannot unmarshal <number|string|bool|array|object> into field "<key>" of type <type>
// Integers refuse fractions and exponents ("1.5", "1e3") and values out of
// range; strings are taken with invalid UTF-8 replaced.
Result<void> read(const Object& o, std::string_view key, std::string& out);
Result<void> read(const Object& o, std::string_view key, bool& out);
Result<void> read(const Object& o, std::string_view key, std::int64_t& out);
Result<void> read(const Object& o, std::string_view key, int& out);
Result<void> read(const Object& o, std::string_view key, std::uint64_t& out);
Result<void> read(const Object& o, std::string_view key, double& out);
Result<void> read(const Object& o, std::string_view key, std::vector<std::string>& out);
Result<void> read(const Object& o, std::string_view key, std::map<std::string, std::string>& out);
// Any value, kept as is (null included, unlike the other readers).
Result<void> read(const Object& o, std::string_view key, Value& out);
// RFC 3339 text.
Result<void> read(const Object& o, std::string_view key, Time& out);

// The value as an object, or "json: cannot unmarshal <kind> into <what>".
Result<const Object*> asObject(const Value& v, std::string_view what = "object");
// The JSON kind word of a value: "null", "bool", "number", "string", "array", "object".
std::string_view kindName(const Value& v);

}  // namespace veskarine::core::json
