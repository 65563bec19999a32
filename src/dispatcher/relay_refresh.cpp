#include "dispatcher/relay_refresh.h"

#include "core/log.h"

namespace ostik::dispatcher {

RelayRefresh::RelayRefresh(std::string relayBase, relay::agentRegistration registration,
                           std::chrono::milliseconds interval)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      interval_(interval),
      thread_([this] { run(); }) {}

RelayRefresh::~RelayRefresh() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RelayRefresh::run() {
  const std::string url = relayBase_ + "/register";
  // A fixed schedule from start: a slow refresh does not push later ticks.
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    lock.unlock();
    if (Status st = relay::relayCall("POST", url, registration_); st) {
      logf("dispatcher: relay registration refreshed relay={} url={}", relayBase_, registration_.URL);
    } else {
      logf("dispatcher: relay re-register failed: {}", st.error().message());
    }
    lock.lock();
    next += interval_;
    // Ticks missed while a refresh hung are dropped, as a ticker drops them.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

}  // namespace ostik::dispatcher
