/*
 * Checks how repeated command-line values become slot configurations in two steps. parseSlotFlags
 * builds the list from name=URL values, then applySlotTokens looks slots up by name in that list
 * and fills in their tokens in place, so it has to run second. Both stop at the first bad value,
 * and the tests compare the whole error text because it quotes the refused value: in full for a
 * URL, with the token masked.
 */
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

namespace ostik::dispatcher {
namespace {

// Joins name, URL and token with visible separators, so one comparison covers order, count and
// stray spaces as well as the fields.
std::vector<std::string> describe(const std::vector<SlotConfig>& slots) {
  std::vector<std::string> out;
  for (const SlotConfig& s : slots) out.push_back(s.name + " | " + s.url + " | " + s.token);
  return out;
}

TEST(ParseSlotFlags, SplitsAtTheFirstEqualsSignOnly) {
  // Nothing is trimmed, split at commas or merged: the third value stays one slot, and the
  // repeated name gives two.
  Result<std::vector<SlotConfig>> slots = parseSlotFlags({
      "ostik-slot-1=http://127.0.0.1:19999",
      "a=http://h:1/x=y",
      "b=http://h:1,c=http://h:2",
      " spaced = http://h:3 ",
      "ostik-slot-1=http://127.0.0.1:20000",
  });
  ASSERT_TRUE(slots.ok()) << slots.error().message();
  EXPECT_EQ(describe(*slots), (std::vector<std::string>{
                                  "ostik-slot-1 | http://127.0.0.1:19999 | ",
                                  "a | http://h:1/x=y | ",
                                  "b | http://h:1,c=http://h:2 | ",
                                  " spaced  |  http://h:3  | ",
                                  "ostik-slot-1 | http://127.0.0.1:20000 | ",
                              }));
  EXPECT_TRUE(parseSlotFlags({})->empty());
}

TEST(ParseSlotFlags, RefusesTheFirstMalformedValueWhole) {
  // In the fourth case the empty value is reported, not the later "b", which is malformed too.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"slot-1"}, R"(invalid --slot "slot-1": expected name=URL)"},
      {{"=http://x"}, R"(invalid --slot "=http://x": expected name=URL)"},
      {{"slot-1="}, R"(invalid --slot "slot-1=": expected name=URL)"},
      {{"a=http://h", "", "b"}, R"(invalid --slot "": expected name=URL)"},
      {{"tab\tname"}, R"(invalid --slot "tab\tname": expected name=URL)"},
  };
  for (const auto& [values, message] : cases) {
    Result<std::vector<SlotConfig>> slots = parseSlotFlags(values);
    ASSERT_FALSE(slots.ok()) << message;
    EXPECT_EQ(slots.error().message(), message);
  }
}

TEST(ApplySlotTokens, SetsTokensOnTheLastSlotOfAName) {
  std::vector<SlotConfig> slots = *parseSlotFlags({"a=http://1", "b=http://2", "a=http://3"});
  // Both values for a go to index 2, so second replaces first there and index 0 keeps its empty
  // token.
  ASSERT_TRUE(applySlotTokens(slots, {"a=first", "b=tok=with=equals", "a=second"}).ok());
  EXPECT_EQ(describe(slots), (std::vector<std::string>{
                                 "a | http://1 | ",
                                 "b | http://2 | tok=with=equals",
                                 "a | http://3 | second",
                             }));
  EXPECT_TRUE(applySlotTokens(slots, {}).ok());
}

TEST(ApplySlotTokens, Refusals) {
  // Without an equals sign the whole value is masked, as it may be the token itself; "a=" is shown
  // as it stands, having no token to hide.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // The token never shows: errors reach terminals and the journal.
      {{"a"}, R"(invalid --slot-token "***": expected name=token)"},
      {{"=tok"}, R"(invalid --slot-token "=***": expected name=token)"},
      {{"a="}, R"(invalid --slot-token "a=": expected name=token)"},
      {{"slot-9=tok"}, R"(--slot-token "slot-9=***": no --slot named "slot-9")"},
      // The first error ends the step, whichever kind it is.
      {{"a=ok", "slot-9=x", "bad"}, R"(--slot-token "slot-9=***": no --slot named "slot-9")"},
  };
  for (const auto& [values, message] : cases) {
    // Each case needs fresh slots, since applySlotTokens changes the list it is given.
    std::vector<SlotConfig> slots = *parseSlotFlags({"a=http://1"});
    Status st = applySlotTokens(slots, values);
    ASSERT_FALSE(st.ok()) << message;
    EXPECT_EQ(st.error().message(), message);
  }
}

}  // namespace
}  // namespace ostik::dispatcher
