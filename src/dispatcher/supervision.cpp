#include "dispatcher/supervision.h"

#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/time.h"

namespace ostik::dispatcher {

SlotSupervisor::SlotSupervisor(Dispatcher& dispatcher, SupervisionClock clock)
    : dispatcher_(dispatcher), times_(dispatcher.supervision), clock_(std::move(clock)) {}

SlotSupervisor::~SlotSupervisor() {
  {
    std::lock_guard lock(mu_);
    end_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SlotSupervisor::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    logf("dispatcher: slot supervision: cannot start: {}", e.what());
  }
}

void SlotSupervisor::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, times_.checkEvery, [this] { return end_; })) {
    lock.unlock();
    if (!dispatcher_.stopping()) checkOnce();
    lock.lock();
  }
}

void SlotSupervisor::checkOnce() {
  auto now = [this] { return clock_ ? clock_() : std::chrono::steady_clock::now(); };
  // Which slots are busy, from the published state: no wait for `mu_`,
  // which a dispatch holds across its calls to slots.
  const std::shared_ptr<const DispatcherSnapshot> state = dispatcher_.published();
  std::set<std::string> busy;
  for (const SlotView& slot : state->slots) {
    if (slot.status != SlotStatus::kBusy) continue;
    busy.insert(slot.name);
    if (dispatcher_.stopping()) return;
    const Status answer = dispatcher_.checkSlotListener(slot.name);
    if (dispatcher_.stopping()) return;  // a check cut by the shutdown says nothing of the slot

    if (slot.lost) {
      // Failures of a lost slot change nothing more; an answer ends it.
      if (answer) (void)dispatcher_.releaseLostSlot(slot.name, slot.assignment);
      continue;
    }
    auto failing = failing_.find(slot.name);
    if (answer) {
      if (failing != failing_.end()) {
        logf("dispatcher: slot {} answers again; it keeps its work", slot.name);
        failing_.erase(failing);
      }
      continue;
    }
    const auto at = now();
    if (failing == failing_.end() || failing->second.assignment != slot.assignment) {
      logf("dispatcher: slot {} failed its check ({}); lost if it fails every check for {}",
           slot.name, answer.error().message(),
           durationInWords(std::chrono::duration_cast<std::chrono::seconds>(times_.lostAfter)));
      failing = failing_.insert_or_assign(slot.name, Failing{slot.assignment, at}).first;
    }
    const auto failingFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - failing->second.since);
    if (failingFor >= times_.lostAfter) {
      (void)dispatcher_.markSlotLost(slot.name, slot.assignment, answer.error().message(),
                                     failingFor);
      failing_.erase(failing);
    }
  }
  // A slot freed meanwhile starts afresh with its next work.
  std::erase_if(failing_, [&](const auto& entry) { return !busy.contains(entry.first); });
}

}  // namespace ostik::dispatcher
