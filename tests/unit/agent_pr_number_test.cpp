/*
 * Runs parsePrNumber() over a table of arguments, comparing whole optionals, so a rejected
 * argument must give nullopt and not 0.
 */
#include "agent/pr_number.h"

#include <gtest/gtest.h>

namespace ostik::agent {
namespace {

TEST(PRNumber, ReadsTheLeadingNumberToken) {
  struct Case {
    const char* arg;
    std::optional<int64_t> want;
  };
  // The prefix picks the base: "0x10" is 16, "010" and "0o10" would both be 8, "0b101" is 5.
  // Reading ends at the first character that cannot belong, so "180abc" gives 180.
  const Case cases[] = {
      {"180", 180},
      {"180abc", 180},
      {"  42", 42},
      {"\t\n7", 7},
      {"+5", 5},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"12 34", 12},
      {"9223372036854775807", INT64_MAX},
      // rejected: nothing readable, zero, negative, overflow, bad separators
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"09", std::nullopt},  // octal: reads "0"
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"0b", std::nullopt},
      {"+", std::nullopt},
      {"-0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1__0", std::nullopt},
      {"10_", std::nullopt},
      {"_1", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make empty and blank arguments visible in a failure.
    EXPECT_EQ(parsePrNumber(c.arg), c.want) << '"' << c.arg << '"';
  }
}

}  // namespace
}  // namespace ostik::agent
