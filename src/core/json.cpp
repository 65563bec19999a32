#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_plain.h"
#include "core/text.h"

namespace ostik::json {

// ---------------------------------------------------------------- values

double Number::toDouble() const {
  switch (kind) {
    case Kind::kInt:
      return d;  // static_cast<double>(i), except -0 for the literal "-0"
    case Kind::kUint:
      return static_cast<double>(u);
    case Kind::kFloat:
      return d;
  }
  return d;
}

namespace {

// The ASCII letter a member name's code point folds to under Unicode simple
// case folding, upper-cased; 0 for anything else. Only two non-ASCII code
// points fold to ASCII letters: the long s and the Kelvin sign.
char foldedAscii(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b);
  }
  const auto r = text::decodeRune(s.substr(i));
  i += r.size;
  if (r.valid && r.rune == 0x17F) return 'S';
  if (r.valid && r.rune == 0x212A) return 'K';
  return 0;
}

}  // namespace

// Field names are ASCII, so letters are compared after folding to ASCII
// upper case; any other non-ASCII code point matches only itself.
bool equalFoldKey(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t ai = i, bj = j;
    const char x = foldedAscii(a, i);
    const char y = foldedAscii(b, j);
    if (x == 0 || y == 0) {
      if (a.substr(ai, i - ai) != b.substr(bj, j - bj)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& [name, value] : asObject()) {
    if (name == key)
      exact = &value;
    else if (equalFoldKey(name, key))
      folded = &value;
  }
  return exact != nullptr ? exact : folded;
}

bool Value::has(std::string_view key) const {
  if (!isObject()) return false;
  return std::any_of(asObject().begin(), asObject().end(),
                     [&](const Member& m) { return m.first == key; });
}

bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.asBool() == b.asBool();
    case Value::Type::kNumber: {
      const Number& x = a.asNumber();
      const Number& y = b.asNumber();
      return x.kind == y.kind && x.i == y.i && x.u == y.u && x.d == y.d &&
             std::signbit(x.d) == std::signbit(y.d) && x.text == y.text;
    }
    case Value::Type::kString:
      return a.asString() == b.asString();
    case Value::Type::kArray:
      return std::equal(a.asArray().begin(), a.asArray().end(), b.asArray().begin(),
                        b.asArray().end(), identical);
    case Value::Type::kObject:
      return std::equal(a.asObject().begin(), a.asObject().end(), b.asObject().begin(),
                        b.asObject().end(), [](const Member& x, const Member& y) {
                          return x.first == y.first && identical(x.second, y.second);
                        });
  }
  return false;
}

const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "value";
}

// ---------------------------------------------------------------- parsing

namespace {

// Deeper documents are refused: the tree is walked recursively when it is
// written and destroyed.
constexpr std::size_t kMaxDepth = 10000;

// Builds a Value tree from the parser's events, keeping member order and
// duplicate names (a later duplicate must be able to win).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `negativeZeros`: the places, in document order among the number
  // literals, of those written "-0".
  explicit TreeBuilder(std::vector<std::size_t> negativeZeros)
      : negativeZeros_(std::move(negativeZeros)) {}

  bool null() override { return add(Value()); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override {
    // The parser reads "-0" as the integer 0; as a double it keeps its sign.
    const bool negativeZero =
        std::binary_search(negativeZeros_.begin(), negativeZeros_.end(), numbers_++);
    return add(
        Value(Number{Number::Kind::kInt, i, 0, negativeZero ? -0.0 : static_cast<double>(i), {}}));
  }
  bool number_unsigned(number_unsigned_t u) override {
    ++numbers_;
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      return add(Value(
          Number{Number::Kind::kInt, static_cast<int64_t>(u), 0, static_cast<double>(u), {}}));
    }
    return add(Value(Number{Number::Kind::kUint, 0, u, static_cast<double>(u), {}}));
  }
  bool number_float(number_float_t d, const string_t& literal) override {
    ++numbers_;
    return add(Value(Number{Number::Kind::kFloat, 0, 0, d, literal}));
  }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    errorPosition_ = position;
    errorText_ = ex.what();
    return false;
  }

  Value takeRoot() { return std::move(root_); }
  bool tooDeep() const { return tooDeep_; }
  std::size_t errorPosition() const { return errorPosition_; }
  const std::string& errorText() const { return errorText_; }

 private:
  // Places a finished value into its parent (or as the root) and returns it.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.isArray()) {
      parent.asArray().push_back(std::move(v));
      return &parent.asArray().back();
    }
    parent.asObject().emplace_back(std::move(pendingKey_), std::move(v));
    return &parent.asObject().back().second;
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<std::size_t> negativeZeros_;
  std::size_t numbers_ = 0;
  Value root_;
  std::vector<Value*> stack_;
  std::string pendingKey_;
  bool tooDeep_ = false;
  std::size_t errorPosition_ = 0;
  std::string errorText_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error while parsing value - invalid literal; last read: 'x'" without the
// bracketed prefix.
std::string cleanParseError(const std::string& what) {
  const auto close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "\uXXXX" escape of a surrogate without its partner is valid JSON text,
// but the parser refuses it; such an escape reads as U+FFFD, like an invalid
// byte. The replacement has the same length, so error positions stay true.
void replaceLoneSurrogates(std::string_view input, std::string& out) {
  bool inString = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(input, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    const int next = escapedUnit(input, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (out.empty()) out.assign(input);
    out.replace(i, 6, "\\ufffd");
    i += 5;
  }
}

// The places, in document order among the number literals outside strings,
// of those written exactly "-0". Meaningful only for text that parses.
std::vector<std::size_t> negativeZeroIntegers(std::string_view input) {
  std::vector<std::size_t> found;
  if (input.find("-0") == std::string_view::npos) return found;
  constexpr std::string_view kNumberChars = "+-.0123456789eE";
  bool inString = false;
  std::size_t index = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < input.size() && kNumberChars.find(input[end]) != std::string_view::npos) ++end;
      if (input.substr(i, end - i) == "-0") found.push_back(index);
      ++index;
      i = end - 1;
    }
  }
  return found;
}

// The error of a NUL byte at `at`, with its line and column counted as the
// parser counts them.
Error nulError(std::string_view input, std::size_t at) {
  const std::string_view before = input.substr(0, at);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
  return Error(
      fmt::format("parse error at line {}, column {}: syntax error while parsing value - "
                  "invalid character NUL",
                  line, column));
}

}  // namespace

int escapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

Result<Value> parse(std::string_view input) {
  if (std::optional<Value> plain = parsePlain(input)) return std::move(*plain);
  return parseGeneral(input);
}

Result<Value> parseGeneral(std::string_view input) {
  // Invalid UTF-8 inside strings reads as U+FFFD; elsewhere it stays a syntax
  // error either way.
  std::string sanitized;
  if (!text::isValidUtf8(input)) {
    sanitized = text::toValidUtf8(input);
    input = sanitized;
  }
  std::string withoutLoneSurrogates;
  replaceLoneSurrogates(input, withoutLoneSurrogates);
  if (!withoutLoneSurrogates.empty()) input = withoutLoneSurrogates;
  // Vectors hold Values and may be reallocated while the builder keeps
  // pointers to open containers: that is safe because only the innermost open
  // container receives children, and it is the last element of its parent.
  TreeBuilder builder(negativeZeroIntegers(input));
  const bool ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  // The parser takes a NUL byte for the end of the input, so "123\0x" would
  // read as 123. A NUL is invalid everywhere in JSON text (inside strings it
  // must be escaped), so where the parser stopped at one, the text is wrong
  // right there.
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    if (ok || builder.errorPosition() > nul) return nulError(input, nul);
  }
  if (!ok) {
    if (builder.tooDeep()) return Error("exceeded max depth");
    if (builder.errorPosition() >= input.size()) return Error("unexpected end of JSON input");
    return Error(cleanParseError(builder.errorText()));
  }
  return builder.takeRoot();
}

// ---------------------------------------------------------------- writing

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const auto r = text::decodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string formatDouble(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no form for these
  char buf[64];
  const double abs = std::fabs(v);
  const bool scientific = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (scientific) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.object) return;  // key() did the separating
  if (top.count > 0) out_ += ',';
  if (indent_ > 0) newline(stack_.size());
  ++top.count;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::endObject() {
  const bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && indent_ > 0) newline(stack_.size());
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::endArray() {
  const bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && indent_ > 0) newline(stack_.size());
  out_ += ']';
}

void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (indent_ > 0) newline(stack_.size());
  ++top.count;
  appendEscaped(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendEscaped(out_, s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::number(double v) {
  beforeValue();
  out_ += formatDouble(v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::rawNumber(std::string_view literal) {
  beforeValue();
  out_ += literal;
}

void writeValue(Writer& w, const Value& value, ValueStyle style) {
  switch (value.type()) {
    case Value::Type::kNull:
      w.null();
      return;
    case Value::Type::kBool:
      w.boolean(value.asBool());
      return;
    case Value::Type::kString:
      w.string(value.asString());
      return;
    case Value::Type::kNumber: {
      const Number& n = value.asNumber();
      if (style == ValueStyle::kCanonical) {
        w.number(n.toDouble());
      } else if (n.kind == Number::Kind::kInt && n.i == 0 && std::signbit(n.d)) {
        w.rawNumber("-0");
      } else if (n.kind == Number::Kind::kInt) {
        w.integer(n.i);
      } else if (n.kind == Number::Kind::kUint) {
        w.unsignedInteger(n.u);
      } else if (!n.text.empty()) {
        w.rawNumber(n.text);
      } else {
        w.number(n.d);
      }
      return;
    }
    case Value::Type::kArray:
      w.beginArray();
      for (const Value& element : value.asArray()) writeValue(w, element, style);
      w.endArray();
      return;
    case Value::Type::kObject: {
      w.beginObject();
      if (style == ValueStyle::kPreserve) {
        for (const auto& [key, member] : value.asObject()) {
          w.key(key);
          writeValue(w, member, style);
        }
      } else {
        // The later of two equal names wins, as in a map filled in order.
        std::map<std::string_view, const Value*> sorted;
        for (const auto& [key, member] : value.asObject()) sorted.insert_or_assign(key, &member);
        for (const auto& [key, member] : sorted) {
          w.key(key);
          writeValue(w, *member, style);
        }
      }
      w.endObject();
      return;
    }
  }
}

std::string encodeValue(const Value& value, ValueStyle style, int indent) {
  Writer w(indent);
  writeValue(w, value, style);
  return w.take();
}

// ---------------------------------------------------------------- codecs

Error unmarshalTypeError(const Value& value, std::string_view goal) {
  return Error(
      fmt::format("cannot unmarshal {} into value of type {}", typeName(value.type()), goal));
}

std::string unmarshalFieldError(std::string_view key, std::string_view cause) {
  return fmt::format("field {}: {}", key, cause);
}

Status Codec<std::string>::read(const Value& v, std::string& out) {
  if (!v.isString()) return unmarshalTypeError(v, name());
  out = v.asString();
  return {};
}

Status Codec<int64_t>::read(const Value& v, int64_t& out) {
  if (!v.isNumber() || v.asNumber().kind != Number::Kind::kInt) {
    if (v.isNumber()) {
      const Number& n = v.asNumber();
      return Error(fmt::format("cannot unmarshal number {} into value of type {}",
                               n.kind == Number::Kind::kUint ? fmt::format("{}", n.u) : n.text,
                               name()));
    }
    return unmarshalTypeError(v, name());
  }
  out = v.asNumber().i;
  return {};
}

Status Codec<int>::read(const Value& v, int& out) {
  int64_t wide = 0;
  Status st = Codec<int64_t>::read(v, wide);
  if (!st) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Error(fmt::format("cannot unmarshal number {} into value of type {}", wide, name()));
  }
  out = static_cast<int>(wide);
  return {};
}

Status Codec<bool>::read(const Value& v, bool& out) {
  if (!v.isBool()) return unmarshalTypeError(v, name());
  out = v.asBool();
  return {};
}

Status Codec<double>::read(const Value& v, double& out) {
  if (!v.isNumber()) return unmarshalTypeError(v, name());
  out = v.asNumber().toDouble();
  if (!std::isfinite(out)) {
    return Error(
        fmt::format("cannot unmarshal number {} into value of type {}", v.asNumber().text, name()));
  }
  return {};
}

Status Codec<Timestamp>::read(const Value& v, Timestamp& out) {
  if (!v.isString()) return unmarshalTypeError(v, name());
  Result<Timestamp> t = Timestamp::parse(v.asString());
  if (!t) return std::move(t).error();
  out = *t;
  return {};
}

}  // namespace ostik::json
