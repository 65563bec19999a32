/*
 * Keeps a bounded, thread-safe list of recent decisions and the wording of their kinds. Entries
 * are trimmed before they are stored, the oldest drop off the front, and readers get their own
 * copy in reverse order.
 */
#include "dispatcher/decision_log.h"

#include "core/text.h"

namespace ostik::dispatcher {

std::string_view decisionKindText(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::kAssigned:
      return "assigned";
    case DecisionKind::kQueued:
      return "queued";
    case DecisionKind::kDrained:
      return "drained";
    case DecisionKind::kStopped:
      return "stopped";
    case DecisionKind::kIdentityCheckFailed:
      return "identity check failed";
    case DecisionKind::kCommentFailed:
      return "comment failed";
    case DecisionKind::kRefused:
      return "refused";
    case DecisionKind::kSlotLost:
      return "slot lost";
    case DecisionKind::kSlotBack:
      return "slot back";
    case DecisionKind::kWithdrawn:
      return "withdrawn";
    case DecisionKind::kFreed:
      return "freed";
    case DecisionKind::kDuplicate:
      return "duplicate";
    case DecisionKind::kExpired:
      return "expired";
  }
  return "";
}

void DecisionLog::add(Decision decision) {
  // A long intent is kept only as far as a view can show it, so copying the
  // log for a view costs little whatever the requests held.
  std::size_t bytes = 0;
  // Counts code points but adds up bytes, so the cut never splits a character: 1200 two-byte
  // characters stop after 1000, at byte 2000.
  for (std::size_t runes = 0; runes < kDecisionDetailLimit && bytes < decision.detail.size();
       ++runes) {
    bytes += text::decodeRune(std::string_view(decision.detail).substr(bytes)).size;
  }
  decision.detail.resize(bytes);
  // Shrinking the size alone keeps the old capacity, so a huge intent could go on holding its
  // memory.
  decision.detail.shrink_to_fit();
  if (decision.repo.size() > text::kQuotedValueLimit) decision.repo = text::cut(decision.repo);
  // Trimming is done before the lock is taken, so a long detail does not hold up other threads.
  std::lock_guard lock(mu_);
  decisions_.push_back(std::move(decision));
  while (decisions_.size() > kDecisionMemory) decisions_.pop_front();
}

std::vector<Decision> DecisionLog::newestFirst() const {
  std::lock_guard lock(mu_);
  return {decisions_.rbegin(), decisions_.rend()};
}

}  // namespace ostik::dispatcher
