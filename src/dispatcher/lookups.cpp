/*
 * Runs queued jobs on a few worker threads and deadline callbacks on one timer thread, all sharing
 * state under mu_. Jobs and callbacks are called with mu_ released, so they may use the pool
 * again. stop() sets ending_, which ends both loops, joins the threads and then calls the timers
 * left over; as it joins, it must not be called from a job or a callback.
 */
#include "dispatcher/lookups.h"

#include <system_error>
#include <utility>

#include "core/log.h"

namespace ostik::dispatcher {

LookupPool::LookupPool(int threads, std::size_t queueLimit)
    : threadCount_(std::max(1, threads)), queueLimit_(queueLimit) {}

LookupPool::~LookupPool() { stop(); }

void LookupPool::stop() {
  std::vector<std::thread> threads;
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    jobs_.clear();
    // Taken out under the lock but joined without it, as the threads need mu_ to finish; a second
    // stop() finds nothing to join.
    threads.swap(threads_);
    timer.swap(timer_);
  }
  jobsChanged_.notify_all();
  timersChanged_.notify_all();
  for (auto& thread : threads) thread.join();
  if (timer.joinable()) timer.join();
  // What is still set goes now: a caller's answer must not wait for ever.
  std::multimap<LookupClock::time_point, std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(timers_);
  }
  for (auto& [when, fn] : left) fn();
}

bool LookupPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (ending_ || jobs_.size() >= queueLimit_) return false;
    jobs_.push_back(std::move(job));
    if (static_cast<int>(threads_.size()) < threadCount_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        logf("dispatcher: cannot start a look-up thread: {}", e.what());
        // With another thread running, the job can stay queued for it; with none, nobody would
        // ever take it, so it is withdrawn and refused.
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
  }
  jobsChanged_.notify_one();
  return true;
}

void LookupPool::at(LookupClock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!expired_ && !ending_) {
      timers_.emplace(when, std::move(fn));
      if (!timer_.joinable()) timer_ = std::thread([this] { keepTime(); });
      // The new deadline may be earlier than the one keepTime() sleeps towards.
      timersChanged_.notify_all();
      return;
    }
  }
  fn();
}

void LookupPool::expireAll() {
  std::multimap<LookupClock::time_point, std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    expired_ = true;
    due.swap(timers_);
  }
  for (auto& [when, fn] : due) fn();
}

void LookupPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    jobsChanged_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
    if (ending_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured before mu_ is taken again.
    job = nullptr;
    lock.lock();
  }
}

void LookupPool::keepTime() {
  std::unique_lock lock(mu_);
  while (!ending_) {
    if (timers_.empty()) {
      timersChanged_.wait(lock);
      continue;
    }
    const auto next = timers_.begin()->first;
    if (LookupClock::now() < next) {
      timersChanged_.wait_until(lock, next);
      continue;
    }
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace ostik::dispatcher
