/*
 * Checks conversions between times or durations and their texts. A Timestamp is built from seconds
 * since 1970, nanoseconds and a zone offset in seconds; format() writes the clock of that zone,
 * and parse() must accept what format() wrote. clockTime and durationInWords shorten values for
 * reading, while parseDuration reads strictly and reports a bad text through its Result.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace ostik {
namespace {

TEST(Timestamp, FormatsRfc3339WithNanoseconds) {
  struct Case {
    Timestamp t;
    std::string want;
  };
  // A default Timestamp is the start of year 1, not 1970. Trailing zeros of the fraction are
  // dropped, so 1000 ns reads .000001. The offset shifts the written clock but not the instant:
  // with 3600, 03:21:19Z becomes 04:21:19+01:00.
  const Case cases[] = {
      {Timestamp(), "0001-01-01T00:00:00Z"},
      {Timestamp(0, 0, 0), "1970-01-01T00:00:00Z"},
      {Timestamp(1765768879, 500000000, 0), "2025-12-15T03:21:19.5Z"},
      {Timestamp(1765768879, 123456789, 3600), "2025-12-15T04:21:19.123456789+01:00"},
      {Timestamp(1765768879, 1000, -5 * 3600 - 30 * 60), "2025-12-14T21:51:19.000001-05:30"},
      {Timestamp(951782400, 0, 0), "2000-02-29T00:00:00Z"},
      {Timestamp(-1, 0, 0), "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.format(), c.want);
  EXPECT_TRUE(Timestamp().isZero());
  EXPECT_FALSE(Timestamp(0, 0, 0).isZero());
}

TEST(Timestamp, ParsesWhatItWrites) {
  const Timestamp samples[] = {Timestamp(), Timestamp(1765768879, 123456789, 3600),
                               Timestamp(1765768879, 1000, -19800), Timestamp(951782400, 0, 0)};
  for (const Timestamp& t : samples) {
    Result<Timestamp> back = Timestamp::parse(t.format());
    ASSERT_TRUE(back.ok()) << t.format();
    EXPECT_EQ(*back, t) << t.format();
  }
}

TEST(Timestamp, RejectsMalformedTexts) {
  for (const char* bad :
       {"", "2025-12-15", "2025-12-15T03:21:19", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
        "2025-12-15T03:21:19.Z", "2025-12-15T03:21:19+0100", "2025-12-15T03:21:19Zjunk"}) {
    EXPECT_FALSE(Timestamp::parse(bad).ok()) << bad;
  }
}

TEST(Timestamp, NowCarriesTheLocalOffset) {
  setenv("TZ", "Asia/Kolkata", 1);
  // The C library need not notice a changed TZ until tzset() is called. The zone is five and a
  // half hours ahead of UTC, or 19800 seconds.
  tzset();
  const Timestamp t = Timestamp::now();
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(t.offsetSeconds(), 19800);
  EXPECT_NE(t.format().find("+05:30"), std::string::npos);
}

TEST(DurationInWords, AtMostTwoUnits) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  // The largest unit comes first, the next smaller one follows unless it is zero, and the rest is
  // dropped, not rounded. So 750 s is "12 min" without its 30 s, and 3909 s is "1 h 5 min" without
  // its 9 s. Negative durations read as zero.
  const Case cases[] = {
      {-5, "0 s"},
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min"},
      {750, "12 min"},
      {3599, "59 min"},
      {3600, "1 h"},
      {3600 + 5 * 60 + 9, "1 h 5 min"},
      {86399, "23 h 59 min"},
      {86400, "1 d"},
      {2 * 86400 + 4 * 3600 + 59, "2 d 4 h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationInWords(std::chrono::seconds(c.seconds)), c.want) << c.seconds;
  }
}

TEST(ClockTime, ShowsTheWallClockOfTheTimestampsOwnZone) {
  // The offset is not applied, so this stays 03:21:19 although it is 02:21:19 in UTC; the fraction
  // is dropped.
  EXPECT_EQ(clockTime(*Timestamp::parse("2026-12-15T03:21:19.5+01:00")), "03:21:19");
  EXPECT_EQ(clockTime(*Timestamp::parse("2026-12-15T23:59:59-08:00")), "23:59:59");
  EXPECT_EQ(clockTime(Timestamp()), "00:00:00");
}

TEST(ParseDuration, FlagTexts) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    int64_t millis;  // -1: refused
  };
  // A number needs a unit unless it is a bare 0, and parts add up: 1h30m is 3600000 + 1800000 =
  // 5400000 ms. The upper limit is inclusive, as 2400h is exactly 100 days and passes, while one
  // millisecond more is refused.
  const Case cases[] = {
      {"30s", 30000},
      {"10m", 600000},
      {"8h", 28800000},
      {"250ms", 250},
      {"1h30m", 5400000},
      {"1.5h", 5400000},
      {".5s", 500},
      {"0", 0},
      {"0s", 0},
      {"1.0009s", 1000},  // rounded down to the millisecond
      {"2400h", 8640000000},
      {"2400h1ms", -1},  // beyond 100 days
      {"", -1},
      {"30", -1},
      {"s", -1},
      {".s", -1},
      {"-5s", -1},
      {"+5s", -1},
      {"5 s", -1},
      {"5d", -1},
      {"5sec", -1},
      {"1e3s", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<milliseconds> parsed = parseDuration(c.text);
    if (c.millis < 0) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), std::string("invalid duration \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->count(), c.millis);
    }
  }
}

}  // namespace
}  // namespace ostik
