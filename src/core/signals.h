// SIGINT and SIGTERM as a waitable notification.
//
// Call ShutdownSignals::block() before any thread is started: the two signals
// are then blocked in every thread and no longer end the process; wait()
// returns when one arrives. No work happens in a signal handler.
#pragma once

#include <chrono>
#include <optional>

namespace ostik {

class ShutdownSignals {
 public:
  static void block();
  // Waits for SIGINT or SIGTERM and returns its number.
  static int wait();
  // As wait(), giving up after `timeout`.
  static std::optional<int> waitFor(std::chrono::milliseconds timeout);
};

}  // namespace ostik
