// Text that a reader of a rendered page cannot see, taken out of text that a
// program will read: HTML comments, which Markdown hides, and invisible
// format characters (zero-width spaces and joiners, bidirectional controls,
// the byte order mark, the soft hyphen, tag characters, every other code
// point of general category Cf), which hide or reorder what is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostik::text {

// What stripInvisible removed, by kind; each character counts once.
struct InvisibleCount {
  std::size_t htmlComments = 0;
  std::size_t zeroWidth = 0;     // U+200B–U+200D, U+2060, U+FEFF
  std::size_t bidiControls = 0;  // U+202A–U+202E, U+2066–U+2069, U+200E, U+200F, U+061C
  std::size_t otherFormat = 0;  // the rest of category Cf, and the whole tag block U+E0000–U+E007F

  bool none() const { return htmlComments + zeroWidth + bidiControls + otherFormat == 0; }
  InvisibleCount& operator+=(const InvisibleCount& more);
  // "1 HTML comment, 2 zero-width characters, 1 bidirectional control,
  // 3 other invisible characters", the kinds with a count only; "" for none.
  std::string describe() const;
  bool operator==(const InvisibleCount&) const = default;
};

struct StrippedText {
  std::string text;
  InvisibleCount removed;
};

// `s` without its HTML comments and invisible format characters.
// - A comment runs from "<!--" to the next "-->" ("<!-->" and "<!--->" are
//   whole comments too, as Markdown reads them); one never closed runs to the
//   end. Invisible characters are dropped before comments are looked for, so
//   "<!\u200B--" opens one, and a comment that removing another one brings
//   together ("<!<!-- -->--") goes as well.
// - A zero-width joiner between two pictographs (the joints of an emoji such
//   as a family or a rainbow flag) is kept; every other one goes.
// - Everything else is kept as it is: a text without hidden parts comes back
//   byte for byte, invalid UTF-8 included. When something is removed, each
//   invalid byte becomes U+FFFD, so that stray bytes on both sides of what
//   went cannot join into a character. The result holds no "<!--" and no
//   removable character, so stripping it again changes nothing.
StrippedText stripInvisible(std::string_view s);

}  // namespace ostik::text
