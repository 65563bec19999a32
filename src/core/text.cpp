/*
 * Reads and rewrites UTF-8 text for padding, cutting, trimming, quoting and escaping. The
 * functions that care about code points go through decodeRune and step on by the size it returns,
 * which is at least 1 for non-empty input, so broken input cannot stall their loops. Functions
 * whose special characters are all ASCII, such as fields, shellQuote and htmlEscape, walk plain
 * bytes instead: the bytes of a multi-byte UTF-8 sequence are all 0x80 or above and cannot be
 * taken for one of those characters. Nothing is kept between calls.
 */
#include "core/text.h"

#include <cstdint>

#include "core/printable_ranges.h"

namespace ostik::text {

// The lead byte fixes how many continuation bytes follow, the smallest value that length may hold
// and the first payload bits; each continuation byte adds six more. E2 80 A6 starts with c = 2,
// becomes 0x80 and then 0x2026. A size of 0 comes back only for empty input.
DecodedRune decodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  if (s.empty()) return {0xFFFD, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF), a lead that could only start an overlong form
    // (0xC0, 0xC1) or one beyond U+10FFFF (0xF5 and up).
    return kBad;
  }
  if (s.size() < need + 1) return kBad;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (b & 0x3F);
  }
  // The bit pattern alone is not enough: E0 80 80 is well formed but spells 0 in three bytes,
  // below the minimum of 0x800. Surrogates have no valid UTF-8 form either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBad;
  return {c, need + 1, true};
}

// Takes `c` as it comes, without refusing surrogates or values above 0x10FFFF; the callers here
// pass decoded code points or U+FFFD. U+20AC falls in the three-byte range and becomes E2 82 AC.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = decodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto r = decodeRune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      // One replacement for each bad byte, three bytes long in the output, so `out` can outgrow
      // the space reserved above.
      appendRune(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s.substr(i)).size;
  return n;
}

std::string cut(std::string_view s, std::size_t limit) {
  std::size_t bytes = 0;
  for (std::size_t runes = 0; bytes < s.size(); ++runes) {
    // Tested only while bytes remain, so a text of exactly `limit` code points comes back whole:
    // with a limit of 3, "abc" stays and "abcd" becomes "abc…".
    if (runes == limit) return std::string(s.substr(0, bytes)) + "…";
    bytes += decodeRune(s.substr(bytes)).size;
  }
  return std::string(s);
}

// Cutting comes first, so the limit counts characters of the source rather than of their escapes,
// and no escape is cut in half.
std::string quoteCut(std::string_view s, std::size_t limit) { return quote(cut(s, limit)); }

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = runeCount(s); n < width; ++n) out += ' ';
  return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
  const std::size_t n = runeCount(s);
  // The comparison guards the unsigned subtraction, which would wrap to a huge count for a text
  // wider than `width`.
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

// Expects a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes, as in
// "à" (C3 A0).
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into `s` and lives no longer than the text behind it. An invalid byte
// counts as text and ends the trimming on its side.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto r = decodeRune(s.substr(start));
    if (!r.valid || !isSpace(r.rune)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const auto r = decodeRune(s.substr(begin, end - begin));
    // The decoded sequence must fill the whole stretch up to `end`. With E2 80 A8 followed by a
    // stray 80, decoding gives a valid U+2028 of three bytes in a stretch of four; without the
    // size test the stray byte would be trimmed along with it.
    if (!r.valid || r.size != end - begin || !isSpace(r.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(" \t\n\r\v\f", i);
    if (i == std::string_view::npos) break;
    std::size_t end = s.find_first_of(" \t\n\r\v\f", i);
    if (end == std::string_view::npos) end = s.size();
    words.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string percentEncode(std::string_view s, std::string_view kept, SpaceAs space) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // `kept` is looked at before the space rule, so a space listed there stays a space even under
    // kPlus. Encoding goes byte by byte: "é" becomes %C3%A9.
    if (alphanumeric || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits of `value`, highest first and zero-padded: 0x85 with 4
// digits gives 0085. Higher bits are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends the escape of a character quote() does not keep as it is: the
// short escapes of C, else \xNN for an ASCII control and \uNNNN or
// \UNNNNNNNN for the rest.
void appendEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

// Control characters (C0, DEL, C1) and the two Unicode line breaks.
bool breaksLines(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

// Backslashes are not escaped, so the result cannot be turned back: a line feed and a literal
// backslash followed by "n" come out the same.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += s[i++];
      continue;
    }
    const auto r = decodeRune(s.substr(i));
    // A lone byte 0x85 is invalid UTF-8, not the control U+0085, and so goes through unchanged.
    if (r.valid && breaksLines(r.rune)) {
      appendEscape(out, r.rune);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto r = decodeRune(s.substr(i));
    // Only the first byte of a bad sequence is written; decoding resumes at the next byte, which
    // may start a valid character.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.rune;
    i += r.size;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (isPrintableRune(c)) {
      appendRune(out, c);
    } else {
      appendEscape(out, c);
    }
  }
  out += '"';
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes the word, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string base64Encode(std::string_view s) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const auto n = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
                   static_cast<unsigned char>(s[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += kDigits[n >> 6 & 63];
    out += kDigits[n & 63];
  }
  // One or two bytes are left over. The missing low bits count as zero and "=" fills the group to
  // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t rest = s.size() - i; rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += rest == 2 ? kDigits[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass, so the "&" of a reference just written is not escaped again.
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ostik::text
