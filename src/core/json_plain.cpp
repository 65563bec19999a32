/*
 * Reads a JSON text in a single forward pass by recursive descent, building the Value tree as it
 * goes. One cursor into the text is shared by all steps: each consumes what it recognises and
 * hands its result back through an out parameter. The first false travels up through every level
 * and becomes an empty optional, with no position or reason kept. That result therefore means "not
 * plain" and does not tell malformed text from valid JSON outside the plain shape.
 */
#include "core/json_plain.h"

#include <cstdint>
#include <string>

#include "core/text.h"

namespace ostik::json {

namespace {

// The root is read at depth 0 and each container adds one, so 128 nested arrays pass and the 129th
// is refused. This also bounds the recursion.
constexpr int kMaxPlainDepth = 128;
constexpr std::size_t kMaxPlainDigits = 18;  // every such integer fits int64_t

// Each step returns false where the document leaves the plain shape; the
// general reader then reads it from the start.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : s_(text) {}

  std::optional<Value> document() {
    Value root;
    skipSpace();
    if (!value(root, 0)) return std::nullopt;
    skipSpace();
    // Without this check, "1 2" would be accepted as 1.
    if (at_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  bool value(Value& out, int depth) {
    if (at_ == s_.size()) return false;
    switch (s_[at_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        // The result is set before the word is checked, so after a false return it may hold a
        // value that must not be used.
        out = Value(true);
        return word("true");
      case 'f':
        out = Value(false);
        return word("false");
      case 'n':
        out = Value();
        return word("null");
      default:
        return integer(out);
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxPlainDepth) return false;
    ++at_;  // {
    Object members;
    skipSpace();
    if (take('}')) {
      out = Value(std::move(members));
      return true;
    }
    // A comma always leads to another name, so a trailing one as in {"a":1,} fails when string()
    // meets the brace. In array(), [1,] fails in integer(), which finds no digit.
    do {
      skipSpace();
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      Value member;
      if (!value(member, depth)) return false;
      members.emplace_back(std::move(name), std::move(member));
      skipSpace();
    } while (take(','));
    if (!take('}')) return false;
    out = Value(std::move(members));
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxPlainDepth) return false;
    ++at_;  // [
    Array elements;
    skipSpace();
    if (take(']')) {
      out = Value(std::move(elements));
      return true;
    }
    do {
      skipSpace();
      Value element;
      if (!value(element, depth)) return false;
      elements.push_back(std::move(element));
      skipSpace();
    } while (take(','));
    if (!take(']')) return false;
    out = Value(std::move(elements));
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      // A run of bytes that stand for themselves.
      const std::size_t start = at_;
      while (at_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[at_]);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++at_;
      }
      // Plain runs are appended in one piece; only a quote, backslash, control or non-ASCII byte
      // ends a run.
      out.append(s_.substr(start, at_ - start));
      if (at_ == s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[at_]);
      if (b == '"') {
        ++at_;
        return true;
      }
      if (b == '\\') {
        if (!escape(out)) return false;
      } else if (b >= 0x80) {
        const text::DecodedRune r = text::decodeRune(s_.substr(at_));
        if (!r.valid) return false;
        out.append(s_.substr(at_, r.size));
        at_ += r.size;
      } else {
        return false;  // a control character must be escaped
      }
    }
    return false;
  }

  bool escape(std::string& out) {
    if (at_ + 1 >= s_.size()) return false;
    const char c = s_[at_ + 1];
    if (c == 'u') {
      // Surrogates, paired or not, are the general reader's.
      const int unit = escapedUnit(s_, at_);
      if (unit < 0 || (unit >= 0xD800 && unit <= 0xDFFF)) return false;
      at_ += 6;
      text::appendRune(out, static_cast<char32_t>(unit));
      return true;
    }
    at_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      default:
        return false;
    }
  }

  // An integer without fraction or exponent; "-0" keeps its sign as a double.
  bool integer(Value& out) {
    const bool negative = take('-');
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    const std::size_t digits = at_ - start;
    // The sign is not counted: "-7" has one digit, a lone "-" none. "0" passes, "007" does not.
    if (digits == 0 || digits > kMaxPlainDigits || (s_[start] == '0' && digits > 1)) return false;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) return false;
    int64_t magnitude = 0;
    for (std::size_t k = start; k < at_; ++k) magnitude = magnitude * 10 + (s_[k] - '0');
    const int64_t i = negative ? -magnitude : magnitude;
    // An int64_t has no negative zero, so "-0" gives i = 0 and only d carries the sign; "-12"
    // gives -12 in both.
    const double d = negative && magnitude == 0 ? -0.0 : static_cast<double>(i);
    out = Value(Number{Number::Kind::kInt, i, 0, d, {}});
    return true;
  }

  bool word(std::string_view w) {
    // What follows is not checked here: "truex" passes, then fails in the caller, which expects a
    // comma, a closing bracket or the end.
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) {
      ++at_;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Value> parsePlain(std::string_view text) { return PlainReader(text).document(); }

}  // namespace ostik::json
