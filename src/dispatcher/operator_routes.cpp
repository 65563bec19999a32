// The operator's hands on the queue and the slots: POST /queue/cancel takes
// an issue's queued requests back, POST /slot/release frees a busy slot (and
// may put its request back at the head of the queue). Both need the API
// token when one is set, and each is a decision on the status page.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

namespace {

// Both bodies are a name or a number and a flag.
constexpr std::size_t kBodyLimit = 65536;

// The defaults are what the handler tests for: an empty repo stands for the watched one, and an
// issue of 0 is refused.
struct CancelRequest {
  std::string repo;
  int64_t issue = 0;

  static const json::Record<CancelRequest>& jsonRecord() {
    static const auto kRecord = json::Record<CancelRequest>()
                                    .field("repo", &CancelRequest::repo)
                                    .field("issue", &CancelRequest::issue);
    return kRecord;
  }
};

// An empty slot name is refused by the handler; without `requeue` the slot's request is not put
// back.
struct ReleaseRequest {
  std::string slot;
  bool requeue = false;

  static const json::Record<ReleaseRequest>& jsonRecord() {
    static const auto kRecord = json::Record<ReleaseRequest>()
                                    .field("slot", &ReleaseRequest::slot)
                                    .field("requeue", &ReleaseRequest::requeue);
    return kRecord;
  }
};

}  // namespace

// Both ends depend on these names: the route encodes its answer with them and the cancel command
// decodes it.
const json::Record<CancelAnswer>& CancelAnswer::jsonRecord() {
  static const auto kRecord = json::Record<CancelAnswer>()
                                  .field("repo", &CancelAnswer::repo)
                                  .field("issue", &CancelAnswer::issue)
                                  .field("withdrawn", &CancelAnswer::withdrawn);
  return kRecord;
}

const json::Record<ReleaseAnswer>& ReleaseAnswer::jsonRecord() {
  static const auto kRecord =
      json::Record<ReleaseAnswer>()
          .field("slot", &ReleaseAnswer::slot)
          .field("repo", &ReleaseAnswer::repo)
          .field("issue", &ReleaseAnswer::issue)
          .field("intent", &ReleaseAnswer::intent, json::kOmitEmpty)
          .field("requeued", &ReleaseAnswer::requeued)
          .field("stop_failed", &ReleaseAnswer::stopFailed, json::kOmitEmpty);
  return kRecord;
}

// Withdrawing, noting the decision and publishing share one hold of mu_, so no other holder sees
// one without the others. When nothing was queued it returns before any of that, leaving no
// decision and saving nothing.
Result<CancelAnswer> Dispatcher::cancelQueued(const std::string& repo, int64_t issue) {
  CancelAnswer answer{repo, issue, {}};
  {
    std::lock_guard lock(mu_);
    if (stopping()) return Error("shutting down");
    answer.withdrawn = withdrawQueuedLocked(repo, issue);
    if (answer.withdrawn.empty()) {
      return Error(fmt::format("no queued request for {}#{}", repo, issue));
    }
    decide(DecisionKind::kWithdrawn, "", repo, issue,
           "by the operator: " + withdrawnText(answer.withdrawn));
    publishLocked();
  }
  save();
  logf("dispatcher: operator {} for repo={} issue={}", withdrawnText(answer.withdrawn),
       text::cut(repo), issue);
  return answer;
}

// Refusals come first, while nothing has changed; after them the slot is told to stop, released,
// and its request requeued if asked, all under one hold of mu_.
Result<ReleaseAnswer> Dispatcher::releaseSlot(const std::string& name, bool requeue) {
  ReleaseAnswer answer;
  answer.slot = name;
  {
    std::lock_guard lock(mu_);
    if (stopping()) return Error("shutting down");
    auto it = slots_.find(name);
    if (it == slots_.end()) return Error(fmt::format("no slot named {}", text::quote(name)));
    SlotState& slot = it->second;
    if (slot.status != SlotStatus::kBusy) {
      return Error(fmt::format("slot {} is not busy", text::quote(name)));
    }
    // Must precede the stop message: the request is dereferenced further down, and by then the
    // slot would have been stopped with nothing to requeue.
    if (requeue && !slot.request) {
      return Error(fmt::format(
          "the request of slot {} is not known (it was restored from an older state file): "
          "free it without requeueing",
          text::quote(name)));
    }
    // Copied before releaseAfterStop(), so that the answer does not depend on what that leaves in
    // the slot.
    answer.repo = slot.assignedRepo;
    answer.issue = slot.assignedIssue;
    if (slot.request) answer.intent = slot.request->intent;
    // A failure is kept for the answer and the decision but does not end the release, so a slot
    // that cannot be reached can still be freed. mu_ stays held during the post, so the assignment
    // cannot change before the release, and others who need mu_ wait.
    if (Status st = postToSlot(slot, stopMsg(slot.assignedRepo, slot.assignedIssue)); !st) {
      logf("dispatcher: stop signal to slot {} failed: {}", name, st.error().message());
      answer.stopFailed = st.error().message();
    }
    std::optional<QueuedWork> request = slot.request;
    releaseAfterStop(slot);
    if (requeue) {
      // Has a value: the check above refused a requeue without a request, and mu_ has been held
      // since.
      requeueAtHeadLocked(std::move(*request));
      answer.requeued = true;
    }
    std::string detail = "by the operator";
    if (!answer.stopFailed.empty()) detail += "; the stop signal failed: " + answer.stopFailed;
    if (requeue) detail += "; requeued first: " + answer.intent;
    decide(DecisionKind::kFreed, name, answer.repo, answer.issue, std::move(detail));
    publishLocked();
  }
  save();
  logf("dispatcher: operator freed slot {} (issue={} repo={}){}", name, answer.issue,
       text::cut(answer.repo), answer.requeued ? ", its request requeued first" : "");
  // Comes after the release and the save: there is now a free slot, and with `requeue` the request
  // it had is at the head of the queue.
  startQueueDrain();
  return answer;
}

void Dispatcher::handleQueueCancel(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  // Checked before the body is read. Nothing more is written here on false, so authorized() has to
  // send the refusal itself.
  if (!authorized(request, response)) return;
  Result<CancelRequest> body = json::decode<CancelRequest>(request.readBody(kBodyLimit));
  if (!body || body->issue <= 0) {
    writeError(response, 400, "issue is required");
    return;
  }
  // Without a repository the watched one is meant.
  const std::string& target = body->repo.empty() ? repo : body->repo;
  Result<CancelAnswer> answer = cancelQueued(target, body->issue);
  if (!answer) {
    // Apart from shutting down, cancelQueued() fails only when nothing was queued for the issue,
    // hence 404.
    writeError(response, stopping() ? 503 : 404, answer.error().message());
    return;
  }
  writeJson(response, json::encode(*answer));
}

void Dispatcher::handleSlotRelease(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  if (!authorized(request, response)) return;
  Result<ReleaseRequest> body = json::decode<ReleaseRequest>(request.readBody(kBodyLimit));
  if (!body || body->slot.empty()) {
    writeError(response, 400, "slot is required");
    return;
  }
  const bool known = slots_.contains(body->slot);
  Result<ReleaseAnswer> answer = releaseSlot(body->slot, body->requeue);
  if (!answer) {
    // A name without a slot gives 404; 409 means that the slot exists but is not busy, or that its
    // request is not known and cannot be requeued.
    writeError(response, stopping() ? 503 : (known ? 409 : 404), answer.error().message());
    return;
  }
  writeJson(response, json::encode(*answer));
}

}  // namespace ostik::dispatcher
