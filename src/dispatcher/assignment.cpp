// Where a request goes: the slot busy on its issue, the free slot that opened
// the pull request, the first free slot that proves its identity, or the
// queue. Also the queue drain and the stop of a slot's work.
#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {
namespace {

enum class Outcome { FollowUp, PRFollowUp, Assigned, Queued, QueueUpdated, Dropped };

constexpr const char* kQueuedComment =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

// Posts an announcement on the event's issue; an event without repository
// gets none. `failure` names the comment in the log line of a failed post.
void announce(ForgejoCommenter& commenter, const wakeupEvent& evt, const std::string& body,
              std::string_view failure) {
  if (evt.Repo.empty()) return;
  if (Status st = commenter.PostComment(evt.Repo, evt.Issue, body); !st) {
    logf("dispatcher: {}: {}", failure, st.error().message());
  }
}

}  // namespace

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  Outcome outcome = Outcome::Dropped;
  std::string slotName;
  std::size_t queueLength = 0;
  {
    // Held across identity checks and posts, so that two requests never
    // choose the same slot.
    std::lock_guard lock(mu);
    slotState* sticky = findSlot([&](const slotState& s) {
      return s.Status == kSlotBusy && s.AssignedRepo == evt.Repo && s.AssignedIssue == evt.Issue;
    });
    slotState* prOwner = nullptr;
    if (sticky == nullptr && evt.Issue != 0) {
      prOwner = findSlot([&](const slotState& s) {
        return s.Status == kSlotFree && !s.reserved && s.OpenedPR == evt.Issue;
      });
    }

    if (sticky != nullptr) {
      slotName = sticky->Config.Name;
      if (Status st = postToSlot(*sticky, dispatchMsg(intent, slotName, evt)); !st) {
        logf("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      } else {
        outcome = Outcome::FollowUp;
      }
    } else if (prOwner != nullptr) {
      slotName = prOwner->Config.Name;
      if (Status st = verifySlotIdentity(*prOwner); !st) {
        logf("dispatcher: PR-owner slot {} identity check failed: {}", slotName, st.error().message());
      } else if (Status posted = postToSlot(*prOwner, dispatchMsg(intent, slotName, evt)); !posted) {
        logf("dispatcher: PR-owner slot {} unreachable: {}", slotName, posted.error().message());
      } else {
        prOwner->Status = kSlotBusy;
        prOwner->AssignedIssue = evt.Issue;
        prOwner->AssignedRepo = evt.Repo;
        prOwner->AssignedAt = Timestamp::now();
        prOwner->OpenedPR = 0;
        outcome = Outcome::PRFollowUp;
      }
    } else {
      for (slotState* slot : slotOrder) {
        if (slot->Status != kSlotFree || slot->reserved) continue;
        const std::string& name = slot->Config.Name;
        if (Status st = verifySlotIdentity(*slot); !st) {
          logf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
          continue;
        }
        if (Status st = postToSlot(*slot, dispatchMsg(intent, name, evt)); !st) {
          logf("dispatcher: slot {} unreachable: {}", name, st.error().message());
          continue;
        }
        slot->Status = kSlotBusy;
        slot->AssignedIssue = evt.Issue;
        slot->AssignedRepo = evt.Repo;
        slot->AssignedAt = Timestamp::now();
        slotName = name;
        outcome = Outcome::Assigned;
        break;
      }
      if (outcome != Outcome::Assigned) {
        auto same = std::find_if(queue.begin(), queue.end(), [&](const queuedWork& w) {
          return w.Evt.Repo == evt.Repo && w.Evt.Issue == evt.Issue;
        });
        if (same != queue.end()) {
          same->Evt = evt;
          same->Intent = intent;
          outcome = Outcome::QueueUpdated;
        } else {
          queue.push_back(queuedWork{evt, intent});
          queueLength = queue.size();
          outcome = Outcome::Queued;
        }
      }
    }
  }

  if (outcome != Outcome::Dropped) save();

  switch (outcome) {
    case Outcome::FollowUp:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.Issue,
           evt.Repo, slotName);
      announce(commenterFor(slotName), evt,
               fmt::format("**{}** received your follow-up: {}", slotName, intent),
               "post follow-up ack comment failed");
      break;
    case Outcome::PRFollowUp:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.Issue,
           evt.Repo, slotName);
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post PR-owner ack comment failed");
      break;
    case Outcome::Assigned:
      logf("dispatcher: assigned issue={} repo={} to slot={}", evt.Issue, evt.Repo, slotName);
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post ack comment failed");
      break;
    case Outcome::Queued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", evt.Issue, evt.Repo, queueLength);
      announce(*commenter, evt, kQueuedComment, "post queued-ack comment failed");
      break;
    case Outcome::QueueUpdated:
      logf("dispatcher: updated queued intent for issue={} repo={}", evt.Issue, evt.Repo);
      announce(*commenter, evt,
               fmt::format("Your request is already queued — updated the intent to: {}", intent),
               "post queue-update-ack comment failed");
      break;
    case Outcome::Dropped:
      break;  // the failure line is already written
  }
}

void Dispatcher::tryDrainQueue() {
  queuedWork work;
  slotState* slot = nullptr;
  std::string message;
  {
    std::lock_guard lock(mu);
    if (queue.empty()) return;
    slot = findSlot([](const slotState& s) { return s.Status == kSlotFree && !s.reserved; });
    if (slot == nullptr) return;
    work = std::move(queue.front());
    queue.pop_front();
    // The slot stays free while mu is released for the network calls; the
    // mark keeps requests and other drains away from it until then.
    slot->reserved = true;
    message = dispatchMsg(work.Intent, slot->Config.Name, work.Evt);
  }
  const std::string& name = slot->Config.Name;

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
    slot->Status = kSlotBusy;
    slot->AssignedIssue = work.Evt.Issue;
    slot->AssignedRepo = work.Evt.Repo;
    slot->AssignedAt = Timestamp::now();
  }
  save();

  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.Evt.Issue,
       work.Evt.Repo, name);
  announce(commenterFor(name), work.Evt, pickedUpComment(name, work.Intent),
           "post queue-drain ack failed");
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string message = stopMsg(repo, issue);
  std::string freed;
  {
    std::lock_guard lock(mu);
    slotState* slot = findSlot([&](const slotState& s) {
      return s.Status == kSlotBusy && s.AssignedRepo == repo && s.AssignedIssue == issue;
    });
    if (slot != nullptr) {
      freed = slot->Config.Name;
      if (Status st = postToSlot(*slot, message); !st) {
        logf("dispatcher: stop signal to slot {} failed: {}", freed, st.error().message());
      }
      // Freed even when the stop did not arrive: the work is withdrawn.
      slot->Status = kSlotFree;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      slot->OpenedPR = 0;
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
