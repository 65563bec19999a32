/*
 * Runs parseSpan over good and bad texts, comparing the seconds or the whole error message, and
 * checks the sentence expiredComment builds for a two-hour look-back.
 */
#include "dispatcher/catch_up.h"

#include <gtest/gtest.h>

#include <string>

namespace ostik::dispatcher {
namespace {

TEST(CatchUpSpan, ReadsSpansAndRefusesTheRest) {
  struct Case {
    std::string text;
    int64_t seconds;  // -1: refused
  };
  // Units add up, so 2h30m is 2 * 3600 + 30 * 60 = 9000. A bare number is refused unless it is 0,
  // and the twenty-digit count, too large for 64 bits, is refused too.
  const Case cases[] = {
      {"0", 0},        {"24h", 86400},
      {"90m", 5400},   {"90min", 5400},
      {"2h30m", 9000}, {"45s", 45},
      {"1d", 86400},   {"", -1},
      {"24", -1},      {"h", -1},
      {"-5m", -1},     {"5 m", -1},
      {"1w", -1},      {"99999999999999999999h", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::chrono::seconds> span = parseSpan("catch-up", c.text);
    if (c.seconds < 0) {
      ASSERT_FALSE(span.ok());
      EXPECT_EQ(span.error().message(),
                "invalid --catch-up \"" + c.text + "\": want a span such as 24h, 90m or 0");
    } else {
      ASSERT_TRUE(span.ok()) << span.error().message();
      EXPECT_EQ(span->count(), c.seconds);
    }
  }
}

TEST(CatchUpSpan, TheExpiredAnswerSaysTheLookBackInWords) {
  EXPECT_EQ(expiredComment(std::chrono::hours(2)),
            "This request was made while the dispatcher was down and is older than 2 h; comment "
            "again to retry.");
}

}  // namespace
}  // namespace ostik::dispatcher
