/*
 * Registers once before any object or thread exists, then leaves the repeated POSTs to a Refresher
 * member, which is stopped before the DELETE goes out.
 */
#include "relay/registration.h"

#include <utility>

namespace ostik::relay {

Result<std::unique_ptr<Registration>> Registration::create(std::string registerUrl,
                                                           AgentRegistration registration,
                                                           RefreshReports reports,
                                                           std::chrono::milliseconds interval) {
  if (Status st = relayCall("POST", registerUrl, registration); !st) return std::move(st).error();
  return std::unique_ptr<Registration>(new Registration(
      std::move(registerUrl), std::move(registration), std::move(reports), interval));
}

// The refresher copies its URL and registration from the members, because the parameters are
// already moved from by then.
Registration::Registration(std::string registerUrl, AgentRegistration registration,
                           RefreshReports reports, std::chrono::milliseconds interval)
    : registerUrl_(std::move(registerUrl)),
      registration_(std::move(registration)),
      refresher_(registerUrl_, registration_, std::move(reports), interval) {}

Status Registration::withdraw() {
  std::lock_guard lock(mu_);
  if (withdrawn_) return {};
  // Set before the DELETE is sent, so a failed withdrawal is not tried again: the next call
  // returns success.
  withdrawn_ = true;
  // No refresh may register again behind the withdrawal.
  refresher_.stop();
  return relayCall("DELETE", registerUrl_, registration_);
}

}  // namespace ostik::relay
