// The dispatcher's side of handling each request once (handled_ids.h):
// claiming a request while it is acted on, marking it handled with the
// change it made, and recording duplicates, expired requests and how far
// the catch-up read.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

RequestClaims::Outcome Dispatcher::claimRequest(const RequestKey& key,
                                                std::chrono::milliseconds wait) {
  return claims_.claim(
      key,
      [this](const RequestKey& k) { return published()->handled->contains(k, Timestamp::now()); },
      wait);
}

void Dispatcher::releaseRequest(const RequestKey& key) { claims_.release(key); }

void Dispatcher::markHandledLocked(const RequestKey& key) {
  if (key.commentId == 0 && key.digest.empty()) return;
  auto next = std::make_shared<HandledIds>(*handled_);
  next->add(key, Timestamp::now());
  handled_ = std::move(next);
}

void Dispatcher::recordHandled(const RequestKey& key) {
  {
    std::lock_guard lock(mu_);
    markHandledLocked(key);
    publishLocked();
  }
  save();
}

void Dispatcher::recordCaughtUp(const std::string& repo, const Timestamp& to) {
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<HandledIds>(*handled_);
    next->setCaughtUpTo(repo, to);
    handled_ = std::move(next);
    publishLocked();
  }
  save();
}

void Dispatcher::expireRequest(const RequestKey& key, const WakeupEvent& evt,
                               const std::string& comment) {
  // Claimed first, so that a relay delivering it at this moment does not
  // also act on it; marked before the answer, so that it is answered once.
  if (claimRequest(key, std::chrono::milliseconds(0)) != RequestClaims::Outcome::kClaimed) return;
  recordHandled(key);
  releaseRequest(key);
  logf("dispatcher: catch-up: {} on repo={} issue={} expired: not acting on it", key.label(),
       text::cut(evt.repo), evt.issue);
  decide(DecisionKind::kExpired, "", evt.repo, evt.issue,
         fmt::format("{} by {}: {}", key.label(), text::quoteCut(evt.user),
                     parseClaudeCommand(evt.comment).intent));
  if (stopping()) return;
  if (Status st = commenter->postComment(evt.repo, evt.issue, comment); !st) {
    logf("dispatcher: post expired-request comment failed: {}", st.error().message());
    decide(DecisionKind::kCommentFailed, "", evt.repo, evt.issue,
           "post expired-request comment failed: " + st.error().message());
  }
}

void Dispatcher::noteDuplicate(const RequestKey& key, const WakeupEvent& evt,
                               std::string_view what) {
  logf("dispatcher: not acting on {} on repo={} issue={} again: already handled", key.label(),
       text::cut(evt.repo), evt.issue);
  decide(DecisionKind::kDuplicate, "", evt.repo, evt.issue,
         fmt::format("{}: {}", key.label(), what));
}

}  // namespace ostik::dispatcher
