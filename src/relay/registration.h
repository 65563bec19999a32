// A registration kept at the relay for the life of a long-running command
// (the dispatcher, a slot's wakeup listener): registered once at start,
// refreshed every period, and withdrawn when the command stops.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "relay/refresher.h"
#include "relay/relay_client.h"

namespace ostik::relay {

class Registration {
 public:
  // Registers (POST `registerUrl`, the relay base URL with "/register"
  // appended) and starts refreshing every `interval`, the first time one
  // interval after start; `reports` hears each refresh. The relay client's
  // error is returned unchanged, and then nothing runs.
  static Result<std::unique_ptr<Registration>> create(
      std::string registerUrl, AgentRegistration registration, RefreshReports reports,
      std::chrono::milliseconds interval = kRefreshInterval);

  // Stops refreshing. The registration stays at the relay unless withdraw()
  // was called: a command that failed to serve leaves it in place.
  ~Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Stops refreshing, then withdraws the registration (DELETE) and returns
  // the relay client's result. Only the first call talks to the relay;
  // later ones succeed at once.
  Status withdraw();

 private:
  Registration(std::string registerUrl, AgentRegistration registration, RefreshReports reports,
               std::chrono::milliseconds interval);

  const std::string registerUrl_;
  const AgentRegistration registration_;
  std::mutex mu_;
  bool withdrawn_ = false;  // guarded by mu_
  Refresher refresher_;     // last: its thread starts once the rest exists
};

}  // namespace ostik::relay
