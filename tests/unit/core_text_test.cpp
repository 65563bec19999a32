/*
 * Exercises the string helpers of ostik::text, mostly with tables of input and expected output.
 * Quoting, control escaping, cutting, padding and trimming work on UTF-8 code points and need a
 * rule for bytes that are not valid UTF-8, so many inputs are written as raw byte escapes.
 * Splitting into fields, percent encoding, HTML escaping and Base64 are defined on ASCII
 * characters or single bytes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace ostik::text {
namespace {

TEST(Quote, EscapesLikeMessageTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                         // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xe0\xa3\xa2", R"("\u08e2")"},               // format character
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xf1\x90\x80\x80", R"("\U00050000")"},       // unassigned plane
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark is printable
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17 is a mark
      {"/tmp/ostik-slot-1", R"("/tmp/ostik-slot-1")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(EscapeControls, OnlyWhatCouldBreakALineIsEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Since backslashes are kept, the result cannot be turned back: a line feed and a written-out \n
  // look the same afterwards. The last input shows what the escaping prevents, as its raw line
  // feed would start a second line that reads like a genuine log entry. Inputs with a zero byte
  // give their length, because a plain literal would end there.
  const Case cases[] = {
      // Kept as they are, backslashes and quotes included.
      {"", ""},
      {"dispatcher: slot ostik-slot-1 marked free", "dispatcher: slot ostik-slot-1 marked free"},
      {R"(ignoring event type "push\n" at C:\dir)", R"(ignoring event type "push\n" at C:\dir)"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"bad\xff\xc3", "bad\xff\xc3"},
      // Escaped as quote() escapes them.
      {"a\nb\rc\td\ve\ff\ag\bh", R"(a\nb\rc\td\ve\ff\ag\bh)"},
      {std::string("\x00\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(nel\u0085ls\u2028ps\u2029)"},
      {"fix/x\n2026/12/17 21:00:00 dispatcher: slot ostik-slot-1 marked free",
       R"(fix/x\n2026/12/17 21:00:00 dispatcher: slot ostik-slot-1 marked free)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.want;
}

TEST(Cut, KeepsTheFirstCodePointsAndMarksTheCut) {
  // Repeats a whole sequence, as std::string(n, c) can repeat just a single byte.
  auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // The limit counts what is kept, and the ellipsis comes on top: 200 letters pass unchanged,
  // while 201 become 200 and the mark. A limit of 0 leaves only the mark of a text that is not
  // empty.
  const Case cases[] = {
      {"", 200, ""},
      {"mira", 200, "mira"},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + ellipsis},
      // Code points, not bytes: no sequence is split.
      {times("\xc3\xa9", 201), 200, times("\xc3\xa9", 200) + ellipsis},
      {times("\xf0\x9f\x98\x80", 3), 2, times("\xf0\x9f\x98\x80", 2) + ellipsis},
      // Each byte of invalid UTF-8 counts as one.
      {std::string(300, '\xff'), 200, std::string(200, '\xff') + ellipsis},
      {"abcdef", 3, "abc" + ellipsis},
      {"abc", 0, ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.in, c.limit), c.want) << c.in.size();

  // Quoting cuts first, so escapes never break a sequence or grow the cut.
  EXPECT_EQ(quoteCut("say \"hi\""), quote("say \"hi\""));
  EXPECT_EQ(quoteCut(std::string(65536, 'u')), "\"" + std::string(200, 'u') + ellipsis + "\"");
  // 201 line feeds are cut to 200 and then escaped to 400 characters. Escaping first would have
  // left room for only 100 of them.
  EXPECT_EQ(quoteCut(std::string(201, '\n')), "\"" + times("\\n", 200) + ellipsis + "\"");
}

TEST(Pad, CountsCodePointsNotBytes) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  // These three code points take five bytes, so counting bytes would add no padding at all.
  EXPECT_EQ(padRight("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
  // A text wider than the column is returned whole, never cut.
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(padLeft("\xe2\x80\x94", 3), "  \xe2\x80\x94");
  EXPECT_EQ(padLeft("12", 2), "12");
  // The invalid byte counts as one. The literal is split because b is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(runeCount("a\xff"
                      "b"),
            3u);
}

TEST(TrimSpace, UsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only the ends are trimmed, so the space in "a b" stays. An invalid byte is not white space and
  // stops the trimming.
  const Case cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x"},  // NEL, NBSP, ideographic space
      {"\xe2\x80\x80\xe2\x80\x8a x\xe2\x80\xa8\xe2\x80\xa9",
       "x"},                                           // en quad..hair space, separators
      {"\xe2\x80\xaf\xe2\x81\x9fx\xe1\x9a\x80", "x"},  // narrow nbsp, medium math space, ogham
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"\xff ", "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenSetOnly) {
  struct Case {
    std::string_view in;
    std::string_view kept;
    SpaceAs space;
    std::string_view want;
  };
  // Letters and digits stay without being listed; kept only adds marks to them, so with "$:" the !
  // and @ are still encoded. With kPlus a space becomes +, so a real + has to become %2B to be
  // told apart. Encoding goes byte by byte, which turns the two bytes of one accented letter into
  // %C3%A9.
  const Case cases[] = {
      {"aZ09-._~", kUnreservedMarks, SpaceAs::kPercent, "aZ09-._~"},
      {"a/b?c#d%e", kUnreservedMarks, SpaceAs::kPercent, "a%2Fb%3Fc%23d%25e"},
      {"a b+c", kUnreservedMarks, SpaceAs::kPlus, "a+b%2Bc"},
      {"a b", kUnreservedMarks, SpaceAs::kPercent, "a%20b"},
      {"!$:@", "$:", SpaceAs::kPercent, "%21$:%40"},
      {std::string_view("\0\x7f\xc3\xa9", 4), "", SpaceAs::kPercent, "%00%7F%C3%A9"},
      {"", kUnreservedMarks, SpaceAs::kPlus, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percentEncode(c.in, c.kept, c.space), c.want) << c.in;
}

TEST(Fields, SplitAtRunsOfAsciiWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::fields(""), V{});
  EXPECT_EQ(text::fields(" \t\r\n\v\f"), V{});
  EXPECT_EQ(text::fields("one"), V{"one"});
  // Runs of white space, and white space at either end, give no empty words.
  EXPECT_EQ(text::fields("  a=1\tb=2\n\nc=3 "), (V{"a=1", "b=2", "c=3"}));
  // Commas and non-ASCII spaces belong to the words.
  EXPECT_EQ(text::fields("a,b\u00a0c d"), (V{"a,b\u00a0c", "d"}));
}

TEST(Utf8, ReplacesInvalidSequences) {
  EXPECT_TRUE(isValidUtf8("h\xc3\xa9"));
  // Both sequences have plausible lead and continuation bytes, so checking that pattern is not
  // enough: the first would decode to the surrogate U+D800, the second to a slash in two bytes.
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // overlong
  // The bytes ef bf bd are U+FFFD, the replacement character; the letters on both sides are kept.
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(HtmlEscape, LeavesNoMarkupOrAttributeBreakout) {
  // An ampersand that the escaping itself produces must not be escaped again, or < would end up as
  // &amp;lt;.
  EXPECT_EQ(htmlEscape(R"(<script>alert("x" & 'y')</script>)"),
            "&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;");
  EXPECT_EQ(htmlEscape("caf\xc3\xa9 \xe2\x80\x94 plain"), "caf\xc3\xa9 \xe2\x80\x94 plain");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");  // escaped again, never taken as markup
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, want;
  };
  // Three bytes make four characters; one byte left over gives two characters and ==, two give
  // three and =. The last case expects a slash, so this is the standard alphabet and not the one
  // for URLs.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"root:pw", "cm9vdDpwdw=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::base64Encode(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace ostik::text
