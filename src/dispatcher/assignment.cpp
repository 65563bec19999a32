// Where a request goes: the slot busy on its issue, the free slot that opened
// the pull request, the first free slot that proves its identity, or the
// queue. Also the queue drain and the stop of a slot's work.
#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {
namespace {

enum class Outcome { kFollowUp, kPrFollowUp, kAssigned, kQueued, kQueueUpdated, kDropped };

constexpr const char* kQueuedComment =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

// Posts an announcement on the event's issue; an event without repository
// gets none. `failure` names the comment in the log line of a failed post.
void announce(ForgejoCommenter& commenter, const WakeupEvent& evt, const std::string& body,
              std::string_view failure) {
  if (evt.repo.empty()) return;
  if (Status st = commenter.postComment(evt.repo, evt.issue, body); !st) {
    logf("dispatcher: {}: {}", failure, st.error().message());
  }
}

}  // namespace

void Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt) {
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  std::size_t queueLength = 0;
  {
    // Held across identity checks and posts, so that two requests never
    // choose the same slot.
    std::lock_guard lock(mu);
    SlotState* sticky = findSlot([&](const SlotState& s) {
      return s.status == kSlotBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue;
    });
    SlotState* prOwner = nullptr;
    if (sticky == nullptr && evt.issue != 0) {
      prOwner = findSlot([&](const SlotState& s) {
        return s.status == kSlotFree && !s.reserved && s.openedPr == evt.issue;
      });
    }

    if (sticky != nullptr) {
      slotName = sticky->config.name;
      if (Status st = postToSlot(*sticky, dispatchMsg(intent, slotName, evt)); !st) {
        logf("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      } else {
        outcome = Outcome::kFollowUp;
      }
    } else if (prOwner != nullptr) {
      slotName = prOwner->config.name;
      if (Status st = verifySlotIdentity(*prOwner); !st) {
        logf("dispatcher: PR-owner slot {} identity check failed: {}", slotName,
             st.error().message());
      } else if (Status posted = postToSlot(*prOwner, dispatchMsg(intent, slotName, evt));
                 !posted) {
        logf("dispatcher: PR-owner slot {} unreachable: {}", slotName, posted.error().message());
      } else {
        prOwner->status = kSlotBusy;
        prOwner->assignedIssue = evt.issue;
        prOwner->assignedRepo = evt.repo;
        prOwner->assignedAt = Timestamp::now();
        prOwner->openedPr = 0;
        outcome = Outcome::kPrFollowUp;
      }
    } else {
      for (SlotState* slot : slotOrder) {
        if (slot->status != kSlotFree || slot->reserved) continue;
        const std::string& name = slot->config.name;
        if (Status st = verifySlotIdentity(*slot); !st) {
          logf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
          continue;
        }
        if (Status st = postToSlot(*slot, dispatchMsg(intent, name, evt)); !st) {
          logf("dispatcher: slot {} unreachable: {}", name, st.error().message());
          continue;
        }
        slot->status = kSlotBusy;
        slot->assignedIssue = evt.issue;
        slot->assignedRepo = evt.repo;
        slot->assignedAt = Timestamp::now();
        slotName = name;
        outcome = Outcome::kAssigned;
        break;
      }
      if (outcome != Outcome::kAssigned) {
        auto same = std::find_if(queue.begin(), queue.end(), [&](const QueuedWork& w) {
          return w.evt.repo == evt.repo && w.evt.issue == evt.issue;
        });
        if (same != queue.end()) {
          same->evt = evt;
          same->intent = intent;
          outcome = Outcome::kQueueUpdated;
        } else {
          queue.push_back(QueuedWork{evt, intent});
          queueLength = queue.size();
          outcome = Outcome::kQueued;
        }
      }
    }
  }

  if (outcome != Outcome::kDropped) save();

  switch (outcome) {
    case Outcome::kFollowUp:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.issue,
           evt.repo, slotName);
      announce(commenterFor(slotName), evt,
               fmt::format("**{}** received your follow-up: {}", slotName, intent),
               "post follow-up ack comment failed");
      break;
    case Outcome::kPrFollowUp:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.issue,
           evt.repo, slotName);
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post PR-owner ack comment failed");
      break;
    case Outcome::kAssigned:
      logf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo, slotName);
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post ack comment failed");
      break;
    case Outcome::kQueued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo, queueLength);
      announce(*commenter, evt, kQueuedComment, "post queued-ack comment failed");
      break;
    case Outcome::kQueueUpdated:
      logf("dispatcher: updated queued intent for issue={} repo={}", evt.issue, evt.repo);
      announce(*commenter, evt,
               fmt::format("Your request is already queued — updated the intent to: {}", intent),
               "post queue-update-ack comment failed");
      break;
    case Outcome::kDropped:
      break;  // the failure line is already written
  }
}

void Dispatcher::tryDrainQueue() {
  QueuedWork work;
  SlotState* slot = nullptr;
  std::string message;
  {
    std::lock_guard lock(mu);
    if (queue.empty()) return;
    slot = findSlot([](const SlotState& s) { return s.status == kSlotFree && !s.reserved; });
    if (slot == nullptr) return;
    work = std::move(queue.front());
    queue.pop_front();
    // The slot stays free while mu is released for the network calls; the
    // mark keeps requests and other drains away from it until then.
    slot->reserved = true;
    message = dispatchMsg(work.intent, slot->config.name, work.evt);
  }
  const std::string& name = slot->config.name;

  auto putBack = [&] {
    std::lock_guard lock(mu);
    queue.push_front(std::move(work));
    slot->reserved = false;
  };
  if (Status st = verifySlotIdentity(*slot); !st) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", name, st.error().message());
    putBack();
    return;
  }
  if (Status st = postToSlot(*slot, message); !st) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", name, st.error().message());
    putBack();
    return;
  }

  {
    std::lock_guard lock(mu);
    slot->reserved = false;
    slot->status = kSlotBusy;
    slot->assignedIssue = work.evt.issue;
    slot->assignedRepo = work.evt.repo;
    slot->assignedAt = Timestamp::now();
  }
  save();

  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.evt.issue,
       work.evt.repo, name);
  announce(commenterFor(name), work.evt, pickedUpComment(name, work.intent),
           "post queue-drain ack failed");
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string message = stopMsg(repo, issue);
  std::string freed;
  {
    std::lock_guard lock(mu);
    SlotState* slot = findSlot([&](const SlotState& s) {
      return s.status == kSlotBusy && s.assignedRepo == repo && s.assignedIssue == issue;
    });
    if (slot != nullptr) {
      freed = slot->config.name;
      if (Status st = postToSlot(*slot, message); !st) {
        logf("dispatcher: stop signal to slot {} failed: {}", freed, st.error().message());
      }
      // Freed even when the stop did not arrive: the work is withdrawn.
      slot->status = kSlotFree;
      slot->assignedIssue = 0;
      slot->assignedRepo.clear();
      slot->openedPr = 0;
      logf("dispatcher: slot {} marked free after stop", freed);
    }
  }
  if (freed.empty()) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  save();
  startQueueDrain();
}

}  // namespace ostik::dispatcher
