/*
 * Splits a URL into scheme and host, and checks the other parts without keeping them. parseUrl
 * cuts off the fragment, then parseWithoutFragment takes the scheme, query, authority and path
 * from the rest in that order. unescape does the checking for host, user info, path and fragment,
 * with stricter rules for hosts. The pieces are views into the caller's text until the scheme and
 * host are copied into the result. hostName works on such a result and strips port and brackets.
 */
#include "forgejo/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik::forgejo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts; anything else gives a meaningless number. "F" gives 70 -
// 65 + 10 = 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
    // UTF-8 text would be refused without the cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off "scheme:" when the text starts with one. A ":" before any
// scheme character ("://x") is an error; anything else that is not a scheme
// character means there is no scheme at all.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "3000:x" has none and is returned whole.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair<std::string, std::string_view>{text::toLowerAscii(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Which rules unescape applies: kHost and kZone limit the characters, while the other three only
// need well-formed escapes.
enum class Part { kHost, kZone, kUserPassword, kPath, kFragment };

// Characters a host may hold as they are (everything else must be escaped,
// and escaping is only allowed for bytes outside ASCII).
bool hostCharAllowed(char c) {
  constexpr std::string_view kMarks = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlpha(c) || isDigit(c) || kMarks.find(c) != std::string_view::npos;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the "%". For a cut-off "%4" the index test fails first, before
      // s[i + 2] is read, and substr quotes just what is there.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error(fmt::format("invalid URL escape {}", text::quote(s.substr(i, 3))));
      }
      std::string_view escape = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte, which a host must not escape: "%41" is refused,
      // "%C3" passes. "%25" is let through because it introduces a zone.
      if (part == Part::kHost && hexValue(s[i + 1]) < 8 && escape != "%25") {
        return Error(fmt::format("invalid URL escape {}", text::quote(escape)));
      }
      int value = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
      // A zone may escape ASCII too, but only a blank, "%" or what a host may hold anyway: "%20"
      // passes, "%2F" does not.
      if (part == Part::kZone && value < 0x80 && value != ' ' && escape != "%25" &&
          !hostCharAllowed(static_cast<char>(value))) {
        return Error(fmt::format("invalid URL escape {}", text::quote(escape)));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostCharAllowed(c)) {
      return Error(fmt::format("invalid character {} in host name", text::quote(s.substr(i, 1))));
    }
    out += c;
    ++i;
  }
  return out;
}

// Checks the form only: nothing at all, or ":" followed by any number of digits, including none.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", text::quote(colonPort)));
    }
    // An IPv6 zone starts at "%25" within the brackets and has its own escape rules, so the text
    // is decoded in three pieces: "[fe80::1%25eth0]:3000" is cut into "[fe80::1", "%25eth0" and
    // "]:3000", and becomes "[fe80::1%eth0]:3000".
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::kHost);
      if (!a) return a;
      auto b = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!b) return b;
      auto c = unescape(host.substr(close), Part::kHost);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", text::quote(colonPort)));
    }
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view s) {
  constexpr std::string_view kMarks = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return isAlpha(c) || isDigit(c) || kMarks.find(c) != std::string_view::npos;
  });
}

Result<std::string> parseAuthority(std::string_view authority) {
  // The last "@" divides the two, so an "@" within the user info does not end up in the host.
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
    // Decoded only to find bad escapes, since validUserinfo lets any "%" through; the text itself
    // is not kept.
    auto decoded = unescape(userinfo, Part::kUserPassword);
    if (!decoded) return decoded;
  }
  return host;
}

Result<ParsedUrl> parseWithoutFragment(std::string_view raw) {
  if (hasControlByte(raw)) return Error("net/url: invalid control character in URL");
  ParsedUrl url;
  if (raw == "*") return url;
  auto scheme = splitScheme(raw);
  if (!scheme) return std::move(scheme).error();
  url.scheme = scheme->first;
  std::string_view rest = scheme->second;

  // Both branches cut at the first "?", so the query is neither kept nor checked for escapes.
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    // Such a result has a scheme but an empty host, which callers have to expect for
    // "localhost:3000".
    if (!url.scheme.empty()) return url;  // opaque: "mailto:x", "host:3000"
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return std::move(host).error();
    url.host = std::move(*host);
  }
  // Decoded only so that a bad escape in the path is reported.
  auto path = unescape(rest, Part::kPath);
  if (!path) return std::move(path).error();
  return url;
}

}  // namespace

// The fragment goes first, so that a "?" or "/" behind the "#" is not taken for part of the
// address. Its own escapes are checked last, and only that error quotes the whole text.
Result<ParsedUrl> parseUrl(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view withoutFragment = raw.substr(0, hash);
  auto url = parseWithoutFragment(withoutFragment);
  if (!url) {
    return Error(fmt::format("parse {}: {}", text::quote(withoutFragment), url.error().message()));
  }
  if (hash != std::string_view::npos) {
    auto fragment = unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment) {
      return Error(fmt::format("parse {}: {}", text::quote(raw), fragment.error().message()));
    }
  }
  return url;
}

std::string hostName(const ParsedUrl& url) {
  std::string_view host = url.host;
  // The port test keeps an IPv6 address whole: in "[::1]" the last colon is followed by "1]",
  // which is no port, so only the brackets go and "::1" is left. "[::1]:3000" loses ":3000" first
  // and ends the same.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace ostik::forgejo
