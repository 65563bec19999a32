// What the dispatcher counts for monitoring, and the /metrics text made
// from those counts and a snapshot of its state (busy and configured
// slots, queue length).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.h"
#include "core/time.h"
#include "dispatcher/access_rules.h"
#include "dispatcher/confirmation.h"
#include "dispatcher/decision_log.h"

namespace ostik::dispatcher {

struct DispatcherSnapshot;

// The label an event type is counted under: the types the dispatcher
// knows by name, "other" for the rest. Senders choose event names; a label
// per name would let them grow the metrics without bound.
std::string_view eventTypeLabel(std::string_view event);
// Every label eventTypeLabel gives.
std::vector<std::string_view> eventTypeLabels();

struct ServiceMetrics {
  metrics::LabeledCounter eventsReceived{eventTypeLabels()};  // by eventTypeLabel
  metrics::Counter dispatches;  // requests handed to a slot, by an event or a drain
  metrics::Counter queued;
  metrics::Counter drains;
  metrics::Counter stops;
  metrics::Counter identityCheckFailures;
  metrics::Counter commentFailures;
  metrics::Counter saveFailures;
  metrics::Counter slotsLost;
  // Set while the newest state is not in the state file: the last save
  // failed and none succeeded since.
  std::atomic<bool> saveFailing{false};
  metrics::LabeledCounter refusals{refusalReasonLabels()};  // by refusalReasonLabel
  // Events checked with Forgejo, by confirmOutcomeLabel.
  metrics::LabeledCounter confirmations{confirmOutcomeLabels()};
  // From an event's arrival to its answer, for events that carried a request.
  metrics::Histogram dispatchDuration{
      {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60}};

  // Refusals by reason, every reason present, in label order.
  std::vector<std::pair<std::string, uint64_t>> refusalCounts() const;
  // Confirmations by outcome, every outcome present, in label order.
  std::vector<std::pair<std::string, uint64_t>> confirmationCounts() const;

  // Bumps the counters a decision stands for.
  void count(DecisionKind kind);

  // The whole exposition, every counter present from the start at 0. The
  // slots' busy times and the oldest queued request's wait
  // (ostik_queue_oldest_seconds) are counted up to `now`; a request restored
  // from the state file, which keeps no time, waits from the restart on.
  std::string render(const DispatcherSnapshot& snapshot, Timestamp now = Timestamp::now()) const;
};

}  // namespace ostik::dispatcher
