// The dispatcher's route table and its intake of relay events on /wakeup.
#include <chrono>

#include <fmt/format.h>

#include "core/invisible_text.h"
#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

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

}  // namespace

ostik::Router Dispatcher::router() {
  // Only /wakeup, /slot/* and /broadcast may wait on peers or the disk; the
  // rest only read the state the dispatcher published, never waiting for its
  // lock, and /wakeup answers the events that need no slot at once. The
  // status page and /queue, the large answers, are made on a worker.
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
  if (!canWait && waits) return false;

  // The relay gets its answer only once the event was handled completely,
  // slot calls and comments included; what happened there is only logged.
  metrics_.eventsReceived.add(eventTypeLabel(name));
  std::string removed;
  if (waits && !hidden.none()) {
    removed = "removed " + hidden.describe();
    logf("dispatcher: {} event repo={} issue={}: {}", text::quoteCut(name), text::cut(evt->repo),
         evt->issue, removed);
  }
  bool routed = false;
  bool abandoned = false;
  if (name == kEventIssueComment) {
    routed = handleIssueComment(*evt, command, removed, abandoned);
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
    writeError(response, 503, "shutting down");
    return true;
  }
  if (routed) {
    metrics_.dispatchDuration.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
  }
  response.status = 200;
  return true;
}

bool Dispatcher::handleIssueComment(const WakeupEvent& evt, const ClaudeCommand& command,
                                    const std::string& removed, bool& abandoned) {
  if (!command.found) return false;
  if (!commenterMayAct(evt)) return false;

  if (command.stop) {
    if (!stopSlotForIssue(evt.repo, evt.issue)) {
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
  const std::string intent = command.intent.empty() ? std::string(kNoInstructions) : command.intent;
  if (!dispatchIssue(intent, evt, removed)) {
    abandoned = true;
    return false;
  }
  return true;
}

bool Dispatcher::commenterMayAct(const WakeupEvent& evt) {
  const CommenterGate::Verdict verdict = commenterGate_.check(evt.repo, evt.user);
  if (verdict.allowed) return true;
  // Nothing is posted: a refusal comment would let anyone make the bot talk.
  logf("dispatcher: not acting on /claude from user={} on repo={} issue={}: {}",
       text::quoteCut(evt.user), text::cut(evt.repo), evt.issue, verdict.why);
  refuse(verdict.reason, evt.repo, evt.issue,
         fmt::format("/claude from {}: {}", text::quoteCut(evt.user), verdict.why));
  return false;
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
