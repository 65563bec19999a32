/*
 * Turns the dispatcher's activity into numbers and writes them out as one metrics page. Two kinds
 * of values meet in the rendering: running totals, which the dispatcher adds to as events and
 * decisions happen, and gauges worked out at that moment from the snapshot and time passed in.
 * Decisions reach their totals through a single switch, while received events, refusals and
 * confirmations are counted by label. Those labels come from fixed sets, so what a sender writes
 * in an event cannot add new series.
 */
#include "dispatcher/service_metrics.h"

#include <algorithm>

#include "dispatcher/dispatcher.h"
#include "dispatcher/event.h"

namespace ostik::dispatcher {

namespace {

constexpr std::string_view kKnownEventTypes[] = {kEventIssueComment, kEventMatrixMessage,
                                                 kEventPullRequestClosed, kEventActionRun};

}  // namespace

// Must list what eventTypeLabel() can return; both read the same table, so a type added there
// reaches both.
std::vector<std::string_view> eventTypeLabels() {
  std::vector<std::string_view> labels(std::begin(kKnownEventTypes), std::end(kKnownEventTypes));
  labels.push_back("other");
  return labels;
}

// The name comes from the request body, so an unknown one such as "foo" is folded into "other".
// The table's own view is returned, not the argument, so the result stays valid after the event's
// string is gone.
std::string_view eventTypeLabel(std::string_view event) {
  for (std::string_view known : kKnownEventTypes) {
    if (event == known) return known;
  }
  return "other";
}

// There is no default case, so a compiler that warns about unhandled enum values points out a new
// kind that is missing here.
void ServiceMetrics::count(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::kAssigned:
      dispatches.add();
      break;
    case DecisionKind::kQueued:
      queued.add();
      break;
    // A drain is also a dispatch and moves both totals: after 3 assigned and 2 drained requests,
    // dispatches is 5 and drains is 2.
    case DecisionKind::kDrained:
      drains.add();
      dispatches.add();
      break;
    case DecisionKind::kStopped:
      stops.add();
      break;
    case DecisionKind::kIdentityCheckFailed:
      identityCheckFailures.add();
      break;
    case DecisionKind::kCommentFailed:
      commentFailures.add();
      break;
    case DecisionKind::kRefused:
      break;  // counted by reason in `refusals`
    case DecisionKind::kSlotLost:
      slotsLost.add();
      break;
    case DecisionKind::kSlotBack:
      break;
    case DecisionKind::kWithdrawn:
    case DecisionKind::kFreed:
    case DecisionKind::kDuplicate:
    case DecisionKind::kExpired:
      break;  // nothing handed to a slot
  }
}

namespace {

// Every label, 0 included, so that a dashboard sees the whole set at once.
std::vector<std::pair<std::string, uint64_t>> countsOf(
    const metrics::LabeledCounter& counter, const std::vector<std::string_view>& labels) {
  std::vector<std::pair<std::string, uint64_t>> counts;
  const auto seen = counter.values();
  // The label list decides what is shown: a label never counted gets 0, and a counted value absent
  // from the list is left out.
  for (std::string_view label : labels) {
    uint64_t n = 0;
    for (const auto& [value, count] : seen) {
      if (value == label) n = count;
    }
    counts.emplace_back(std::string(label), n);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> ServiceMetrics::refusalCounts() const {
  return countsOf(refusals, refusalReasonLabels());
}

std::vector<std::pair<std::string, uint64_t>> ServiceMetrics::confirmationCounts() const {
  return countsOf(confirmations, confirmOutcomeLabels());
}

std::string ServiceMetrics::render(const DispatcherSnapshot& snapshot, Timestamp now) const {
  metrics::Writer w;
  // The totals are read one after another, not as one consistent set, so counts that move during
  // rendering may differ slightly between families.
  w.counter("ostik_events_received_total", "Events received on /wakeup, by event type.", "type",
            eventsReceived.values());
  w.counter("ostik_dispatches_total", "Requests handed to a slot, by an event or by a queue drain.",
            dispatches.value());
  w.counter("ostik_queued_requests_total", "Requests queued because no slot could take them.",
            queued.value());
  w.counter("ostik_drains_total", "Queued requests handed to a slot by a queue drain.",
            drains.value());
  w.counter("ostik_stops_total", "Slots stopped by a stop request or a closed pull request.",
            stops.value());
  w.counter("ostik_identity_check_failures_total",
            "Slots that failed the identity check before being given work.",
            identityCheckFailures.value());
  w.counter("ostik_comment_failures_total", "Announcements that could not be posted on Forgejo.",
            commentFailures.value());
  w.counter("ostik_save_failures_total", "Writes of the state file that failed.",
            saveFailures.value());
  w.counter("ostik_slots_lost_total",
            "Busy slots that stopped answering, their requests moved back to the queue.",
            slotsLost.value());
  w.counter("ostik_requests_refused_total", "Requests not acted on, by reason.", "reason",
            refusalCounts());
  w.counter("ostik_event_confirmations_total",
            "Events checked with Forgejo before acting on them, by outcome.", "outcome",
            confirmationCounts());

  const auto busy = std::count_if(snapshot.slots.begin(), snapshot.slots.end(),
                                  [](const SlotView& s) { return s.status == SlotStatus::kBusy; });
  w.gauge("ostik_slots_busy", "Slots working on a request.", static_cast<double>(busy));
  w.gauge("ostik_slots_configured", "Slots the dispatcher was started with.",
          static_cast<double>(snapshot.slots.size()));
  // Samples of one family have to stay together in the text format, hence a separate loop over the
  // slots for each of the two per-slot families.
  w.family("ostik_slot_busy_seconds",
           "Seconds since the slot was given its current request; 0 while free.",
           metrics::Type::kGauge);
  for (const SlotView& slot : snapshot.slots) {
    w.sample("ostik_slot_busy_seconds", {{"slot", slot.name}},
             static_cast<double>(busyFor(slot, now).count()));
  }
  w.family("ostik_slot_lost",
           "1 while the slot is lost: its listener stopped answering, its request went back to "
           "the queue, and it takes no work until the listener answers again.",
           metrics::Type::kGauge);
  for (const SlotView& slot : snapshot.slots) {
    w.sample("ostik_slot_lost", {{"slot", slot.name}}, slot.lost ? 1.0 : 0.0);
  }
  w.gauge("ostik_queue_length", "Requests waiting for a free slot.",
          static_cast<double>(snapshot.waitingCount()));
  // Starting at 0 covers an empty queue and also hides a negative wait after the clock was set
  // back.
  double oldest = 0;
  for (const QueueEntry& entry : snapshot.queue) {
    // An entry without a queue time would seem to have waited since the zero time and would win
    // the maximum.
    if (entry.queuedAt.isZero()) continue;
    // The nanosecond difference may be negative and then corrects the whole seconds: queued at
    // 10.9 s and read at 12.1 s gives 2 - 0.8 = 1.2.
    const double waited = static_cast<double>(now.unixSeconds() - entry.queuedAt.unixSeconds()) +
                          static_cast<double>(now.nanos() - entry.queuedAt.nanos()) / 1e9;
    oldest = std::max(oldest, waited);
  }
  w.gauge("ostik_queue_oldest_seconds",
          "How long the oldest queued request has waited for a slot; 0 when none waits.", oldest);
  w.gauge("ostik_save_failing",
          "1 while the state file is behind: the last save failed and none succeeded since.",
          saveFailing.load() ? 1.0 : 0.0);
  // Only requests that were routed are observed, so stops, refusals and duplicates do not appear;
  // the time spent asking Forgejo is included.
  w.histogram("ostik_dispatch_duration_seconds",
              "Time from an event's arrival to its answer, for events that carried a request.",
              dispatchDuration.values());
  return w.take();
}

}  // namespace ostik::dispatcher
