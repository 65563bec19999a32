/*
 * Runs validLoginName over a table of strings and compares each verdict with the expected one,
 * which pins the length limit (40 characters pass, 41 fail) and the accepted characters by
 * example.
 */
#include "forgejo/login_name.h"

#include <gtest/gtest.h>

#include <string>

namespace ostik::forgejo {
namespace {

TEST(LoginName, OnlyWhatForgejoCreates) {
  struct Case {
    // A std::string carries its own length, so the five-byte row with a NUL in the middle reaches
    // the check whole.
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"mira", true},
      {"Maren-Ivo_2.0", true},
      {"a", true},
      {std::string(40, 'x'), true},
      {std::string(41, 'x'), false},
      {"", false},
      {"two words", false},
      {" mira", false},
      {"mira\n", false},
      {"@ana:quillfen", false},
      {"owner/repo", false},
      {"caf\xc3\xa9", false},   // a letter outside ASCII
      {"\xef\xbf\xbd", false},  // U+FFFD, what invalid UTF-8 is read as
      {"mira\xff", false},      // invalid UTF-8
      {std::string("mi\0ra", 5), false},
      {"<b>mallory</b>", false},
      {"%2e%2e", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validLoginName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace ostik::forgejo
