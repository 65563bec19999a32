/*
 * Takes requests apart for the fakes: headers, path and query are worked out from the raw fields
 * on each call, and nothing is cached. The target is split at its separators first and decoded
 * afterwards, so an encoded "?", "&" or "=" stays data.
 */
#include "fakes/fake_request.h"

#include "core/text.h"

namespace ostik::fakes {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalFoldAscii(key, name)) return value;
  }
  return "";
}

std::string FakeRequest::rawPath() const { return target.substr(0, target.find('?')); }

std::string FakeRequest::path() const { return percentDecode(rawPath()); }

std::vector<std::string> FakeRequest::query(std::string_view name) const {
  std::vector<std::string> values;
  const std::size_t mark = target.find('?');
  if (mark == std::string::npos) return values;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Names are compared decoded, with "+" as a blank. Without "=", eq is npos and the whole pair
    // is the name; its value is then "".
    if (percentDecode(pair.substr(0, eq), true) != name) continue;
    values.push_back(eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
  }
  return values;
}

std::string FakeRequest::queryValue(std::string_view name, bool* present) const {
  std::vector<std::string> values = query(name);
  // Tells "?page=" (present, empty) from a query without page.
  if (present != nullptr) *present = !values.empty();
  return values.empty() ? "" : values.front();
}

FakeReply jsonReply(int status, std::string body, HttpHeaders headers) {
  headers.emplace_back("Content-Type", "application/json");
  return FakeReply{status, std::move(body), std::move(headers)};
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. Decoding is a single pass, so
    // "%252F" becomes "%2F", and "%2B" stays a plus even with plusIsSpace.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64Decode(std::string_view s, bool* ok) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  *ok = false;
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : s) {
    const std::size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) return "";
    // Bits shifted out at the top were already written. "TWE=": 19 and 22 give 1238, and 1238 >> 4
    // is 77, "M", with 4 bits left; adding 4 gives "a", and the last 2 bits are dropped.
    bits = bits << 6 | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  *ok = true;
  return out;
}

}  // namespace ostik::fakes
