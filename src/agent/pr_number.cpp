/*
 * Reads a positive number from the start of an argument in two passes. parsePrNumber collects the
 * longest run of characters that could belong to a number, choosing the allowed digits by prefix;
 * parseToken then converts that token strictly, with overflow checks, and asks underscoresOk about
 * separators. A token that was collected can therefore still be refused.
 */
#include "agent/pr_number.h"

#include <limits>
#include <string>

#include "core/text.h"

namespace ostik::agent {

namespace {

// Sets the ASCII case bit, so 'X' (0x58) becomes 'x' (0x78). Other characters change too ('_'
// becomes 0x7F), so the result is fit only for comparison with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  // Above every base in use, so the single test d >= base in parseToken rejects foreign characters
  // as well as digits too large for the base.
  return 99;
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__2" and "1_" fail.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A whole token in base-0 form (sign, prefix, digits, underscores) to a
// signed 64-bit value; nullopt on a syntax error or overflow.
std::optional<int64_t> parseToken(std::string_view token) {
  std::string_view s = token;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are required so that something follows the prefix. A bare "0x" falls to the
    // octal branch, where 'x' is no digit, and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // For a lone "0" this leaves no digits, and the loop below gives 0.
      base = 8;
      s.remove_prefix(1);
    }
  }

  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::nullopt;
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. In base 10 with d = 6
    // the limit is 1844674407370955160; one more would give 2^64.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(token)) return std::nullopt;

  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (n > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  // The negative range reaches one further, to 2^63. That magnitude has no positive int64_t to
  // negate, so it is returned as min() directly.
  if (n > kMaxPositive + 1) return std::nullopt;
  return n == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
}

}  // namespace

std::optional<int64_t> parsePrNumber(std::string_view arg) {
  std::size_t i = 0;
  while (i < arg.size()) {
    const text::DecodedRune r = text::decodeRune(arg.substr(i));
    if (!r.valid || !text::isSpace(r.rune)) break;
    i += r.size;
  }

  std::string token;
  if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) token += arg[i++];

  std::string_view digits = "0123456789_";
  // With it set, a token of "0" alone passes the check for missing digits.
  bool sawZero = false;  // a leading 0 is a digit of its own
  if (i < arg.size() && arg[i] == '0') {
    token += arg[i++];
    sawZero = true;
    digits = "01234567_";
    if (i < arg.size()) {
      switch (arg[i]) {
        case 'b':
        case 'B':
          digits = "01_";
          token += arg[i++];
          break;
        case 'o':
        case 'O':
          token += arg[i++];
          break;
        case 'x':
        case 'X':
          digits = "0123456789aAbBcCdDeEfF_";
          token += arg[i++];
          break;
        default:
          break;
      }
    }
  }
  // An underscore is collected even when no digit follows: "180_abc" gives "180_", which
  // parseToken refuses, whereas "0b102" gives "0b10", which is 2.
  const std::size_t before = token.size();
  while (i < arg.size() && digits.find(arg[i]) != std::string_view::npos) token += arg[i++];
  if (!sawZero && token.size() == before) return std::nullopt;

  std::optional<int64_t> n = parseToken(token);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace ostik::agent
