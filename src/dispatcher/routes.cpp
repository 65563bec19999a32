// The dispatcher's route table and its intake of relay events on /wakeup.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/invisible_text.h"
#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/login_name.h"

namespace ostik::dispatcher {

namespace {

// Relay events are small; reading more would only let a sender make the
// dispatcher hold large bodies in memory.
constexpr std::size_t kWakeupBodyLimit = 65536;

constexpr std::string_view kNoInstructions = "(no specific instructions)";

// What the people who read the issue cannot see (HTML comments, invisible
// characters) is taken out of the comment and the title before the command
// is looked for: a "/claude" hidden in a comment is no request, and no agent
// is told what its requester's readers were not shown.
text::InvisibleCount dropHiddenText(WakeupEvent& evt) {
  text::InvisibleCount removed;
  for (std::string* field : {&evt.comment, &evt.title}) {
    text::StrippedText shown = text::stripInvisible(*field);
    removed += shown.removed;
    *field = std::move(shown.text);
  }
  return removed;
}

// The answer of a request that cannot be answered later (one made in
// memory): its handler waits here for what a deferred answer would be
// given, and runs a resumed continuation itself.
class WaitedAnswer final : public DeferredAnswer {
 public:
  void complete(ServerResponse response) override {
    std::lock_guard lock(mu_);
    if (done_) return;
    response_ = std::move(response);
    done_ = true;
    changed_.notify_all();
  }
  void resume(std::function<void(ServerResponse&)> work) override {
    std::lock_guard lock(mu_);
    if (done_) return;
    work_ = std::move(work);
    done_ = true;
    changed_.notify_all();
  }
  // Every look-up calls back by its deadline; the bound only keeps a fault
  // from hanging the handler.
  void wait(ServerResponse& response) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 2 * kLookupWait, [&] { return done_; })) {
      writeError(response, 503, "service unavailable");
      return;
    }
    if (work_) {
      auto work = std::move(work_);
      lock.unlock();
      work(response);
      return;
    }
    response = std::move(response_);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool done_ = false;
  ServerResponse response_;
  std::function<void(ServerResponse&)> work_;
};

ServerResponse statusOnly(int status) {
  ServerResponse response;
  response.status = status;
  return response;
}

ServerResponse unavailable() {
  ServerResponse response;
  writeError(response, 503, "Forgejo could not confirm the event");
  return response;
}

}  // namespace

ostik::Router Dispatcher::router() {
  // Only /wakeup, /slot/*, /queue/cancel and /broadcast may wait on peers or
  // the disk; the rest only read the state the dispatcher published, never
  // waiting for its lock, and /wakeup answers the events that need no slot
  // at once. The status page and /queue, the large answers, are made on a
  // worker.
  ostik::Router routes;
  routes
      .route(
          "/wakeup", [this](ServerRequest& rq, ServerResponse& rs) { handleWakeup(rq, rs, true); },
          [this](ServerRequest& rq, ServerResponse& rs) { return handleWakeup(rq, rs, false); })
      .route("/slot/free",
             [this](ServerRequest& rq, ServerResponse& rs) { handleSlotFree(rq, rs); })
      .route("/slot/opened-pr",
             [this](ServerRequest& rq, ServerResponse& rs) { handleSlotOpenedPr(rq, rs); })
      .quickRoute("/slots", [this](ServerRequest& rq, ServerResponse& rs) { handleSlots(rq, rs); })
      .route("/queue", [this](ServerRequest& rq, ServerResponse& rs) { handleQueue(rq, rs); })
      .route("/queue/cancel",
             [this](ServerRequest& rq, ServerResponse& rs) { handleQueueCancel(rq, rs); })
      .route("/slot/release",
             [this](ServerRequest& rq, ServerResponse& rs) { handleSlotRelease(rq, rs); })
      .route("/broadcast",
             [this](ServerRequest& rq, ServerResponse& rs) { handleBroadcast(rq, rs); })
      .quickRoute("/healthz", [](ServerRequest&, ServerResponse& rs) { rs.status = 200; })
      .route("/", [this](ServerRequest& rq, ServerResponse& rs) { handleStatusPage(rq, rs); })
      .quickRoute("/metrics",
                  [this](ServerRequest& rq, ServerResponse& rs) { handleMetrics(rq, rs); })
      .quickRoute("/protections",
                  [this](ServerRequest& rq, ServerResponse& rs) { handleProtections(rq, rs); })
      .quickRoute("/supervision",
                  [this](ServerRequest& rq, ServerResponse& rs) { handleSupervision(rq, rs); });
  return routes;
}

bool Dispatcher::handleWakeup(ServerRequest& request, ServerResponse& response, bool canWait) {
  const auto arrived = std::chrono::steady_clock::now();
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return true;
  }
  if (!access.relayFrom.empty() && !access.relayFrom.contains(request.remoteAddress())) {
    logf("dispatcher: refused an event from {}: not in --relay-from", request.remoteAddress());
    refuse(RefusalReason::kAddressNotAllowed, "", 0,
           "event from " + request.remoteAddress() + ", outside --relay-from");
    writeError(response, 403, "forbidden");
    return true;
  }
  // A body cut at the limit is judged on what was read; only white space
  // after the record lets it pass.
  const std::string body = request.readBody(kWakeupBodyLimit);
  if (request.bodyReadFailed()) {
    writeError(response, 400, "failed to read body");
    return true;
  }
  Result<WakeupEvent> evt = decodeWakeupEvent(body);
  if (!evt) {
    writeError(response, 400, "invalid JSON");
    return true;
  }
  const text::InvisibleCount hidden = dropHiddenText(*evt);
  const std::string& name = evt->event;
  const ClaudeCommand command =
      name == kEventIssueComment ? parseClaudeCommand(evt->comment) : ClaudeCommand{};
  // What may wait on a slot, a peer or the disk is left to a worker.
  const bool waits =
      command.found || name == kEventMatrixMessage || name == kEventPullRequestClosed;
  // Only the watched repositories steer the agents; what is refused costs
  // no slot, peer or disk, so it is answered at once.
  if (waits && access.watchedOnly && !repoAccepted(evt->repo, repo, access.acceptRepos)) {
    metrics_.eventsReceived.add(eventTypeLabel(name));
    logf("dispatcher: not acting on {} event for repo={}: not a watched repository",
         text::quoteCut(name), text::quoteCut(evt->repo));
    refuse(RefusalReason::kForeignRepository, evt->repo, evt->issue,
           fmt::format("{} event of a repository that is not watched", text::cut(name)));
    response.status = 200;
    return true;
  }
  // A stopping dispatcher starts no work; the relay may deliver the event
  // again to the next run.
  if (waits && stopping()) {
    writeError(response, 503, "shutting down");
    return true;
  }
  const std::string removed = waits && !hidden.none() ? "removed " + hidden.describe() : "";
  auto noteRemoved = [&] {
    if (removed.empty()) return;
    logf("dispatcher: {} event repo={} issue={}: {}", text::quoteCut(name), text::cut(evt->repo),
         evt->issue, removed);
  };
  // Forgejo cannot confirm a Matrix request: with confirmation on, only
  // one from a --relay-from address is believed (the others were refused
  // above), so without --relay-from none is.
  if (name == kEventMatrixMessage && access.confirmEvents && access.relayFrom.empty()) {
    metrics_.eventsReceived.add(eventTypeLabel(name));
    logf(
        "dispatcher: not acting on a Matrix request from {}: Forgejo cannot confirm it, and "
        "without --relay-from no sender is believed",
        request.remoteAddress());
    refuse(RefusalReason::kUnconfirmed, evt->repo, 0,
           "Matrix request from " + request.remoteAddress() +
               ": cannot be confirmed with Forgejo (set --relay-from)");
    response.status = 200;
    return true;
  }
  // What needs Forgejo waits for it without holding a thread. A request
  // that cannot be answered later waits on a worker instead.
  if (command.found || (name == kEventPullRequestClosed && access.confirmEvents)) {
    std::shared_ptr<DeferredAnswer> answer = request.defer();
    if (!answer && !canWait) return false;
    noteRemoved();
    startLookups(answer, response, *evt, command, removed, arrived);
    return true;
  }
  if (!canWait && waits) return false;

  // The relay gets its answer only once the event was handled completely,
  // slot calls and comments included; what happened there is only logged.
  metrics_.eventsReceived.add(eventTypeLabel(name));
  noteRemoved();
  bool routed = false;
  bool abandoned = false;
  if (name == kEventIssueComment) {
    // A comment without a /claude command: nothing to do.
  } else if (name == kEventMatrixMessage) {
    routed = handleMatrixMessage(*evt, removed, abandoned);
  } else if (name == kEventPullRequestClosed) {
    abandoned = !handlePullRequestClosed(*evt);
  } else if (name == kEventActionRun) {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)",
         text::cut(evt->repo), text::cut(evt->branch), text::cut(evt->status));
  } else {
    logf("dispatcher: ignoring event type {}", text::quoteCut(name));
  }
  if (abandoned) {
    writeError(response, 503, stopping() ? "shutting down" : "being handled");
    return true;
  }
  if (routed) {
    metrics_.dispatchDuration.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
  }
  response.status = 200;
  return true;
}

void Dispatcher::startLookups(std::shared_ptr<DeferredAnswer> answer, ServerResponse& response,
                              const WakeupEvent& evt, const ClaudeCommand& command,
                              const std::string& removed,
                              std::chrono::steady_clock::time_point arrived) {
  metrics_.eventsReceived.add(eventTypeLabel(evt.event));
  std::shared_ptr<WaitedAnswer> waited;
  if (!answer) {
    waited = std::make_shared<WaitedAnswer>();
    answer = waited;
  }
  if (evt.event == kEventPullRequestClosed) {
    confirmThenClose(answer, evt, arrived);
  } else {
    confirmThenAct(answer, evt, command, removed, arrived);
  }
  if (waited) waited->wait(response);
}

bool Dispatcher::confirmed(const Confirmation& confirmation,
                           const std::shared_ptr<DeferredAnswer>& answer, const WakeupEvent& evt,
                           std::string_view what) {
  metrics_.confirmations.add(confirmOutcomeLabel(confirmation.outcome));
  switch (confirmation.outcome) {
    case ConfirmOutcome::kConfirmed:
      return true;
    case ConfirmOutcome::kUnconfirmed:
      // Nothing is posted: a reply would let anyone make the bot talk.
      logf("dispatcher: not acting on {} on repo={} issue={}: {}", what, text::cut(evt.repo),
           evt.issue, confirmation.why);
      refuse(RefusalReason::kUnconfirmed, evt.repo, evt.issue,
             fmt::format("{}: {}", what, confirmation.why));
      answer->complete(statusOnly(200));
      return false;
    case ConfirmOutcome::kUnavailable:
      logf("dispatcher: not acting on {} on repo={} issue={} for now: {}", what,
           text::cut(evt.repo), evt.issue, confirmation.why);
      refuse(RefusalReason::kForgejoUnavailable, evt.repo, evt.issue,
             fmt::format("{}: {}", what, confirmation.why));
      answer->complete(unavailable());
      return false;
  }
  return false;
}

void Dispatcher::confirmThenAct(const std::shared_ptr<DeferredAnswer>& answer,
                                const WakeupEvent& evt, const ClaudeCommand& command,
                                const std::string& removed,
                                std::chrono::steady_clock::time_point arrived) {
  // An author that is no Forgejo login wrote no comment: the gate refuses
  // it without a call, confirmation or not.
  if (!access.confirmEvents || (!evt.user.empty() && !forgejo::validLoginName(evt.user))) {
    permitThenAct(answer, evt, command, ConfirmedComment{0, evt.user}, removed, arrived);
    return;
  }
  const std::string what = fmt::format("/claude from user={}", text::quoteCut(evt.user));
  if (!confirmer_) {
    confirmed({ConfirmOutcome::kUnavailable, {}, "no way to ask Forgejo"}, answer, evt, what);
    return;
  }
  confirmer_->confirmComment(
      evt, command, Timestamp::now(), arrived + kLookupWait,
      [this, answer, evt, command, removed, arrived, what](const Confirmation& confirmation) {
        if (!confirmed(confirmation, answer, evt, what)) return;
        // From here on the request is the comment's, as Forgejo shows it.
        WakeupEvent shown = evt;
        shown.user = confirmation.comment.author;
        permitThenAct(answer, shown, command, confirmation.comment, removed, arrived);
      });
}

void Dispatcher::permitThenAct(const std::shared_ptr<DeferredAnswer>& answer,
                               const WakeupEvent& evt, const ClaudeCommand& command,
                               const ConfirmedComment& comment, const std::string& removed,
                               std::chrono::steady_clock::time_point arrived) {
  // A request handled already costs no look-up.
  const RequestKey key = RequestKey::of(comment.id, evt.repo, evt.issue, evt.user, evt.comment);
  if (published()->handled->contains(key, Timestamp::now())) {
    noteDuplicate(key, evt, command.stop ? "stop" : command.intent);
    answer->complete(statusOnly(200));
    return;
  }
  commenterGate_.checkAsync(
      evt.repo, evt.user, arrived + kLookupWait,
      [this, answer, evt, command, comment, removed,
       arrived](const CommenterGate::Verdict* verdict) {
        if (verdict == nullptr) {
          confirmed({ConfirmOutcome::kUnavailable, {}, "Forgejo did not tell the access in time"},
                    answer, evt, fmt::format("/claude from user={}", text::quoteCut(evt.user)));
          return;
        }
        if (!verdict->allowed) {
          // Not marked handled here: that would make every forged author
          // cost a save, on a look-up thread. A delivery again is refused
          // again from the remembered answer; the catch-up, which finds only
          // real comments, marks it.
          refuseCommenter(evt, *verdict);
          answer->complete(statusOnly(200));
          return;
        }
        answer->resume([this, evt, command, comment, removed, arrived](ServerResponse& response) {
          if (stopping()) {
            writeError(response, 503, "shutting down");
            return;
          }
          bool abandoned = false;
          const bool routed = handleIssueComment(evt, command, removed, comment, abandoned);
          if (abandoned) {
            writeError(response, 503, stopping() ? "shutting down" : "being handled");
            return;
          }
          if (routed) {
            metrics_.dispatchDuration.observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
          }
          response.status = 200;
        });
      });
}

void Dispatcher::confirmThenClose(const std::shared_ptr<DeferredAnswer>& answer,
                                  const WakeupEvent& evt,
                                  std::chrono::steady_clock::time_point arrived) {
  const std::string what = fmt::format("pull_request_closed of PR#{}", evt.issue);
  if (!confirmer_) {
    confirmed({ConfirmOutcome::kUnavailable, {}, "no way to ask Forgejo"}, answer, evt, what);
    return;
  }
  confirmer_->confirmClose(evt, arrived + kLookupWait,
                           [this, answer, evt, what](const Confirmation& confirmation) {
                             if (!confirmed(confirmation, answer, evt, what)) return;
                             answer->resume([this, evt](ServerResponse& response) {
                               if (stopping() || !handlePullRequestClosed(evt)) {
                                 writeError(response, 503, "shutting down");
                                 return;
                               }
                               response.status = 200;
                             });
                           });
}

bool Dispatcher::handleIssueComment(const WakeupEvent& evt, const ClaudeCommand& command,
                                    const std::string& removed, const ConfirmedComment& comment,
                                    bool& abandoned) {
  if (!command.found) return false;
  // The comment's id is the request's identity; without it (confirmation
  // off), the same text by the same user on the same issue within minutes
  // counts as the same delivery.
  const RequestKey key = RequestKey::of(comment.id, evt.repo, evt.issue, evt.user, evt.comment);
  return actOnPermitted(evt, command, key, removed, abandoned);
}

bool Dispatcher::actOnComment(const WakeupEvent& evt, const ClaudeCommand& command,
                              const RequestKey& key, const std::string& removed, bool& abandoned) {
  bool definitive = false;
  if (!commenterMayAct(evt, &definitive)) {
    // A refusal that a retry would repeat is handled; one for want of an
    // answer from Forgejo is left for a later look to try again.
    if (definitive) recordHandled(key);
    return false;
  }
  return actOnPermitted(evt, command, key, removed, abandoned);
}

bool Dispatcher::actOnPermitted(const WakeupEvent& evt, const ClaudeCommand& command,
                                const RequestKey& key, const std::string& removed,
                                bool& abandoned) {
  const std::string intent = command.intent.empty() ? std::string(kNoInstructions) : command.intent;
  switch (claimRequest(key)) {
    case RequestClaims::Outcome::kClaimed:
      break;
    case RequestClaims::Outcome::kHandled:
      noteDuplicate(key, evt, command.stop ? "stop" : intent);
      return false;
    case RequestClaims::Outcome::kBusy:
      // Another delivery of it is still under way; the relay may try again.
      logf("dispatcher: {} on repo={} issue={} is still being handled: answering 503", key.label(),
           text::cut(evt.repo), evt.issue);
      abandoned = true;
      return false;
  }
  // Released whatever happens; a request that was handled was marked so
  // before.
  struct Claim {
    Dispatcher& d;
    const RequestKey& key;
    ~Claim() { d.releaseRequest(key); }
  } claim{*this, key};

  if (command.stop) {
    if (!stopSlotForIssue(evt.repo, evt.issue, key)) {
      abandoned = true;
      return false;
    }
    // Acknowledged even when no slot was busy on the issue: the requester
    // learns the stop was seen either way.
    if (stopping()) {
      logf("dispatcher: shutting down: no announcement on {}#{}", text::cut(evt.repo), evt.issue);
    } else if (Status st =
                   commenter->postComment(evt.repo, evt.issue, "Stopping work on this issue.");
               !st) {
      logf("dispatcher: post stop-ack comment failed: {}", st.error().message());
      decide(DecisionKind::kCommentFailed, "", evt.repo, evt.issue,
             "post stop-ack comment failed: " + st.error().message());
    }
    return false;
  }
  if (!dispatchIssue(intent, evt, removed, key)) {
    abandoned = true;
    return false;
  }
  return true;
}

bool Dispatcher::commenterMayAct(const WakeupEvent& evt, bool* definitive) {
  const CommenterGate::Verdict verdict = commenterGate_.check(evt.repo, evt.user);
  if (verdict.allowed) return true;
  if (definitive != nullptr) *definitive = verdict.reason != RefusalReason::kPermissionUnknown;
  refuseCommenter(evt, verdict);
  return false;
}

void Dispatcher::refuseCommenter(const WakeupEvent& evt, const CommenterGate::Verdict& verdict) {
  // Nothing is posted: a refusal comment would let anyone make the bot talk.
  logf("dispatcher: not acting on /claude from user={} on repo={} issue={}: {}",
       text::quoteCut(evt.user), text::cut(evt.repo), evt.issue, verdict.why);
  refuse(verdict.reason, evt.repo, evt.issue,
         fmt::format("/claude from {}: {}", text::quoteCut(evt.user), verdict.why));
}

bool Dispatcher::handleMatrixMessage(const WakeupEvent& evt, const std::string& removed,
                                     bool& abandoned) {
  // The whole message is the request; no marker is looked for.
  std::string intent(text::trimSpace(evt.comment));
  if (intent.empty()) intent = kNoInstructions;
  logf("dispatcher: matrix_message room={} user={} intent={}", text::cut(evt.matrixRoomId),
       text::cut(evt.user), text::quoteCut(intent));
  if (!dispatchIssue(intent, evt, removed)) {
    abandoned = true;
    return false;
  }
  return true;
}

bool Dispatcher::handlePullRequestClosed(const WakeupEvent& evt) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue,
       text::cut(evt.status), text::cut(evt.repo));
  return stopSlotForIssue(evt.repo, evt.issue);
}

}  // namespace ostik::dispatcher
