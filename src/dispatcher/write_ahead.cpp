// Writing a hand-over to the state file before the slot is sent it, and
// sending again after a restart what a slot was being sent when the last
// run ended.
//
// A dispatcher killed between a slot taking a request and the save that
// records it would, after its restart, hand the request out again (to
// another slot, or the same one), or give that slot other work while its
// agent works. So the slot turns busy on the request in the file first,
// marked "sending". The next run does not know whether the slot took it:
// it sends it to the same slot again with kResentHeader, and the listener
// takes it only if it had not taken that very message, so the request
// reaches one slot, once, and its requester is told once.
#include <fmt/format.h>

#include "core/access.h"
#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

Dispatcher::AssignedAhead Dispatcher::assignAheadLocked(SlotState& slot, const WakeupEvent& evt,
                                                        const std::string& intent,
                                                        bool clearOpenedPr, const RequestKey& key) {
  AssignedAhead ahead{slot, handled_};
  assign(slot, evt, intent, clearOpenedPr, key.commentId);
  slot.sending = true;
  markHandledLocked(key);
  publishLocked();
  save();
  return ahead;
}

void Dispatcher::undoAheadLocked(SlotState& slot, AssignedAhead ahead) {
  slot = std::move(ahead.before);
  handled_ = std::move(ahead.handled);
  publishLocked();
  save();
}

std::vector<Dispatcher::InDoubt> Dispatcher::resendInDoubt(std::unique_lock<std::mutex>& lock,
                                                           const std::vector<InDoubt>& inDoubt) {
  std::vector<InDoubt> resent;
  for (const InDoubt& d : inDoubt) {
    SlotState& slot = slots_.at(d.slot);
    const WakeupEvent& evt = d.work.evt;
    // Busy on it meanwhile, as the file says.
    assign(slot, evt, d.work.intent, /*clearOpenedPr=*/false, d.work.commentId);
    slot.sending = true;
    const std::string message = dispatchMsg(d.work.intent, d.slot, evt);
    // The calls are network calls: not under mu_.
    lock.unlock();
    Status st = verifySlotIdentity(slot);
    if (st) st = deliverToSlot(slot, message, /*identityProven=*/true, /*resent=*/true);
    lock.lock();
    if (!st) {
      logf(
          "dispatcher: load: slot {} was being sent issue={} repo={} when the last run ended and "
          "cannot be sent it again ({}): the request waits first in the queue",
          d.slot, evt.issue, text::cut(evt.repo), st.error().message());
      releaseOnNotice(slot);
      requeueAtHeadLocked(d.work);
      decide(DecisionKind::kQueued, d.slot, evt.repo, evt.issue,
             fmt::format("back first in the queue: {} could not be sent it again after a restart "
                         "({}): {}",
                         d.slot, st.error().message(), d.work.intent));
      continue;
    }
    slot.sending = false;
    logf(
        "dispatcher: load: sent issue={} repo={} again to slot={}, which was being sent it when "
        "the last run ended",
        evt.issue, text::cut(evt.repo), d.slot);
    decide(DecisionKind::kAssigned, d.slot, evt.repo, evt.issue,
           "sent again after a restart: " + d.work.intent);
    resent.push_back(d);
  }
  return resent;
}

}  // namespace ostik::dispatcher
