#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace ostik {
namespace {

using namespace std::chrono_literals;

// Signals go to this thread only: other tests leave threads behind that do
// not block them.
TEST(ShutdownSignalsTest, WaitReturnsTheSignalThatArrived) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ShutdownSignals::block();

  EXPECT_EQ(ShutdownSignals::waitFor(50ms), std::nullopt);
  pthread_kill(pthread_self(), SIGTERM);
  EXPECT_EQ(ShutdownSignals::waitFor(1s), SIGTERM);
  pthread_kill(pthread_self(), SIGINT);
  EXPECT_EQ(ShutdownSignals::wait(), SIGINT);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace ostik
