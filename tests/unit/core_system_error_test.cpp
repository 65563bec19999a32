/*
 * Pins down the lower-case wording that errnoText and signalText give, which the expected messages
 * of the process tests also contain.
 */
#include "core/system_error.h"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace ostik {
namespace {

TEST(SystemError, TextsBeginInLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(signalText(SIGTERM), "terminated");
  EXPECT_EQ(signalText(SIGKILL), "killed");
}

}  // namespace
}  // namespace ostik
