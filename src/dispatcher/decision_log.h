// The dispatcher's memory of what it recently decided, for operators: the
// last kDecisionMemory decisions, newest first. Bounded, so a busy service
// never grows it: each detail is kept to its first kDecisionDetailLimit code
// points, more than any view shows of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace ostik::dispatcher {

enum class DecisionKind {
  kAssigned,
  kQueued,
  kDrained,
  kStopped,
  kIdentityCheckFailed,
  kCommentFailed,
  kRefused,    // a request not acted on: see the detail
  kSlotLost,   // a busy slot stopped answering: its request went back to the queue
  kSlotBack,   // a lost slot answers again: sent the stop, freed
  kWithdrawn,  // an operator took queued requests back
  kFreed,      // an operator freed a busy slot
  kDuplicate,  // a request handled before, delivered again: not acted on
  kExpired,    // a request found by the catch-up, too old to act on
};

// "assigned", "queued", "drained", "stopped", "identity check failed",
// "comment failed", "refused", "slot lost", "slot back", "withdrawn",
// "freed", "duplicate", "expired".
std::string_view decisionKindText(DecisionKind kind);

struct Decision {
  Timestamp at;
  DecisionKind kind = DecisionKind::kAssigned;
  std::string slot;  // empty when no slot was involved
  std::string repo;
  int64_t issue = 0;   // 0 for a request without issue
  std::string detail;  // the intent, or what failed
};

inline constexpr std::size_t kDecisionMemory = 100;
inline constexpr std::size_t kDecisionDetailLimit = 1000;

// Safe to use from any thread; takes no lock of the dispatcher's.
class DecisionLog {
 public:
  // Keeps `decision`, its detail cut to kDecisionDetailLimit code points and
  // its repository as text::cut cuts it, forgetting the oldest once
  // kDecisionMemory are kept.
  void add(Decision decision);
  std::vector<Decision> newestFirst() const;

 private:
  mutable std::mutex mu_;
  std::deque<Decision> decisions_;  // oldest first
};

}  // namespace ostik::dispatcher
