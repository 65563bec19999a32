/*
 * Checks the JSON layer in both directions: decode fills structs from text, encode writes them
 * back, and parse with encodeValue does the same for values without a struct. Inner and Sample
 * describe their members once through a Record, and that one table drives reading and writing
 * alike. The rest pins down what callers can rely on: which of several members with one name wins,
 * how strings and doubles are spelled, how the canonical style differs from the preserving one,
 * and which errors are reported.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostik::json {
namespace {

// A struct takes part by offering jsonRecord(), which names its members in the order they are
// written. The table is a function-local static, built on first use and shared by later calls.
// `count` is left out of the output while it is 0.
struct Inner {
  std::string name;
  int64_t count = 0;
  static const Record<Inner>& jsonRecord() {
    static const auto kR =
        Record<Inner>().field("name", &Inner::name).field("count", &Inner::count, kOmitEmpty);
    return kR;
  }
};

// Puts the ways of writing an empty member side by side: `text` and `at` are written regardless,
// `number`, `flag` and `ratio` are left out, an empty `items` becomes null, and an empty `by_name`
// stays {}.
struct Sample {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  double ratio = 0;
  Timestamp at;
  std::vector<Inner> items;
  std::map<std::string, Inner> byName;
  static const Record<Sample>& jsonRecord() {
    static const auto kR = Record<Sample>()
                               .field("text", &Sample::text)
                               .field("number", &Sample::number, kOmitEmpty)
                               .field("flag", &Sample::flag, kOmitEmpty)
                               .field("ratio", &Sample::ratio, kOmitEmpty)
                               .field("at", &Sample::at)
                               .field("items", &Sample::items, kNullIfEmpty)
                               .field("by_name", &Sample::byName);
    return kR;
  }
};

TEST(JsonRead, AppliesTheMemberRules) {
  struct Case {
    const char* body;
    std::string text;
    int64_t number;
    bool flag;
  };
  // The last three fields are what the record must hold after reading `body`; a member the body
  // does not name keeps its default. The same goes for null, both as a member's value and as the
  // whole document.
  const Case cases[] = {
      {R"({"text":"a","number":7,"flag":true})", "a", 7, true},
      {R"({"TEXT":"a","Number":7})", "a", 7, false},                 // any letter case
      {R"({"Text":"folded","text":"exact"})", "exact", 0, false},    // later wins
      {R"({"text":"exact","TEXT":"folded"})", "folded", 0, false},   // later wins, any case
      {R"({"text":null,"number":null,"flag":null})", "", 0, false},  // null leaves empty
      {R"({"other":[1,{"x":2}],"text":"kept"})", "kept", 0, false},  // unknown ignored
      {R"({"number":-9223372036854775808})", "", INT64_MIN, false},
      {R"( {"text":"a\u00e9\ud83d\ude00"} )", "a\xc3\xa9\xf0\x9f\x98\x80", 0, false},
      {"{\"text\":\"bad\xff\"}", "bad\xef\xbf\xbd", 0, false},   // invalid UTF-8 read as U+FFFD
      {R"({"text":"x\ud800y\udc00\ud800\ud83d\ude00\\ud800"})",  // lone surrogates too
       "x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\\ud800", 0, false},
      {"null", "", 0, false},
  };
  for (const Case& c : cases) {
    Result<Sample> s = decode<Sample>(c.body);
    ASSERT_TRUE(s.ok()) << c.body << ": " << s.error().message();
    EXPECT_EQ(s->text, c.text) << c.body;
    EXPECT_EQ(s->number, c.number) << c.body;
    EXPECT_EQ(s->flag, c.flag) << c.body;
  }
}

TEST(JsonRead, WrongTypesMakeTheRecordInvalid) {
  // An integer member takes integer spelling only: 1e3 is refused although it equals 1000, and
  // 9223372036854775808 is one more than int64_t holds. A wrong type deep inside, such as the
  // string in items[0].count, fails the whole record. The bodies from `{"text":"a"} x` on are not
  // valid JSON at all.
  for (const char* body :
       {R"({"text":1})", R"({"number":"12"})", R"({"number":4.5})", R"({"number":1e3})",
        R"({"number":9223372036854775808})", R"({"flag":"true"})", R"({"flag":1})",
        R"({"items":{}})", R"({"items":[{"count":"x"}]})", R"({"at":"yesterday"})", R"([])",
        R"("text")", R"(12)", R"({"text":"a"} x)", R"({"text":)", "", "{'a':1}"}) {
    EXPECT_FALSE(decode<Sample>(body).ok()) << body;
  }
  EXPECT_EQ(parse(R"({"text":)").error().message(), "unexpected end of JSON input");
  // The brackets are never closed either, but the depth limit is met first and is what gets
  // reported.
  EXPECT_EQ(parse(std::string(20000, '[')).error().message(), "exceeded max depth");
}

// A NUL byte is no end of the text: whatever precedes it, the text is not JSON.
TEST(JsonRead, NulByteAnywhereIsASyntaxError) {
  using namespace std::string_literals;
  // The s suffix gives these literals their full length; as plain character pointers they would
  // end at the first NUL and hide what is tested.
  for (const std::string& body : {"123\0"s, "123\0 456"s, "{}\0"s, "\0"s, " \0{}"s, "[1,\0 2]"s,
                                  "\"a\0b\""s, "tru\0"s, "{\"a\":1}\n\0"s, "{\"a\":\0"s}) {
    Result<Value> v = parse(body);
    EXPECT_FALSE(v.ok()) << testing::PrintToString(body);
  }
  EXPECT_EQ(
      parse("123\0"s).error().message(),
      "parse error at line 1, column 4: syntax error while parsing value - invalid character NUL");
  EXPECT_EQ(
      parse("{\n \"a\": 1}\n\0"s).error().message(),
      "parse error at line 3, column 1: syntax error while parsing value - invalid character NUL");
  // An earlier fault is still the one reported.
  EXPECT_EQ(parse("[x\0]"s).error().message(), parse("[x]"s).error().message());
  // Escaped, it is an ordinary character.
  EXPECT_EQ(parse(R"("a\u0000b")").value().asString(), "a\0b"s);
}

TEST(JsonWrite, RecordsKeepFieldOrderAndOmissions) {
  Sample s;
  // A default Timestamp is the first instant of year 1, not 1970, and is written like any other
  // time.
  EXPECT_EQ(encode(s), R"({"text":"","at":"0001-01-01T00:00:00Z","items":null,"by_name":{}})");

  s.text = "<a & b>";
  s.number = 3;
  s.flag = true;
  s.ratio = 1.5;
  s.at = Timestamp(0, 0, 0);
  s.items = {{"x", 0}, {"y", 2}};
  // Given as b, then a, but a std::map iterates by key, so "a" is written first.
  s.byName = {{"b", {"B", 0}}, {"a", {"A", 1}}};
  EXPECT_EQ(encode(s),
            R"({"text":"\u003ca \u0026 b\u003e","number":3,"flag":true,"ratio":1.5,)"
            R"("at":"1970-01-01T00:00:00Z","items":[{"name":"x"},{"name":"y","count":2}],)"
            R"("by_name":{"a":{"name":"A","count":1},"b":{"name":"B"}}})");
}

// An optional member is left out, or written null, while it holds nothing.
TEST(JsonWrite, OptionalMembersRoundTrip) {
  // Both members are optional and differ only in kOmitEmpty: without a value, `kept` disappears
  // and `shown` is written as null.
  struct Holder {
    std::optional<Inner> kept;
    std::optional<Inner> shown;
    static const Record<Holder>& jsonRecord() {
      static const auto kR =
          Record<Holder>().field("kept", &Holder::kept, kOmitEmpty).field("shown", &Holder::shown);
      return kR;
    }
  };
  EXPECT_EQ(encode(Holder{}), R"({"shown":null})");
  // `kept` holds a value whose own count is 0. The member is written, and only the count inside it
  // is left out.
  const Holder full{Inner{"a", 0}, Inner{"b", 2}};
  const std::string text = encode(full);
  EXPECT_EQ(text, R"({"kept":{"name":"a"},"shown":{"name":"b","count":2}})");
  Result<Holder> back = decode<Holder>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->kept.has_value());
  EXPECT_EQ(back->kept->name, "a");
  EXPECT_EQ(back->shown->count, 2);
  Result<Holder> nulls = decode<Holder>(R"({"kept":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->kept.has_value());
  // A bad value inside an optional is an error and is not read as "no value".
  EXPECT_FALSE(decode<Holder>(R"({"kept":{"count":"x"}})").ok());
}

TEST(JsonWrite, IndentsByTwoSpaces) {
  Sample s;
  s.items = {{"x", 1}};
  // The second argument is the number of spaces for each level. The empty map stays {} on its line
  // instead of being opened over two.
  EXPECT_EQ(encode(s, 2),
            "{\n"
            "  \"text\": \"\",\n"
            "  \"at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"count\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"by_name\": {}\n"
            "}");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xe2\x80\x94 caf\xc3\xa9", "\"\xe2\x80\x94 caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteString(c.in), c.want) << c.want;
}

TEST(JsonWrite, DoublesInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to 1e20; the neighbours 1e-7 and 1e21 switch to an
  // exponent. 9007199254740993 is 2^53 + 1, which no double can hold, so it has already become
  // ...992 before it is formatted.
  const Case cases[] = {
      {1.50, "1.5"},
      {1.0, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDouble(c.in), c.want) << c.want;
}

TEST(JsonValue, CanonicalStyleSortsKeysAndCarriesDoubles) {
  Result<Value> v = parse(R"({"z":1.50,"a":{"y":1.0,"b":[2,3e0]},"m":"<x>","a2":true,"z":2})");
  ASSERT_TRUE(v.ok());
  // Canonical style sorts the keys at every level, keeps the last of duplicate keys ("z" is 2) and
  // passes numbers through a double, so 1.0 becomes 1 and 3e0 becomes 3. Preserving style keeps
  // the order, both "z" members and the spelling 1.50. Strings are escaped alike in both.
  EXPECT_EQ(encodeValue(*v, ValueStyle::kCanonical),
            R"({"a":{"b":[2,3],"y":1},"a2":true,"m":"\u003cx\u003e","z":2})");
  EXPECT_EQ(encodeValue(*v, ValueStyle::kPreserve),
            R"({"z":1.50,"a":{"y":1.0,"b":[2,3e0]},"m":"\u003cx\u003e","a2":true,"z":2})");
  // The price of going through a double: integers beyond 2^53 can change.
  EXPECT_EQ(encodeValue(*parse("9007199254740993"), ValueStyle::kCanonical), "9007199254740992");
}

// "-0" is an integer to integer fields but keeps its sign as a double, so the
// canonical form reads back to itself.
TEST(JsonValue, NegativeZeroKeepsItsSignAsADouble) {
  Result<Value> v = parse(R"({"a":[-0,0,-0.0,"-0",-01e0],"-0":-0})");
  ASSERT_FALSE(v.ok());  // -01e0 has a leading zero
  v = parse(R"({"a":[-0,0,-0.0,"-0", -0 ,-0e0],"-0":-0})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const std::string canonical = encodeValue(*v, ValueStyle::kCanonical);
  EXPECT_EQ(canonical, R"({"-0":-0,"a":[-0,0,-0,"-0",-0,-0]})");
  EXPECT_EQ(encodeValue(*parse(canonical), ValueStyle::kCanonical), canonical);
  // Only the spaces around the fourth number are dropped; each zero keeps the spelling it came
  // with.
  EXPECT_EQ(encodeValue(*v, ValueStyle::kPreserve), R"({"a":[-0,0,-0.0,"-0",-0,-0e0],"-0":-0})");

  // Both members start at 1, so that a zero afterwards must have come from the text.
  struct Numbers {
    int64_t whole = 1;
    double real = 1;
    static const Record<Numbers>& jsonRecord() {
      static const auto kRecord =
          Record<Numbers>().field("whole", &Numbers::whole).field("real", &Numbers::real);
      return kRecord;
    }
  };
  Result<Numbers> n = decode<Numbers>(R"({"whole":-0,"real":-0})");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->whole, 0);
  EXPECT_TRUE(std::signbit(n->real));
}

TEST(JsonValue, FindPrefersExactNames) {
  Result<Value> v = parse(R"({"Slot":"folded","slot":"exact","SLOT":"later"})");
  ASSERT_TRUE(v.ok());
  // The exact name wins although a folded match follows it. Without an exact one, as for "sLoT",
  // the last folded match is taken. has() compares exactly and does not fold.
  EXPECT_EQ(v->find("slot")->asString(), "exact");
  EXPECT_EQ(v->find("sLoT")->asString(), "later");
  EXPECT_EQ(v->find("other"), nullptr);
  EXPECT_TRUE(v->has("Slot"));
  EXPECT_FALSE(v->has("sLoT"));
}

TEST(JsonValue, NamesFoldLikeUnicodeLetters) {
  // The long s and the Kelvin sign are case variants of s and k.
  Result<Value> v = parse(
      "{\"\xc5\xbflot\":\"long s\",\"\\u212Aey\":\"kelvin\",\"\xc3\xa9t\xc3\xa9\":\"summer\"}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_NE(v->find("SLOT"), nullptr);
  EXPECT_EQ(v->find("SLOT")->asString(), "long s");
  ASSERT_NE(v->find("key"), nullptr);
  EXPECT_EQ(v->find("key")->asString(), "kelvin");
  EXPECT_EQ(v->find("\xc3\xa9T\xc3\xa9")->asString(), "summer");
  // Folding joins letter cases only: an accent still counts, and a name that is merely the start
  // of another does not match.
  EXPECT_EQ(v->find("ete"), nullptr);
  EXPECT_EQ(v->find("slo"), nullptr);
}

}  // namespace
}  // namespace ostik::json
