/*
 * Pins down the text formats around an event: the /claude command found in a comment, the stop and
 * broadcast messages, and the JSON form of WakeupEvent in both directions. The parser and the
 * decoder are driven by tables of inputs, the encoders by exact bytes. Writing and reading are
 * tied together by one event that is encoded, decoded and compared.
 */
#include "dispatcher/event.h"

#include <gtest/gtest.h>

namespace ostik::dispatcher {
namespace {

TEST(ParseClaudeCommand, Grammar) {
  struct Case {
    std::string body;
    bool found;
    bool stop;
    std::string intent;
  };
  // The first /claude in the body counts, in any letter case. White space after it is skipped,
  // line breaks included, and the intent is the rest of that line, trimmed. Stop or cancel must be
  // the whole line: "stop now" is ordinary work. No word boundary is needed, so "/claudette x"
  // yields "tte x".
  const Case cases[] = {
      {"please /CLAUDE Fix the flaky test", true, false, "Fix the flaky test"},
      {"Could you /claude rebase this\nThanks!", true, false, "rebase this"},
      {"Look here /claude   \n\n  look at the logs\nand more", true, false, "look at the logs"},
      {"/claude fix it\r\nthanks", true, false, "fix it"},
      {"/claude", true, false, ""},
      {"/claude \t \n  ", true, false, ""},
      {"/claude\xc2\xa0\xe2\x80\x83tidy up\xc2\xa0", true, false, "tidy up"},  // Unicode spaces
      {"Please /claude stop", true, true, ""},
      {"/claude Stop   ", true, true, ""},
      {"/claude CANCEL", true, true, ""},
      {"/claude cancel\nbecause it is wrong", true, true, ""},
      {"/claude \xc5\xbftop", true, true, ""},  // long s folds to s
      {"/claude stop now", true, false, "stop now"},
      {"/claude stopping", true, false, "stopping"},
      {"/claude a /claude b", true, false, "a /claude b"},
      {"/claudette x", true, false, "tte x"},
      {"no command here, just /claud and claude", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    ClaudeCommand got = parseClaudeCommand(c.body);
    EXPECT_EQ(got.found, c.found) << c.body;
    EXPECT_EQ(got.stop, c.stop) << c.body;
    EXPECT_EQ(got.intent, c.intent) << c.body;
  }
}

TEST(StopMsg, ExactBytes) {
  // Keys are in alphabetical order, and issue and repo stay even when zero or empty, unlike in
  // WakeupEvent. The number is passed on unchecked, as -1 shows.
  EXPECT_EQ(stopMsg("quillfen/ostik", 42),
            R"({"event":"stop","issue":42,"repo":"quillfen/ostik"})");
  EXPECT_EQ(stopMsg("", 0), R"({"event":"stop","issue":0,"repo":""})");
  EXPECT_EQ(stopMsg("a<b>&c", -1), R"({"event":"stop","issue":-1,"repo":"a\u003cb\u003e\u0026c"})");
}

TEST(BroadcastMsg, ExactBytes) {
  // The dash stays as plain UTF-8; only characters such as angle brackets and line breaks are
  // escaped.
  EXPECT_EQ(broadcastMsg("broadcast", "Please restart \u2014 now"),
            "{\"event\":\"broadcast\",\"message\":\"Please restart \u2014 now\"}");
  EXPECT_EQ(broadcastMsg("", "a\n<b>"), R"({"event":"","message":"a\n\u003cb\u003e"})");
}

TEST(WakeupEvent, WritesInFieldOrderAndOmitsEmptyMembers) {
  WakeupEvent bare;
  EXPECT_EQ(json::encode(bare), R"({"event":"","repo":""})");

  // The values are given by position, so they must follow the order in which the struct declares
  // its members.
  WakeupEvent full{"matrix_message", "o/r",  7,    "T <1>",   "u",
                   "line\nbreak",    "main", "ok", "!room:x", true};
  EXPECT_EQ(
      json::encode(full),
      R"({"event":"matrix_message","repo":"o/r","issue":7,"title":"T \u003c1\u003e","user":"u",)"
      R"("comment":"line\nbreak","branch":"main","status":"ok","matrix_room_id":"!room:x",)"
      R"("matrix_source":true})");

  Result<WakeupEvent> back = decodeWakeupEvent(json::encode(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(WakeupEvent, ReadingRules) {
  // Keys match in any letter case, unknown members are skipped, null leaves the default, and the
  // last of two equal keys wins.
  Result<WakeupEvent> evt = decodeWakeupEvent(
      R"({"EVENT":"issue_comment","Repo":"a/b","issue":9,"extra":{"x":[1,2]},"title":null,)"
      R"("user":"first","user":"second","MATRIX_SOURCE":false})");
  ASSERT_TRUE(evt.ok()) << evt.error().message();
  EXPECT_EQ(evt->event, "issue_comment");
  EXPECT_EQ(evt->repo, "a/b");
  EXPECT_EQ(evt->issue, 9);
  EXPECT_EQ(evt->title, "");
  EXPECT_EQ(evt->user, "second");

  // A bare null is accepted and gives an empty event, while an empty body or a list is refused
  // below.
  Result<WakeupEvent> null = decodeWakeupEvent("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, WakeupEvent{});

  // The largest 64-bit value still fits; one more, ending in 808, must be refused in the list
  // below and not wrap round.
  Result<WakeupEvent> big = decodeWakeupEvent(R"({"issue":9223372036854775807})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->issue, INT64_MAX);

  // Types are not converted: "42", 4.5 and 1 for a flag all fail. The last entry lacks its closing
  // brace.
  const char* invalid[] = {
      "",
      "[]",
      R"("issue_comment")",
      R"({"issue":"42"})",
      R"({"issue":4.5})",
      R"({"issue":9223372036854775808})",
      R"({"repo":5})",
      R"({"matrix_source":"true"})",
      R"({"matrix_source":1})",
      R"({"event":"x")",
  };
  for (const char* body : invalid) EXPECT_FALSE(decodeWakeupEvent(body).ok()) << body;
}

}  // namespace
}  // namespace ostik::dispatcher
