// Keeps the wakeup listener's relay registration alive: registers again
// every 12 hours, the first time 12 hours after start, and reports each
// outcome as a line ("relay registration refreshed\n" or "warning: relay
// re-register failed: <error>\n"). A failure waits for the next tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "relay/relay_client.h"

namespace ostik::agent {

inline constexpr std::chrono::hours kWakeupRefreshInterval{12};

class WakeupRefresh {
 public:
  // registerURL: the relay base URL with "/register" appended.
  WakeupRefresh(std::string registerURL, relay::agentRegistration registration,
                std::function<void(std::string_view line)> report,
                std::chrono::milliseconds interval = kWakeupRefreshInterval);
  // Stops the task; a refresh in progress is finished first (bounded by the
  // relay client's time-out).
  ~WakeupRefresh();
  WakeupRefresh(const WakeupRefresh&) = delete;
  WakeupRefresh& operator=(const WakeupRefresh&) = delete;

 private:
  void run();

  const std::string registerURL_;
  const relay::agentRegistration registration_;
  const std::function<void(std::string_view)> report_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ostik::agent
