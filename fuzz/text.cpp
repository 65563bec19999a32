// The quoting, padding and trimming helpers of message texts, against their
// own invariants, and the removal of hidden text from what an agent reads.
// The first byte picks a width for the padding.
#include <string>

#include "core/invisible_text.h"
#include "core/printable_ranges.h"
#include "core/text.h"
#include "support.h"

using namespace ostik;

namespace {

// The text a POSIX shell reads from one single-quoted word of shellQuote.
std::string shellUnquote(std::string_view word) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && word[i] == '\\' && i + 1 < word.size()) {
      out += word[++i];
    } else {
      out += word[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = data[0];
  const std::string_view s = fuzz::asText(data + 1, size - 1);
  const std::size_t runes = text::runeCount(s);

  // Each invalid byte is one code point, and one U+FFFD once made valid.
  const std::string valid = text::toValidUtf8(s);
  FUZZ_CHECK(text::isValidUtf8(valid), valid);
  FUZZ_CHECK(text::runeCount(valid) == runes, s);
  FUZZ_CHECK(text::isValidUtf8(s) == (valid == s), s);

  // %q: one line of printable, valid UTF-8 between double quotes.
  const std::string q = text::quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  FUZZ_CHECK(text::isValidUtf8(q), q);
  for (char c : q) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F, q);
  }

  // %-Ns and %Ns: the text whole, spaces up to the width, never cut.
  const std::size_t padded = std::max(runes, width);
  const std::string right = text::padRight(s, width);
  FUZZ_CHECK(right.starts_with(s), right);
  FUZZ_CHECK(right.size() == s.size() + (padded - runes), right);
  FUZZ_CHECK(right.find_first_not_of(' ', s.size()) == std::string::npos, right);
  const std::string left = text::padLeft(s, width);
  FUZZ_CHECK(left.ends_with(s), left);
  FUZZ_CHECK(left.size() == s.size() + (padded - runes), left);
  FUZZ_CHECK(left.find_first_not_of(' ') >= padded - runes, left);

  // Trimming takes white space off both ends only, and only once.
  const std::string_view trimmed = text::trimSpace(s);
  FUZZ_CHECK(s.find(trimmed) != std::string_view::npos, s);
  FUZZ_CHECK(text::trimSpace(trimmed) == trimmed, s);
  if (!trimmed.empty()) {
    FUZZ_CHECK(!text::isSpace(text::decodeRune(trimmed).rune) || !text::decodeRune(trimmed).valid,
               s);
  }

  // A shell word reads back as the text.
  const std::string word = text::shellQuote(s);
  FUZZ_CHECK(shellUnquote(word) == s, word);

  // Hidden text: once removed, nothing of it is left (no comment opening, no
  // invisible character but the joints of emoji), so a second pass changes
  // nothing; a text that loses nothing comes back byte for byte.
  const text::StrippedText shown = text::stripInvisible(s);
  FUZZ_CHECK(text::runeCount(shown.text) <= runes, shown.text);
  FUZZ_CHECK(shown.text.find("<!--") == std::string::npos, shown.text);
  FUZZ_CHECK(shown.removed.none() == (shown.text == s), s);
  for (std::size_t i = 0; i < shown.text.size();) {
    const text::DecodedRune r = text::decodeRune(std::string_view(shown.text).substr(i));
    FUZZ_CHECK(!r.valid || r.rune == 0x200D || !text::isFormatRune(r.rune), shown.text);
    FUZZ_CHECK(!r.valid || r.rune < 0xE0000 || r.rune > 0xE007F, shown.text);
    i += r.size;
  }
  const text::StrippedText again = text::stripInvisible(shown.text);
  FUZZ_CHECK(again.text == shown.text && again.removed.none(), shown.text);

  // Lower-casing keeps the length and compares equal without regard to case.
  const std::string lower = text::toLowerAscii(s);
  FUZZ_CHECK(lower.size() == s.size() && text::equalFoldAscii(lower, s), s);
  return 0;
}
