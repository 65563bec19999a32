#include "core/json_plain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ostik::json {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every document reads to the same value or the same error through parse()
// as through the general reader alone; `plain` says whether the quick reader
// takes it, so that a change which quietly sends everything to the general
// reader shows too.
TEST(JsonPlain, ReadsWhatTheGeneralReaderReadsOrLeavesItToIt) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {R"({"event":"action_run","repo":"quillfen/ostik","issue":12,"draft":false})", true},
      {" \t\r\n{ \"a\" : [ 1 , -2 , true , null , { } , [ ] ] } \n", true},
      {R"({"a":1,"A":2,"a":3})", true},  // duplicates kept, in order
      {R"("caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \u20ac")", true},
      {"\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"", true},
      {R"("\u0000")", true},
      {"0", true},
      {"-0", true},  // an integer 0 whose double is -0
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {nested(128), true},
      // Left to the general reader, which reads them:
      {"1234567890123456789", false},
      {"18446744073709551615", false},
      {"1.5", false},
      {"-0.0", false},
      {"1e3", false},
      {R"("\ud83d\ude00")", false},
      {R"("\ud800")", false},  // a lone surrogate reads as U+FFFD
      {"\"\xff\"", false},     // so does invalid UTF-8 in a string
      {"\xef\xbb\xbf{}", false},
      {nested(129), false},
      // And the errors, word for word:
      {"", false},
      {"{", false},
      {R"({"a":})", false},
      {R"({"a" 1})", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"01", false},
      {"-", false},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"\"abc", false},
      {"\"a\tb\"", false},
      {R"("\x")", false},
      {R"("\u12g4")", false},
      {"1 2", false},
      {std::string("{}\0", 3), false},
      {"\xff", false},
      {nested(10001), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const std::optional<Value> plain = parsePlain(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    const Result<Value> general = parseGeneral(c.text);
    const Result<Value> read = parse(c.text);
    ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(general));
    if (!general) {
      EXPECT_FALSE(plain);
      EXPECT_EQ(read.error().message(), general.error().message());
      continue;
    }
    EXPECT_TRUE(identical(*read, *general));
    if (plain) {
      EXPECT_TRUE(identical(*plain, *general));
    }
  }
}

TEST(JsonPlain, NegativeZeroKeepsItsSign) {
  const std::optional<Value> v = parsePlain("[-0,0]");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::signbit(v->asArray()[0].asNumber().d));
  EXPECT_FALSE(std::signbit(v->asArray()[1].asNumber().d));
  EXPECT_FALSE(identical(v->asArray()[0], v->asArray()[1]));
}

}  // namespace
}  // namespace ostik::json
