// Keeps the dispatcher's wildcard registration with the relay alive by
// registering again at a fixed period, the first time one period after
// start. A failed refresh is logged and waits for the next tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "relay/relay_client.h"

namespace ostik::dispatcher {

inline constexpr std::chrono::hours kRelayRefreshInterval{12};

class RelayRefresh {
 public:
  // relayBase: the --relay value ("/register" is appended per call).
  RelayRefresh(std::string relayBase, relay::agentRegistration registration,
               std::chrono::milliseconds interval = kRelayRefreshInterval);
  // Stops the task; a refresh in progress is finished first (bounded by the
  // relay client's time-out).
  ~RelayRefresh();
  RelayRefresh(const RelayRefresh&) = delete;
  RelayRefresh& operator=(const RelayRefresh&) = delete;

 private:
  void run();

  const std::string relayBase_;
  const relay::agentRegistration registration_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ostik::dispatcher
