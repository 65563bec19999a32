#include "relay/refresher.h"

#include <utility>

namespace ostik::relay {

Refresher::Refresher(std::string registerUrl, AgentRegistration registration,
                     RefreshReports reports, std::chrono::milliseconds interval)
    : registerURL_(std::move(registerUrl)),
      registration_(std::move(registration)),
      reports_(std::move(reports)),
      interval_(interval),
      thread_([this] { run(); }) {}

Refresher::~Refresher() { stop(); }

void Refresher::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Refresher::run() {
  // A fixed schedule from start: a slow refresh does not push later ticks.
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    lock.unlock();
    if (Status st = relayCall("POST", registerURL_, registration_); st) {
      if (reports_.refreshed) reports_.refreshed();
    } else if (reports_.failed) {
      reports_.failed(st.error());
    }
    lock.lock();
    next += interval_;
    // Ticks missed while a refresh hung are dropped, as a ticker drops them.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

}  // namespace ostik::relay
