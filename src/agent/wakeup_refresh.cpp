/*
 * Repeats a registration from one background thread, which sleeps on a condition variable between
 * calls. The destructor sets a flag under the mutex both threads share, wakes the sleeper and
 * joins it.
 */
#include "agent/wakeup_refresh.h"

#include <utility>

#include <fmt/format.h>

namespace ostik::agent {

WakeupRefresh::WakeupRefresh(std::string registerURL, relay::agentRegistration registration,
                             std::function<void(std::string_view)> report,
                             std::chrono::milliseconds interval)
    : registerURL_(std::move(registerURL)),
      registration_(std::move(registration)),
      report_(std::move(report)),
      interval_(interval),
      thread_([this] { run(); }) {}

WakeupRefresh::~WakeupRefresh() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WakeupRefresh::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    // Released during the network call, so the destructor can set stop_ meanwhile; the next
    // wait_for tests the flag before it sleeps.
    lock.unlock();
    if (Status st = relay::relayCall("POST", registerURL_, registration_); st) {
      report_("relay registration refreshed\n");
    } else {
      report_(fmt::format("warning: relay re-register failed: {}\n", st.error().message()));
    }
    lock.lock();
  }
}

}  // namespace ostik::agent
