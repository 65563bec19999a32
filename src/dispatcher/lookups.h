// Where the dispatcher's questions to Forgejo wait: never on a worker of the
// HTTP server. A handler that needs an answer defers its own, asks here, and
// goes on (on a worker again) once the answer came.
//
// - LookupPool runs at most `threads` look-ups at once, with at most
//   `queueLimit` more waiting for a thread (refused past that), and calls a
//   function when a deadline passes (the wait of an event is limited).
// - SharedLookups<Answer> lets callers that ask the same question share one
//   call: a caller joins a call not yet begun, and, where the question's
//   answer cannot have changed since (joinStarted), one already under way.
//   Each caller is called back exactly once: with the answer, or with null
//   when its deadline passed first or the pool refused the call.
//
// Callbacks run on the pool's threads and must not block: they record what
// happened and hand the rest on. Stopping (expireAll) calls every caller
// still waiting back at once with null; the calls under way are cut by
// their HTTP client's cancellation, not here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostik::dispatcher {

using LookupClock = std::chrono::steady_clock;

class LookupPool {
 public:
  explicit LookupPool(int threads = 4, std::size_t queueLimit = 512);
  // Drops the jobs not yet begun and waits for those running; each is
  // bounded by its HTTP client's time-out.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is stopping.
  bool submit(std::function<void()> job);
  // Calls `fn` on the pool's timer thread once `when` has passed (or at
  // expireAll()).
  void at(LookupClock::time_point when, std::function<void()> fn);
  // Calls every pending timer now, and every one set later at once.
  void expireAll();
  // Drops the jobs not yet begun and waits for those running; timers still
  // set are called. Later jobs are refused. Safe to call more than once.
  void stop();

 private:
  void work();
  void keepTime();

  const int threadCount_;
  const std::size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable jobsChanged_;
  std::condition_variable timersChanged_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<LookupClock::time_point, std::function<void()>> timers_;
  std::vector<std::thread> threads_;  // started with the first job
  std::thread timer_;                 // started with the first timer
  bool expired_ = false;              // expireAll() was called
  bool ending_ = false;
};

template <typename Answer>
class SharedLookups {
 public:
  using Callback = std::function<void(const Answer*)>;

  explicit SharedLookups(LookupPool& pool) : state_(std::make_shared<State>(pool)) {}

  // Asks `fetch` for the answer under `key` (or joins a call for it), and
  // calls `done` once: with the answer, or null past `deadline`.
  void get(const std::string& key, bool joinStarted, std::function<Answer()> fetch,
           LookupClock::time_point deadline, Callback done) {
    auto once = std::make_shared<Once>(std::move(done));
    auto state = state_;
    std::unique_lock lock(state->mu);
    auto it = state->flights.find(key);
    if (it != state->flights.end() && (!it->second->begun || joinStarted)) {
      it->second->waiters.push_back(once);
    } else {
      auto flight = std::make_shared<Flight>();
      flight->waiters.push_back(once);
      // A newer flight for the key takes the place of one already under way.
      state->flights[key] = flight;
      lock.unlock();
      const bool queued = state->pool.submit([state, key, flight, fetch = std::move(fetch)] {
        {
          std::lock_guard begin(state->mu);
          flight->begun = true;
        }
        const Answer answer = fetch();
        std::vector<std::shared_ptr<Once>> waiters;
        {
          std::lock_guard end(state->mu);
          auto current = state->flights.find(key);
          if (current != state->flights.end() && current->second == flight) {
            state->flights.erase(current);
          }
          waiters.swap(flight->waiters);
        }
        for (auto& waiter : waiters) waiter->call(&answer);
      });
      if (!queued) {
        {
          std::lock_guard undo(state->mu);
          auto current = state->flights.find(key);
          if (current != state->flights.end() && current->second == flight) {
            state->flights.erase(current);
          }
        }
        once->call(nullptr);
        return;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    state->pool.at(deadline, [once] { once->call(nullptr); });
  }

 private:
  // A caller, called back at most once; what it captured goes with the call.
  class Once {
   public:
    explicit Once(Callback callback) : callback_(std::move(callback)) {}
    void call(const Answer* answer) {
      Callback callback;
      {
        std::lock_guard lock(mu_);
        callback.swap(callback_);
      }
      if (callback) callback(answer);
    }

   private:
    std::mutex mu_;
    Callback callback_;
  };
  struct Flight {
    bool begun = false;  // guarded by State::mu
    std::vector<std::shared_ptr<Once>> waiters;
  };
  struct State {
    explicit State(LookupPool& pool) : pool(pool) {}
    LookupPool& pool;
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Flight>> flights;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ostik::dispatcher
