#include "forgejo/password.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace ostik::forgejo {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(RandomPassword, HasTheLengthAndOnlyAlphanumericCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto password = randomPassword(32);
    ASSERT_TRUE(password.ok()) << password.error().message();
    EXPECT_EQ(password->size(), 32u);
    EXPECT_EQ(password->find_first_not_of(kAlphabet), std::string::npos) << *password;
    seen.insert(*password);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A byte taken modulo 62 would make the first 8 characters of the alphabet
// 25% more likely than the others (5/256 against 4/256).
TEST(RandomPassword, EveryCharacterIsEquallyLikely) {
  std::array<long, 256> counts{};
  constexpr int kPasswords = 4000;
  for (int i = 0; i < kPasswords; ++i) {
    auto password = randomPassword(32);
    ASSERT_TRUE(password.ok());
    for (char c : *password) ++counts[static_cast<unsigned char>(c)];
  }
  double first = 0, rest = 0;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    long n = counts[static_cast<unsigned char>(kAlphabet[i])];
    EXPECT_GT(n, 0) << kAlphabet[i];
    (i < 8 ? first : rest) += static_cast<double>(n);
  }
  const double ratio = (first / 8) / (rest / 54);
  // About 2065 draws per character: the ratio's spread is near 1%.
  EXPECT_NEAR(ratio, 1.0, 0.06);
}

}  // namespace
}  // namespace ostik::forgejo
