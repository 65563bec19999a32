// Slot supervision: a dead agent does not hold its work for ever.
//
// Every `checkEvery` (Dispatcher::supervision) the supervisor checks the listener of each busy slot
// with the identity check, on a thread of its own. A slot whose checks have
// all failed for `lostAfter` is lost: the dispatcher puts its request back at
// the head of the queue and says so on the issue (Dispatcher::markSlotLost).
// A lost slot whose listener answers again is sent the stop for the moved
// request and freed (Dispatcher::releaseLostSlot). A listener that answers
// again before the slot is lost changes nothing: nothing is sent to it, and
// its failures are forgotten.
//
// Locking: the supervisor never holds the dispatcher's `mu_` while it waits
// for a listener. It reads which slots are busy from the published state,
// checks them without any lock of the dispatcher's, and the dispatcher
// applies a result under `mu_` only when the slot is still on the
// assignment that was checked. Its own state (which slots fail since when)
// is touched only by the thread that runs the rounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// The clock failures are timed with.
using SupervisionClock = std::function<std::chrono::steady_clock::time_point()>;

class SlotSupervisor {
 public:
  // With the times of `dispatcher.supervision`; failures are timed with the
  // steady clock unless a test gives a clock of its own.
  explicit SlotSupervisor(Dispatcher& dispatcher, SupervisionClock clock = nullptr);
  // Stops the rounds and waits for the one in progress (bounded by the slot
  // time-out per busy slot, and cut by Dispatcher::cutOutgoingCalls).
  ~SlotSupervisor();
  SlotSupervisor(const SlotSupervisor&) = delete;
  SlotSupervisor& operator=(const SlotSupervisor&) = delete;

  // Runs a round every `checkEvery` on the supervisor's thread until
  // destroyed. Rounds are skipped once the dispatcher is stopping.
  void start();

  // One round, on the caller's thread: checks every busy slot once, one
  // after the other, and applies the rules. Not to be called while start()'s
  // thread runs.
  void checkOnce();

 private:
  // A slot whose checks have failed since `since`, all of them, while on
  // `assignment`.
  struct Failing {
    uint64_t assignment = 0;
    std::chrono::steady_clock::time_point since;
  };

  void run();

  Dispatcher& dispatcher_;
  const SupervisionTimes times_;
  const SupervisionClock clock_;
  std::map<std::string, Failing> failing_;  // by slot name; only the rounds touch it

  std::mutex mu_;  // guards end_
  std::condition_variable wake_;
  bool end_ = false;
  std::thread thread_;
};

}  // namespace ostik::dispatcher
