/*
 * Collects SIGINT and SIGTERM synchronously, with one signal set shared by blocking and waiting.
 * block() has to come first, since an unblocked signal would be delivered instead of staying
 * pending for a wait.
 */
#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace ostik {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void ShutdownSignals::block() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ShutdownSignals::wait() {
  sigset_t set = shutdownSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) return signal;
  }
}

std::optional<int> ShutdownSignals::waitFor(std::chrono::milliseconds timeout) {
  sigset_t set = shutdownSet();
  using Clock = std::chrono::steady_clock;
  // The fixed deadline keeps interruptions from stretching the timeout: a retry waits just for
  // what is left.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec wait{};
    // 1500 ms left becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
    wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno == EINTR) continue;
    return std::nullopt;  // EAGAIN: nothing arrived in time
  }
}

}  // namespace ostik
