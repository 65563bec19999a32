// Where a request goes: the slot busy on its issue, the free slot that opened
// the pull request, the first free slot that proves its identity, or the
// queue. Also the queue drain, the stop of a slot's work, and the move of a
// lost slot's request back to the queue.
#include <fmt/format.h>

#include "core/invisible_text.h"
#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {
namespace {

enum class Outcome { kFollowUp, kPrFollowUp, kAssigned, kQueued, kQueueUpdated, kDropped };

constexpr const char* kQueuedComment =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

// A decision's detail, followed by what hidden text the request lost.
std::string withRemoved(std::string detail, const std::string& removed) {
  if (!removed.empty()) detail += " (" + removed + ")";
  return detail;
}

// Forgejo matches owner and repository names without letter case, so
// "OWNER/Repo" and "owner/repo" are one repository here too.
bool sameRepo(std::string_view a, std::string_view b) { return text::equalFoldAscii(a, b); }

}  // namespace

// The intent as the agent gets it: a request queued before hidden text was
// removed on arrival is quoted without it too.
std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot,
                     text::stripInvisible(intent).text);
}

std::string withdrawnText(const std::vector<QueuedWork>& withdrawn) {
  std::string intents;
  for (const QueuedWork& work : withdrawn) {
    intents += (intents.empty() ? "" : "; ") + work.intent;
  }
  return fmt::format("withdrew {} queued request{}: {}", withdrawn.size(),
                     withdrawn.size() == 1 ? "" : "s", intents);
}

void Dispatcher::announce(ForgejoCommenter& commenter, const WakeupEvent& evt,
                          const std::string& body, std::string_view failure,
                          const std::string& slot) {
  if (evt.repo.empty()) return;
  if (stopping()) {
    logf("dispatcher: shutting down: no announcement on {}#{}", text::cut(evt.repo), evt.issue);
    return;
  }
  if (Status st = commenter.postComment(evt.repo, evt.issue, body); !st) {
    logf("dispatcher: {}: {}", failure, st.error().message());
    decide(DecisionKind::kCommentFailed, slot, evt.repo, evt.issue,
           fmt::format("{}: {}", failure, st.error().message()));
  }
}

bool Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt,
                               const std::string& removed, const RequestKey& key) {
  const int64_t commentId = key.commentId;
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  std::size_t queueLength = 0;
  {
    // Held across identity checks and posts, so that two requests never
    // choose the same slot.
    std::lock_guard lock(mu_);
    // A request that waited for mu_ while the dispatcher began stopping is
    // neither given to a slot nor queued.
    if (stopping()) return false;
    // A lost slot's request went back to the queue: follow-ups join it
    // there rather than going to a slot that does not answer.
    SlotState* sticky = findSlot([&](const SlotState& s) {
      return s.status == SlotStatus::kBusy && !s.lost && sameRepo(s.assignedRepo, evt.repo) &&
             s.assignedIssue == evt.issue;
    });
    SlotState* prOwner = nullptr;
    // The slots open their pull requests in the watched repository: a
    // number of another repository's is not theirs.
    if (sticky == nullptr && evt.issue != 0 && (repo.empty() || sameRepo(evt.repo, repo))) {
      prOwner = findSlot([&](const SlotState& s) {
        return s.status == SlotStatus::kFree && !s.reserved && s.openedPr == evt.issue;
      });
    }

    if (sticky != nullptr) {
      slotName = sticky->config.name;
      if (Status st = deliverToSlot(*sticky, dispatchMsg(intent, slotName, evt)); !st) {
        logf("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      } else {
        outcome = Outcome::kFollowUp;
      }
    } else if (prOwner != nullptr) {
      slotName = prOwner->config.name;
      if (Status st = verifySlotIdentity(*prOwner); !st) {
        logf("dispatcher: PR-owner slot {} identity check failed: {}", slotName,
             st.error().message());
        decide(DecisionKind::kIdentityCheckFailed, slotName, evt.repo, evt.issue,
               st.error().message());
      } else {
        AssignedAhead ahead = assignAheadLocked(*prOwner, evt, intent, /*clearOpenedPr=*/true, key);
        if (Status posted = deliverToSlot(*prOwner, dispatchMsg(intent, slotName, evt),
                                          /*identityProven=*/true);
            !posted) {
          undoAheadLocked(*prOwner, std::move(ahead));
          logf("dispatcher: PR-owner slot {} unreachable: {}", slotName, posted.error().message());
        } else {
          prOwner->sending = false;
          outcome = Outcome::kPrFollowUp;
        }
      }
    } else {
      for (SlotState* slot : slotOrder_) {
        if (stopping()) return false;
        if (slot->status != SlotStatus::kFree || slot->reserved) continue;
        const std::string& name = slot->config.name;
        if (Status st = verifySlotIdentity(*slot); !st) {
          if (client.cancelled()) return false;  // cut by the shutdown: no fault of the slot's
          logf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
          decide(DecisionKind::kIdentityCheckFailed, name, evt.repo, evt.issue,
                 st.error().message());
          continue;
        }
        AssignedAhead ahead = assignAheadLocked(*slot, evt, intent, /*clearOpenedPr=*/false, key);
        if (Status st =
                deliverToSlot(*slot, dispatchMsg(intent, name, evt), /*identityProven=*/true);
            !st) {
          undoAheadLocked(*slot, std::move(ahead));
          if (client.cancelled()) return false;
          logf("dispatcher: slot {} unreachable: {}", name, st.error().message());
          continue;
        }
        slot->sending = false;
        slotName = name;
        outcome = Outcome::kAssigned;
        break;
      }
      if (outcome != Outcome::kAssigned && stopping()) return false;
      if (outcome != Outcome::kAssigned) {
        // An entry a drain is offering right now is no longer waiting: the
        // request then waits behind it as an entry of its own.
        auto same = findWaiting([&](const QueuedWork& w) {
          return sameRepo(w.evt.repo, evt.repo) && w.evt.issue == evt.issue;
        });
        if (same != queue_.end()) {
          same->work.evt = evt;
          same->work.intent = intent;
          same->work.commentId = commentId;
          outcome = Outcome::kQueueUpdated;
        } else {
          queue_.push_back(
              QueueEntry{.work = {evt, intent, commentId}, .queuedAt = Timestamp::now()});
          queueLength = waitingCount();
          outcome = Outcome::kQueued;
        }
      }
    }
    // A call cut by the shutdown is not a failure of the request's: the
    // relay may deliver it again.
    if (outcome == Outcome::kDropped && stopping()) return false;
    if (outcome != Outcome::kDropped) {
      // In the same step as the outcome, so that no save holds one without
      // the other.
      markHandledLocked(key);
      publishLocked();
    }
  }

  if (outcome != Outcome::kDropped) save();

  switch (outcome) {
    case Outcome::kFollowUp:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.issue,
           text::cut(evt.repo), slotName);
      decide(DecisionKind::kAssigned, slotName, evt.repo, evt.issue,
             withRemoved("follow-up: " + intent, removed));
      announce(commenterFor(slotName), evt,
               fmt::format("**{}** received your follow-up: {}", slotName, intent),
               "post follow-up ack comment failed", slotName);
      break;
    case Outcome::kPrFollowUp:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.issue,
           text::cut(evt.repo), slotName);
      decide(DecisionKind::kAssigned, slotName, evt.repo, evt.issue,
             withRemoved("pull request follow-up: " + intent, removed));
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post PR-owner ack comment failed", slotName);
      break;
    case Outcome::kAssigned:
      logf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, text::cut(evt.repo),
           slotName);
      decide(DecisionKind::kAssigned, slotName, evt.repo, evt.issue, withRemoved(intent, removed));
      announce(commenterFor(slotName), evt, pickedUpComment(slotName, intent),
               "post ack comment failed", slotName);
      break;
    case Outcome::kQueued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, text::cut(evt.repo),
           queueLength);
      decide(DecisionKind::kQueued, "", evt.repo, evt.issue, withRemoved(intent, removed));
      announce(*commenter, evt, kQueuedComment, "post queued-ack comment failed", "");
      break;
    case Outcome::kQueueUpdated:
      logf("dispatcher: updated queued intent for issue={} repo={}", evt.issue,
           text::cut(evt.repo));
      decide(DecisionKind::kQueued, "", evt.repo, evt.issue,
             withRemoved("intent updated: " + intent, removed));
      announce(*commenter, evt,
               fmt::format("Your request is already queued — updated the intent to: {}", intent),
               "post queue-update-ack comment failed", "");
      break;
    case Outcome::kDropped:
      break;  // the failure line is already written
  }
  return true;
}

void Dispatcher::tryDrainQueue() {
  std::list<QueueEntry>::iterator entry;
  SlotState* slot = nullptr;
  std::string message;
  std::string offeredRepo;
  int64_t offeredIssue = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping()) return;
    entry = findWaiting([](const QueuedWork&) { return true; });
    if (entry == queue_.end()) return;
    slot =
        findSlot([](const SlotState& s) { return s.status == SlotStatus::kFree && !s.reserved; });
    if (slot == nullptr) return;
    // Both stay where they are while mu_ is released for the network calls:
    // the marks keep requests and other drains away from them, and the
    // entry stays in every save until the slot has accepted it.
    entry->offered = true;
    slot->reserved = true;
    message = dispatchMsg(entry->work.intent, slot->config.name, entry->work.evt);
    offeredRepo = entry->work.evt.repo;
    offeredIssue = entry->work.evt.issue;
    publishLocked();
  }
  const std::string& name = slot->config.name;

  // The entry is still first in line: taking the marks off is the whole
  // put-back, and the state file, which never lost the entry, needs no save.
  // An entry withdrawn meanwhile goes instead.
  auto putBack = [&] {
    bool dropped = false;
    bool written = false;
    {
      std::lock_guard lock(mu_);
      written = !std::exchange(entry->offeredTo, {}).empty();
      slot->reserved = false;
      if (entry->withdrawn) {
        queue_.erase(entry);
        dropped = true;
      } else {
        entry->offered = false;
      }
      publishLocked();
    }
    if (dropped || written) save();
  };
  if (Status st = verifySlotIdentity(*slot); !st) {
    if (client.cancelled()) {  // cut by the shutdown: no fault of the slot's
      putBack();
      return;
    }
    logf("dispatcher: queue drain: slot {} identity check failed: {}", name, st.error().message());
    decide(DecisionKind::kIdentityCheckFailed, name, offeredRepo, offeredIssue,
           st.error().message());
    putBack();
    return;
  }
  if (stopping()) {
    putBack();
    return;
  }
  // Written ahead: a dispatcher killed while the slot takes the request
  // sends it to this slot again after its restart, marked as sent again
  // (write_ahead.cpp).
  {
    std::lock_guard lock(mu_);
    entry->offeredTo = name;
    publishLocked();
  }
  save();
  if (Status st = deliverToSlot(*slot, message, /*identityProven=*/true); !st) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", name, st.error().message());
    putBack();
    return;
  }

  QueuedWork work;
  bool withdrawn = false;
  {
    // The entry leaves the queue and the slot turns busy in one step, so
    // every save holds the request exactly once.
    std::lock_guard lock(mu_);
    work = std::move(entry->work);
    withdrawn = entry->withdrawn;
    queue_.erase(entry);
    slot->reserved = false;
    if (!withdrawn) {
      assign(*slot, work.evt, work.intent, /*clearOpenedPr=*/false, work.commentId);
    }
    publishLocked();
  }
  save();

  if (withdrawn) {
    // Withdrawn while the slot was being offered it: the slot may have
    // started, so it is told to stop, and stays free.
    logf(
        "dispatcher: queue drain: issue={} repo={} was withdrawn while offered to slot={}: "
        "stopping it",
        work.evt.issue, text::cut(work.evt.repo), name);
    if (Status st = postToSlot(*slot, stopMsg(work.evt.repo, work.evt.issue)); !st) {
      logf("dispatcher: stop signal to slot {} failed: {}", name, st.error().message());
    }
    startQueueDrain();
    return;
  }
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.evt.issue,
       text::cut(work.evt.repo), name);
  decide(DecisionKind::kDrained, name, work.evt.repo, work.evt.issue, work.intent);
  announce(commenterFor(name), work.evt, pickedUpComment(name, work.intent),
           "post queue-drain ack failed", name);
}

bool Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue, const RequestKey& key) {
  const std::string message = stopMsg(repo, issue);
  std::string freed;
  std::vector<QueuedWork> withdrawn;
  {
    std::lock_guard lock(mu_);
    if (stopping()) return false;
    // A lost slot no longer holds the request; it gets its stop once it
    // answers again.
    // Queued requests of the issue go too: a stop means no more work on it,
    // not only no more work right now.
    withdrawn = withdrawQueuedLocked(repo, issue);
    std::string detail;
    if (!withdrawn.empty()) detail = withdrawnText(withdrawn);
    SlotState* slot = findSlot([&](const SlotState& s) {
      return s.status == SlotStatus::kBusy && !s.lost && sameRepo(s.assignedRepo, repo) &&
             s.assignedIssue == issue;
    });
    if (slot != nullptr) {
      freed = slot->config.name;
      if (Status st = postToSlot(*slot, message); !st) {
        logf("dispatcher: stop signal to slot {} failed: {}", freed, st.error().message());
        detail = "the stop signal failed: " + st.error().message() +
                 (detail.empty() ? "" : "; " + detail);
      }
      // Freed even when the stop did not arrive: the work is withdrawn.
      releaseAfterStop(*slot);
      logf("dispatcher: slot {} marked free after stop", freed);
    }
    if (!withdrawn.empty()) {
      logf("dispatcher: stop {} for repo={} issue={}", withdrawnText(withdrawn), text::cut(repo),
           issue);
    }
    if (slot != nullptr || !withdrawn.empty()) {
      decide(DecisionKind::kStopped, freed, repo, issue, std::move(detail));
    }
    markHandledLocked(key);
    publishLocked();
  }
  if (freed.empty()) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", text::cut(repo), issue);
    if (withdrawn.empty() && key.commentId == 0 && key.digest.empty()) return true;
  }
  save();
  if (!freed.empty()) startQueueDrain();
  return true;
}

// ---------------------------------------------------------------- lost slots

bool Dispatcher::markSlotLost(const std::string& name, uint64_t assignment,
                              const std::string& failure, std::chrono::milliseconds failingFor) {
  std::optional<QueuedWork> request;
  std::string repo;
  int64_t issue = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping()) return false;
    auto it = slots_.find(name);
    if (it == slots_.end()) return false;
    SlotState& slot = it->second;
    if (slot.status != SlotStatus::kBusy || slot.lost || slot.assignment != assignment) {
      return false;
    }
    slot.lost = true;
    request = slot.request;
    repo = slot.assignedRepo;
    issue = slot.assignedIssue;
    if (request) requeueAtHeadLocked(*request);
    publishLocked();
  }
  save();

  const std::string failed =
      durationInWords(std::chrono::duration_cast<std::chrono::seconds>(failingFor));
  if (!request) {
    // Restored from a state file that did not keep the request: there is
    // nothing to move, only the slot to hold back.
    logf(
        "dispatcher: slot {} lost: its listener failed every check for {} ({}); its request on "
        "issue={} repo={} is unknown and was not queued again",
        name, failed, failure, issue, repo);
    decide(DecisionKind::kSlotLost, name, repo, issue,
           fmt::format("no answer for {} ({}); the request is unknown", failed, failure));
    return true;
  }
  logf(
      "dispatcher: slot {} lost: its listener failed every check for {} ({}); issue={} repo={} "
      "is back at the head of the queue",
      name, failed, failure, issue, repo);
  decide(DecisionKind::kSlotLost, name, repo, issue,
         fmt::format("no answer for {} ({}); the request is back at the head of the queue", failed,
                     failure));
  announce(*commenter, request->evt,
           fmt::format("{} stopped answering; the request waits for the next free slot", name),
           "post slot-lost comment failed", name);
  startQueueDrain();
  return true;
}

bool Dispatcher::releaseLostSlot(const std::string& name, uint64_t assignment) {
  auto it = slots_.find(name);  // the table never changes: no lock needed to find a record
  if (it == slots_.end()) return false;
  SlotState& slot = it->second;
  std::string repo;
  int64_t issue = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping() || !slot.lost || slot.assignment != assignment) return false;
    repo = slot.assignedRepo;
    issue = slot.assignedIssue;
  }
  // The slot stays lost while the stop travels, so nothing else is given to
  // it before its agent was told to let go.
  if (Status st = postToSlot(slot, stopMsg(repo, issue)); !st) {
    logf("dispatcher: lost slot {} answers again, but the stop signal failed: {}", name,
         st.error().message());
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (!slot.lost || slot.assignment != assignment) return false;
    releaseAfterStop(slot);
    publishLocked();
  }
  save();
  logf("dispatcher: lost slot {} answers again: sent the stop for issue={} repo={}, marked free",
       name, issue, repo);
  decide(DecisionKind::kSlotBack, name, repo, issue,
         "its listener answers again; sent the stop for the moved request");
  startQueueDrain();
  return true;
}

}  // namespace ostik::dispatcher
