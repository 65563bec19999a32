// Text helpers shared by every command: quoting, padding, trimming and UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostik::text {

// Double-quoted, backslash-escaped form of `s` (the "%q" of message texts):
// \a \b \f \n \r \t \v \\ \" escapes; other control bytes and invalid UTF-8
// bytes as \xNN; non-printable code points as \uNNNN or \UNNNNNNNN; printable
// Unicode kept as is.
std::string quote(std::string_view s);

// `s` with every control character written as quote() writes it (\n, \r,
// \t, \x1b, \u0085, ...), and the line and paragraph separators U+2028 and
// U+2029 as \u2028 and \u2029, so that outside text cannot start a new line
// where it is written. Everything else, backslashes and invalid UTF-8 bytes
// included, is kept as it is: a text without such characters comes back
// unchanged.
std::string escapeControls(std::string_view s);

// Number of code points; each byte of an invalid sequence counts as one.
std::size_t runeCount(std::string_view s);

// How much of a value from outside a log line or a remembered decision
// keeps: a peer can send kilobytes where a name belongs.
inline constexpr std::size_t kQuotedValueLimit = 200;

// The first `limit` code points of `s` followed by "…" when `s` has more;
// `s` itself otherwise. Each byte of an invalid sequence counts as one code
// point, and no sequence is split.
std::string cut(std::string_view s, std::size_t limit = kQuotedValueLimit);
// quote(cut(s, limit)): a value from outside in a log line.
std::string quoteCut(std::string_view s, std::size_t limit = kQuotedValueLimit);

// "%-Ns": `s` followed by spaces up to `width` code points (never cut).
std::string padRight(std::string_view s, std::size_t width);
// "%Ns": spaces, then `s`, up to `width` code points (never cut).
std::string padLeft(std::string_view s, std::size_t width);

// True for code points with the Unicode White_Space property.
bool isSpace(char32_t c);

// `s` without leading and trailing white space (Unicode White_Space).
std::string_view trimSpace(std::string_view s);

// Percent-encoding: ASCII letters, digits and the bytes of `kept` stay as
// they are; every other byte becomes %XX (upper-case hex), except that a
// space becomes "+" under SpaceAs::kPlus (form encoding of query values).
enum class SpaceAs { kPercent, kPlus };
std::string percentEncode(std::string_view s, std::string_view kept,
                          SpaceAs space = SpaceAs::kPercent);
// The unreserved characters of a URL besides letters and digits: with them
// as `kept`, a value can never leave its path segment or query value.
inline constexpr std::string_view kUnreservedMarks = "-._~";

// The words of `s` between runs of ASCII white space (space, tab, line feed,
// carriage return, vertical tab, form feed); none for a blank `s`.
std::vector<std::string> fields(std::string_view s);

// ASCII-only case-insensitive comparison.
bool equalFoldAscii(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);

// Decodes one code point at the start of `s`. Returns the code point and its
// length in bytes; an invalid or truncated sequence yields U+FFFD and 1.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of `c`.
void appendRune(std::string& out, char32_t c);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool isValidUtf8(std::string_view s);

// `s` safe inside HTML text and double-quoted attribute values: & < > " '
// become character references; everything else is kept as is.
std::string htmlEscape(std::string_view s);

// `s` as one word for a POSIX shell: inside single quotes, each ' written as
// '\'' and the empty text as ''. Nothing inside is expanded by the shell.
std::string shellQuote(std::string_view s);

// `s` in the standard base64 alphabet with "=" padding (RFC 4648), as HTTP
// Basic credentials are written.
std::string base64Encode(std::string_view s);

}  // namespace ostik::text
