// Which code points count as printable when a text is quoted: letters,
// marks, numbers, punctuation and symbols (general categories L, M, N, P, S)
// and the ASCII space. Everything else (controls, format characters,
// separators, surrogates, private use, unassigned) is shown as an escape.
#pragma once

namespace ostik::text {

bool isPrintableRune(char32_t c);

// Format characters (general category Cf): invisible, yet read by whatever
// reads the text (zero-width spaces and joiners, bidirectional controls, the
// byte order mark, the soft hyphen, tag characters, ...).
bool isFormatRune(char32_t c);

}  // namespace ostik::text
