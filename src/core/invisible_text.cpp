#include "core/invisible_text.h"

#include <fmt/format.h>

#include "core/printable_ranges.h"
#include "core/text.h"

namespace ostik::text {
namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";

bool isZeroWidth(char32_t c) { return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF; }

bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

// The tag block holds unassigned code points besides the tags themselves;
// all of them are ignored by renderers, so all of them go.
bool isInvisible(char32_t c) { return isFormatRune(c) || (c >= 0xE0000 && c <= 0xE007F); }

// What the emoji joined by a zero-width joiner are made of: pictographs of
// these blocks (arrows, symbols, dingbats, the emoji planes) and the emoji
// presentation selector.
bool joinsEmoji(char32_t c) {
  return (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F;
}

// The last code point of `s`, which holds only what decodeRune accepted or
// single bytes; 0 when there is none or it is not valid.
char32_t lastRune(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const DecodedRune r = decodeRune(s.substr(start));
  return r.valid && r.size == s.size() - start ? r.rune : 0;
}

void countRemoved(char32_t c, InvisibleCount& count) {
  if (isZeroWidth(c)) {
    ++count.zeroWidth;
  } else if (isBidiControl(c)) {
    ++count.bidiControls;
  } else {
    ++count.otherFormat;
  }
}

}  // namespace

InvisibleCount& InvisibleCount::operator+=(const InvisibleCount& more) {
  htmlComments += more.htmlComments;
  zeroWidth += more.zeroWidth;
  bidiControls += more.bidiControls;
  otherFormat += more.otherFormat;
  return *this;
}

std::string InvisibleCount::describe() const {
  std::string out;
  auto add = [&](std::size_t n, std::string_view one, std::string_view many) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, n == 1 ? one : many);
  };
  add(htmlComments, "HTML comment", "HTML comments");
  add(zeroWidth, "zero-width character", "zero-width characters");
  add(bidiControls, "bidirectional control", "bidirectional controls");
  add(otherFormat, "other invisible character", "other invisible characters");
  return out;
}

StrippedText stripInvisible(std::string_view s) {
  StrippedText result;
  std::string& out = result.text;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = decodeRune(s.substr(i));
    if (r.valid && isInvisible(r.rune)) {
      const bool emojiJoint =
          r.rune == kZeroWidthJoiner && joinsEmoji(lastRune(out)) && i + r.size < s.size() && [&] {
            const DecodedRune next = decodeRune(s.substr(i + r.size));
            return next.valid && joinsEmoji(next.rune);
          }();
      if (!emojiJoint) {
        countRemoved(r.rune, result.removed);
        i += r.size;
        continue;
      }
    }
    // Stray bytes are kept whole only when nothing is removed (see below):
    // written as U+FFFD, two of them can never be joined into a character
    // by taking out what stood between them.
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      appendRune(out, 0xFFFD);
    }
    i += r.size;
    // Looked for in what is kept, so that invisible characters or a removed
    // comment between its parts cannot hide an opening.
    if (out.ends_with(kCommentOpen)) {
      out.resize(out.size() - kCommentOpen.size());
      ++result.removed.htmlComments;
      const std::string_view rest = s.substr(i);
      if (rest.starts_with(">")) {
        i += 1;  // <!-->
      } else if (rest.starts_with("->")) {
        i += 2;  // <!--->
      } else {
        const std::size_t close = rest.find(kCommentClose);
        i = close == std::string_view::npos ? s.size() : i + close + kCommentClose.size();
      }
    }
  }
  if (result.removed.none()) result.text = std::string(s);
  return result;
}

}  // namespace ostik::text
