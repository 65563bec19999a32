// JSON as ostik reads and writes it.
//
// Reading: parse() turns text into a Value tree that keeps members in input
// order (duplicates included). Records are read through a field table,
// Record<R>, which applies one set of rules everywhere: member names match
// their field without regard to ASCII letter case (an exact match wins),
// unknown members are ignored, a member of the wrong JSON type makes the
// whole record invalid, null leaves a field as it is, and when a member
// occurs twice the later one wins. Invalid UTF-8 in the input is read as
// U+FFFD.
//
// Writing: Writer produces compact or two-space-indented JSON where <, > and
// & are written \u003c \u003e \u0026, U+2028/U+2029 escaped, and invalid
// UTF-8 becomes \ufffd. Records are written in field order with their
// omission rules; maps and canonical objects in ascending byte order of keys;
// doubles in their shortest round-trip form (1.5, 1, 1e+21).
//
//   struct Slot { std::string Name; int64_t Issue = 0; static const json::Record<Slot>&
//   jsonRecord(); }; const json::Record<Slot>& Slot::jsonRecord() {
//     static const auto r = json::Record<Slot>().field("name", &Slot::Name)
//                                                .field("issue", &Slot::Issue, json::kOmitEmpty);
//     return r;
//   }
//   Result<Slot> s = json::decode<Slot>(body);
//   std::string text = json::encode(*s);
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace ostik::json {

// ---------------------------------------------------------------- values

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // input order, duplicates kept

struct Number {
  enum class Kind { kInt, kUint, kFloat };
  Kind kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;  // the literal as written, for Float

  double toDouble() const;
};

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int64_t i) : data_(Number{Number::Kind::kInt, i, 0, static_cast<double>(i), {}}) {}
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(double d) : data_(Number{Number::Kind::kFloat, 0, 0, d, {}}) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  bool asBool() const { return std::get<bool>(data_); }
  const Number& asNumber() const { return std::get<Number>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const Array& asArray() const { return std::get<Array>(data_); }
  Array& asArray() { return std::get<Array>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

  // For objects: the member that a field of that name reads (the last exact
  // match, else the last case-insensitive match), or nullptr.
  const Value* find(std::string_view key) const;
  // For objects: true when a member has exactly this name.
  bool has(std::string_view key) const;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// "null", "bool", "number", "string", "array", "object".
const char* typeName(Value::Type type);

// The same tree: the same types, members in the same order under the same
// names, numbers of the same kind, value and literal (a zero's sign included).
bool identical(const Value& a, const Value& b);

// Parses one JSON value (white space around it allowed, nothing else).
Result<Value> parse(std::string_view text);
// The general reader alone, without the shortcut parse() takes for plain
// documents (core/json_plain.h); the two agree on every input.
Result<Value> parseGeneral(std::string_view text);
// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at);

// ---------------------------------------------------------------- writing

class Writer {
 public:
  // indent 0: compact; otherwise that many spaces per level, a space after
  // each colon, and every member and element on its own line.
  explicit Writer(int indent = 0) : indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // A number literal written as is (it must be valid JSON).
  void rawNumber(std::string_view literal);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);

  struct Level {
    bool object;
    int count;
  };
  std::string out_;
  int indent_;
  std::vector<Level> stack_;
};

// The escaped, quoted form of a string.
std::string quoteString(std::string_view s);
// The shortest text that reads back as `v` (1.5, 1, 1e+21, 1e-7).
std::string formatDouble(double v);

enum class ValueStyle {
  // Members in input order, duplicates kept, numbers as written.
  kPreserve,
  // Members in ascending byte order of their names, the later of duplicate
  // names kept, every number as a double (as an object of free-form members
  // travels after being read into a generic map).
  kCanonical,
};

void writeValue(Writer& writer, const Value& value, ValueStyle style);
std::string encodeValue(const Value& value, ValueStyle style, int indent = 0);

// ---------------------------------------------------------------- records

enum FieldOption : unsigned {
  kOmitEmpty = 1,    // not written when empty/zero/false
  kNullIfEmpty = 2,  // an empty list or map is written as null instead of [] or {}
};

template <typename T, typename Enable = void>
struct Codec;

template <typename T>
concept JsonRecord = requires {
  T::jsonRecord();
};

template <typename R>
class Record {
 public:
  template <typename M>
  Record& field(std::string key, M R::*member, unsigned options = 0) {
    Field f;
    f.key = std::move(key);
    f.options = options;
    f.read = [member](const Value& v, R& r) { return Codec<M>::read(v, r.*member); };
    f.write = [member, options](Writer& w, const R& r) { Codec<M>::write(w, r.*member, options); };
    f.isEmpty = [member](const R& r) { return Codec<M>::isEmpty(r.*member); };
    f.typeName = Codec<M>::name();
    fields_.push_back(std::move(f));
    return *this;
  }

  // Null leaves `out` as it is; anything but an object is an error.
  Status read(const Value& value, R& out) const {
    if (value.isNull()) return {};
    if (!value.isObject()) return typeError(value, "object");
    for (const auto& [key, member] : value.asObject()) {
      const Field* f = lookup(key);
      if (f == nullptr || member.isNull()) continue;
      Status st = f->read(member, out);
      if (!st) return Error(fieldError(f->key, st.error().message()));
    }
    return {};
  }

  void write(Writer& w, const R& r) const {
    w.beginObject();
    for (const Field& f : fields_) {
      if ((f.options & kOmitEmpty) && f.isEmpty(r)) continue;
      w.key(f.key);
      f.write(w, r);
    }
    w.endObject();
  }

 private:
  struct Field {
    std::string key;
    unsigned options = 0;
    std::function<Status(const Value&, R&)> read;
    std::function<void(Writer&, const R&)> write;
    std::function<bool(const R&)> isEmpty;
    std::string typeName;
  };

  // Names nearly always match exactly, so those are looked for first.
  const Field* lookup(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields_) {
      if (equalFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  static bool equalFold(std::string_view a, std::string_view b);
  static Error typeError(const Value& v, std::string_view want);
  static std::string fieldError(std::string_view key, std::string_view cause);

  std::vector<Field> fields_;
};

// Error texts shared by the codecs.
Error unmarshalTypeError(const Value& value, std::string_view goal);
std::string unmarshalFieldError(std::string_view key, std::string_view cause);
bool equalFoldKey(std::string_view a, std::string_view b);

template <typename R>
bool Record<R>::equalFold(std::string_view a, std::string_view b) {
  return equalFoldKey(a, b);
}
template <typename R>
Error Record<R>::typeError(const Value& v, std::string_view want) {
  return unmarshalTypeError(v, want);
}
template <typename R>
std::string Record<R>::fieldError(std::string_view key, std::string_view cause) {
  return unmarshalFieldError(key, cause);
}

// Codecs of the field types in use.

template <>
struct Codec<std::string> {
  static std::string name() { return "string"; }
  static Status read(const Value& v, std::string& out);
  static void write(Writer& w, const std::string& s, unsigned) { w.string(s); }
  static bool isEmpty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<int64_t> {
  static std::string name() { return "int64"; }
  static Status read(const Value& v, int64_t& out);
  static void write(Writer& w, int64_t i, unsigned) { w.integer(i); }
  static bool isEmpty(int64_t i) { return i == 0; }
};

template <>
struct Codec<int> {
  static std::string name() { return "int"; }
  static Status read(const Value& v, int& out);
  static void write(Writer& w, int i, unsigned) { w.integer(i); }
  static bool isEmpty(int i) { return i == 0; }
};

template <>
struct Codec<bool> {
  static std::string name() { return "bool"; }
  static Status read(const Value& v, bool& out);
  static void write(Writer& w, bool b, unsigned) { w.boolean(b); }
  static bool isEmpty(bool b) { return !b; }
};

template <>
struct Codec<double> {
  static std::string name() { return "float64"; }
  static Status read(const Value& v, double& out);
  static void write(Writer& w, double d, unsigned) { w.number(d); }
  static bool isEmpty(double d) { return d == 0; }
};

template <>
struct Codec<Timestamp> {
  static std::string name() { return "time"; }
  static Status read(const Value& v, Timestamp& out);
  static void write(Writer& w, const Timestamp& t, unsigned) { w.string(t.format()); }
  static bool isEmpty(const Timestamp&) { return false; }  // a time is always written
};

template <>
struct Codec<Value> {
  static std::string name() { return "value"; }
  static Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v, unsigned) {
    writeValue(w, v, ValueStyle::kPreserve);
  }
  static bool isEmpty(const Value& v) { return v.isNull(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::string name() { return "[]" + Codec<T>::name(); }
  static Status read(const Value& v, std::vector<T>& out) {
    if (!v.isArray()) return unmarshalTypeError(v, name());
    std::vector<T> items;
    items.reserve(v.asArray().size());
    for (const Value& element : v.asArray()) {
      T item{};
      if (!element.isNull()) {
        Status st = Codec<T>::read(element, item);
        if (!st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static void write(Writer& w, const std::vector<T>& items, unsigned options) {
    if (items.empty() && (options & kNullIfEmpty)) {
      w.null();
      return;
    }
    w.beginArray();
    for (const T& item : items) Codec<T>::write(w, item, 0);
    w.endArray();
  }
  static bool isEmpty(const std::vector<T>& items) { return items.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static std::string name() { return "map[string]" + Codec<T>::name(); }
  static Status read(const Value& v, std::map<std::string, T>& out) {
    if (!v.isObject()) return unmarshalTypeError(v, name());
    std::map<std::string, T> items;
    for (const auto& [key, element] : v.asObject()) {
      T item{};
      if (!element.isNull()) {
        Status st = Codec<T>::read(element, item);
        if (!st) return st;
      }
      items.insert_or_assign(key, std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& items, unsigned options) {
    if (items.empty() && (options & kNullIfEmpty)) {
      w.null();
      return;
    }
    w.beginObject();
    for (const auto& [key, item] : items) {
      w.key(key);
      Codec<T>::write(w, item, 0);
    }
    w.endObject();
  }
  static bool isEmpty(const std::map<std::string, T>& items) { return items.empty(); }
};

// An optional member: empty when it holds nothing (written as null unless
// left out by kOmitEmpty); a value read fills it.
template <typename T>
struct Codec<std::optional<T>> {
  static std::string name() { return Codec<T>::name(); }
  static Status read(const Value& v, std::optional<T>& out) {
    T item{};
    Status st = Codec<T>::read(v, item);
    if (!st) return st;
    out = std::move(item);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& item, unsigned options) {
    if (!item) {
      w.null();
      return;
    }
    Codec<T>::write(w, *item, options);
  }
  static bool isEmpty(const std::optional<T>& item) { return !item.has_value(); }
};

template <JsonRecord R>
struct Codec<R> {
  static std::string name() { return "object"; }
  static Status read(const Value& v, R& out) { return R::jsonRecord().read(v, out); }
  static void write(Writer& w, const R& r, unsigned) { R::jsonRecord().write(w, r); }
  static bool isEmpty(const R&) { return false; }
};

// Reads a whole body into T. A body that is the literal null yields T's
// default (records and containers accept null).
template <typename T>
Result<T> decode(std::string_view text) {
  Result<Value> v = parse(text);
  if (!v) return std::move(v).error();
  T out{};
  if (!v->isNull()) {
    Status st = Codec<T>::read(*v, out);
    if (!st) return std::move(st).error();
  }
  return out;
}

template <typename T>
std::string encode(const T& value, int indent = 0, unsigned options = 0) {
  Writer w(indent);
  Codec<T>::write(w, value, options);
  return w.take();
}

}  // namespace ostik::json
