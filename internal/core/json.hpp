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

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// The error of a field reader for a value of the wrong type.
Error typeError(const Value& v, std::string_view key, std::string_view type);

// The value as an object, or "json: cannot unmarshal <kind> into <what>".
Result<const Object*> asObject(const Value& v, std::string_view what = "object");
// The JSON kind word of a value: "null", "bool", "number", "string", "array", "object".
std::string_view kindName(const Value& v);

// ---- records ----
//
// A record's JSON form is written down once, as a table of its fields that
// both directions walk:
//
//   constexpr json::Field<Share> kShareFields[] = {
//       json::field<&Share::Name>("name"),
//       json::field<&Share::Note, json::Omit::Empty>("note"),
//   };
//   json::Value Share::toJSON() const { return json::encodeFields(*this, kShareFields); }
//   auto share = json::decodeRecord(v, "legacynas.Share", kShareFields);
//
// Encoding writes the keys in table order. Decoding reads them in table
// order with the field readers above (an absent or null key leaves the
// member as it is, a wrong type fails with the reader's error) and stops
// at the first failure; keys the table does not name are ignored.
//
// A member may be of any type a field reader takes, a std::optional of one
// (absent or null: nullopt, or null kept as a Value for optional<Value>;
// written as null when empty, or left out with Omit::Empty), or a record
// with a table of its own (nested below). What fits none of these is a
// custom field with its own two functions.

// Omit::Empty leaves a key out when its value is empty: "", 0, false, an
// empty list or dictionary, an empty optional.
enum class Omit { Never, Empty };

template <class T>
struct Field {
  std::string_view key;
  void (*put)(Object& o, const Field& f, const T& record);
  Result<void> (*get)(const Object& o, const Field& f, T& record);
  // A nested record's type as a wrong-type error names it.
  std::string_view type = {};
};

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Type = M;
};
template <auto Member>
using ClassOf = typename MemberPointer<decltype(Member)>::Class;
template <auto Member>
using TypeOf = typename MemberPointer<decltype(Member)>::Type;

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class M>
Value toValue(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return timeValue(v);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return stringArray(v);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    return stringMap(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value(std::string_view(v));
  } else if constexpr (IsOptional<M>::value) {
    return v ? toValue(*v) : Value(nullptr);
  } else {
    return Value(v);
  }
}

template <auto Member, Omit omit>
void putMember(Object& o, const Field<ClassOf<Member>>& f, const ClassOf<Member>& record) {
  const auto& v = record.*Member;
  if constexpr (omit == Omit::Empty) {
    if (isEmpty(v)) return;
  }
  o[f.key] = toValue(v);
}

template <auto Member>
Result<void> getMember(const Object& o, const Field<ClassOf<Member>>& f, ClassOf<Member>& record) {
  using M = TypeOf<Member>;
  if constexpr (IsOptional<M>::value) {
    using Inner = typename M::value_type;
    const Value* v = o.if_contains(f.key);
    if (v == nullptr || (v->is_null() && !std::is_same_v<Inner, Value>)) return ok();
    Inner got{};
    if (auto r = read(o, f.key, got); !r) return r;
    record.*Member = std::move(got);
    return ok();
  } else {
    return read(o, f.key, record.*Member);
  }
}

}  // namespace detail

// A member of a type the field readers take, or an optional of one.
template <auto Member, Omit omit = Omit::Never>
constexpr Field<detail::ClassOf<Member>> field(std::string_view key) {
  return {key, &detail::putMember<Member, omit>, &detail::getMember<Member>};
}

// A field with its own encoding: put adds the key (or leaves it out), get
// reads it; both are given the field for its key.
template <class T>
constexpr Field<T> custom(std::string_view key, void (*put)(Object&, const Field<T>&, const T&),
                          Result<void> (*get)(const Object&, const Field<T>&, T&)) {
  return {key, put, get};
}

template <class T, std::size_t N>
Object encodeFields(const T& record, const Field<T> (&fields)[N]) {
  Object o;
  o.reserve(N);
  for (const Field<T>& f : fields) f.put(o, f, record);
  return o;
}

template <class T, std::size_t N>
Result<void> decodeFields(const Object& o, T& record, const Field<T> (&fields)[N]) {
  for (const Field<T>& f : fields) {
    if (auto r = f.get(o, f, record); !r) return r;
  }
  return ok();
}

// A record from a value that must be an object (else asObject's error
// with what).
template <class T, std::size_t N>
Result<T> decodeRecord(const Value& v, std::string_view what, const Field<T> (&fields)[N]) {
  auto o = asObject(v, what);
  if (!o) return o.error();
  T record{};
  if (auto r = decodeFields(**o, record, fields); !r) return r.error();
  return record;
}

namespace detail {

template <auto Member, const auto& Fields, Omit omit>
void putNested(Object& o, const Field<ClassOf<Member>>& f, const ClassOf<Member>& record) {
  Object inner = encodeFields(record.*Member, Fields);
  if (omit == Omit::Empty && inner.empty()) return;
  o[f.key] = std::move(inner);
}

template <auto Member, const auto& Fields>
Result<void> getNested(const Object& o, const Field<ClassOf<Member>>& f, ClassOf<Member>& record) {
  const Value* v = o.if_contains(f.key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_object()) return typeError(*v, f.key, f.type);
  return decodeFields(v->get_object(), record.*Member, Fields);
}

}  // namespace detail

// A member that is a record itself, written as an object by its own table.
// A value that is not an object fails as
//   json: cannot unmarshal <kind> into field "<key>" of type <type>
// With Omit::Empty an object that comes out with no keys is left out.
template <auto Member, const auto& Fields, Omit omit = Omit::Never>
constexpr Field<detail::ClassOf<Member>> nested(std::string_view key, std::string_view type) {
  return {key, &detail::putNested<Member, Fields, omit>, &detail::getNested<Member, Fields>, type};
}

}  // namespace veskarine::core::json
