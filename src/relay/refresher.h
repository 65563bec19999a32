// Keeps a relay registration alive: registers again at a fixed period, the
// first time one period after start, and tells the owner each outcome. A
// failed refresh waits for the next tick; nothing is retried sooner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "relay/relay_client.h"

namespace ostik::relay {

// How often the long-running commands refresh their registrations.
inline constexpr std::chrono::hours kRefreshInterval{12};

// What the owner hears of each refresh. Both are called on the refresher's
// own thread.
struct RefreshReports {
  std::function<void()> refreshed;
  std::function<void(const Error& reason)> failed;
};

class Refresher {
 public:
  // registerUrl: the relay base URL with "/register" appended.
  Refresher(std::string registerUrl, AgentRegistration registration, RefreshReports reports,
            std::chrono::milliseconds interval = kRefreshInterval);
  // Stops the task (see stop()).
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Stops the task and returns once it has ended; a refresh in progress is
  // finished first (bounded by the relay client's time-out). Calling it
  // again does nothing.
  void stop();

 private:
  void run();

  const std::string registerURL_;
  const AgentRegistration registration_;
  const RefreshReports reports_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ostik::relay
