// The dispatcher service object: the configured slots with their live state,
// the queue of requests no slot could take, the commenters that announce
// decisions on Forgejo, and the state file that carries slots and queue
// across restarts.
//
// Locking: `mu_` guards `slots_` (every SlotState in it) and `queue_`; only
// the dispatcher's own operations touch them. Every change publishes an
// immutable copy of both before `mu_` is released, and observers (the read-
// only routes, the metrics, the status page, the state file) read that copy
// through published() without ever waiting for `mu_`. Everything public and
// const is fixed by the constructor and only read afterwards, so it needs no
// lock; so is a slot's config (records are never added, removed or moved).
// dispatchIssue and stopSlotForIssue hold `mu_` across their calls to
// slots; tryDrainQueue and load release it around theirs; saves and
// comments never run under it.
//
// Stopping: once beginShutdown() was called no dispatch, queueing, stop or
// comment starts; work already talking to a peer finishes, or fails once
// cutOutgoingCalls() cut its call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/json.h"
#include "core/time.h"
#include "dispatcher/access_rules.h"
#include "dispatcher/confirmation.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/event.h"
#include "dispatcher/handled_ids.h"
#include "dispatcher/lookups.h"
#include "dispatcher/service_metrics.h"
#include "forgejo/commenter.h"

namespace ostik::dispatcher {

// Decisions are announced through the Forgejo comment client.
using forgejo::ForgejoCommenter;

enum class SlotStatus { kFree, kBusy };

// The status's text in the state file and in /slots: "free" or "busy".
std::string_view slotStatusText(SlotStatus status);
// A stored status: "busy" is busy; anything else reads as free.
SlotStatus slotStatusFromText(std::string_view text);

// Every call to a slot's listener (identity check, dispatch, stop,
// broadcast) is bounded by this, connection and answer included.
inline constexpr std::chrono::seconds kSlotTimeout{5};
// How long a delivery waits for another delivery of the same request that
// is being acted on: about what routing one request may take.
inline constexpr std::chrono::seconds kClaimWait{15};
// A health answer is one small JSON object; more is not a listener's.
inline constexpr std::size_t kHealthAnswerLimit = 64 * 1024;
// /queue lists the oldest waiting requests, at most this many and this many
// bytes of JSON; its header X-Queue-Rest counts the requests left out.
inline constexpr std::size_t kQueueAnswerEntries = 100;
inline constexpr std::size_t kQueueAnswerBytes = 1 << 20;

// One configured slot (--slot name=URL, --slot-token name=token).
struct SlotConfig {
  std::string name;   // must equal what the slot's listener reports on /healthz
  std::string url;    // listener base URL without trailing slash
  std::string token;  // the slot's own Forgejo token; empty when none
  // The slot's own API token (slotApiToken of the API secret and the name),
  // set by the Dispatcher when it has a secret; empty otherwise.
  std::string apiToken;
};

// How busy slots are watched (supervision.h): every `checkEvery` each busy
// slot's listener is checked; one that fails every check for `lostAfter` is
// lost; one busy for longer than `busyWarnAfter` is shown with a warning.
struct SupervisionTimes {
  std::chrono::milliseconds checkEvery{std::chrono::seconds(30)};
  std::chrono::milliseconds lostAfter{std::chrono::minutes(10)};
  std::chrono::milliseconds busyWarnAfter{std::chrono::hours(8)};
};

// A request: what waits in the queue, and what a busy slot works on.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;
  // The id of the Forgejo comment that confirmed the request ("comment_id",
  // written only when set); 0 when none did.
  int64_t commentId = 0;
  // Only in the state file ("offered_to"): the slot a queue drain was
  // sending the request to when the file was written. Whether it took it is
  // not known, so the next run sends it to that slot again
  // (write_ahead.cpp).
  std::string offeredTo;

  static const json::Record<QueuedWork>& jsonRecord();
  bool operator==(const QueuedWork&) const = default;
};

// The live record of one slot.
struct SlotState {
  SlotConfig config;  // never changes
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;  // 0 also for a request without issue
  std::string assignedRepo;
  Timestamp assignedAt;  // zero when never assigned or freed by /slot/free
  int64_t openedPr = 0;  // a free slot with openedPr set owns that pull request
  // The request a busy slot was given (a follow-up does not replace it):
  // what goes back to the queue if the slot is lost. Empty for a slot
  // restored busy from a state file that did not keep it.
  std::optional<QueuedWork> request;
  // A busy slot whose listener failed every check for the lost time: its
  // request went back to the queue, and it takes no work until its listener
  // answers again. It stays busy on the moved request's issue until then,
  // so that the stop can be sent, but no follow-up or stop is routed to it.
  bool lost = false;
  // Tells one assignment from the next: set anew by every assignment, so
  // that a check made without `mu_` is applied only to the work it checked.
  // Never persisted or shown.
  uint64_t assignment = 0;

  // Set while a queue drain offers an entry to this (still free) slot, so
  // that no other request or drain picks it meanwhile. Never persisted or
  // shown; only tryDrainQueue sets and clears it.
  bool reserved = false;
  // Busy on `request` in the state file while it is being sent the request
  // (written ahead, see assignAheadLocked); cleared once the slot took it.
  bool sending = false;
};

// What a withdrawal took out of the queue, for the log and the decisions:
// "withdrew 2 queued requests: <intent>; <intent>".
std::string withdrawnText(const std::vector<QueuedWork>& withdrawn);

// "Picked up by **<slot>** — I'll get started on: <intent>", the intent
// without hidden text.
std::string pickedUpComment(std::string_view slot, std::string_view intent);

// One slot as the state file stores it: its state without the configuration.
// The status is stored as its text (slotStatusText).
struct PersistedSlot {
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Timestamp assignedAt;
  int64_t openedPr = 0;
  // Written only when set, after the members above, so that a state file of
  // an earlier version reads as before.
  bool lost = false;
  std::optional<QueuedWork> request;
  // The slot was being sent `request` when the file was written: whether it
  // took it is not known, so the next run sends it again, marked as sent
  // again (kResentHeader), and the listener takes it only if it had not.
  bool sending = false;

  static const json::Record<PersistedSlot>& jsonRecord();
};

// The state file's root: slots by name (written in name order) and the
// queue, oldest first (written as null when empty); then, each left out
// when empty, the handled comment ids, the recent deliveries and how far
// the catch-up read each repository (handled_ids.h). A file without them
// loads as one that has none.
struct DispatcherState {
  std::map<std::string, PersistedSlot> slots;
  std::vector<QueuedWork> queue;
  std::vector<HandledComment> handled;
  std::vector<RecentDelivery> recentDeliveries;
  std::map<std::string, Timestamp> caughtUp;

  static const json::Record<DispatcherState>& jsonRecord();
};

// The state file's bytes: two-space indentation, no final line feed.
std::string encodeState(const DispatcherState& state);

// One slot as an observer sees it: its live record without the token.
struct SlotView {
  std::string name;
  std::string url;
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Timestamp assignedAt;
  int64_t openedPr = 0;
  bool reserved = false;  // free, but a queue drain is offering it work right now
  bool lost = false;      // see SlotState::lost
  std::optional<QueuedWork> request;
  uint64_t assignment = 0;  // see SlotState::assignment
  bool sending = false;     // see SlotState::sending
};

// How long a busy slot has been on its request, up to `now`: zero for a
// free slot, or one restored without a time.
std::chrono::seconds busyFor(const SlotView& slot, const Timestamp& now);

// One queued request as an observer sees it.
struct QueueEntry {
  QueuedWork work;
  // A queue drain is offering it to a slot right now. The entry keeps its
  // place in the queue, and so in the state file, until the slot accepts:
  // a save or a crash meanwhile cannot lose it, and a failed offer leaves
  // it first in line. Requests, views and other drains pass it by.
  bool offered = false;
  // The slot it is offered to, once the offer is written to the state file
  // just before the slot is sent it ("offered_to").
  std::string offeredTo;
  // A stop or an operator withdrew the request while a drain was offering
  // it: the drain drops it instead of assigning it, and stops the slot if
  // the slot took it. Never persisted; only set on offered entries.
  bool withdrawn = false;
  // When the request joined the queue, or when the queue was restored from
  // the state file, which keeps no such time.
  Timestamp queuedAt;
};

// A consistent copy of the dispatcher's state, made under its lock: what
// the state file, /slots and /queue are made from, and what any other view
// of the service (a status page, metrics) should be made from.
struct DispatcherSnapshot {
  Timestamp takenAt;              // when it was made
  std::vector<SlotView> slots;    // in --slot order
  std::vector<QueueEntry> queue;  // oldest first, offered entries included
  // The requests handled so far; never null.
  std::shared_ptr<const HandledIds> handled = std::make_shared<HandledIds>();

  // The entries no drain is offering: what /queue shows, oldest first.
  std::vector<QueuedWork> waiting() const;
  // How many they are, without copying them: the views that only count
  // must not copy a long queue for each reader.
  std::size_t waitingCount() const;
  // What the state file stores: every slot, and every entry in queue order.
  DispatcherState persisted() const;
};

// What POST /queue/cancel withdrew: the issue's queued requests.
struct CancelAnswer {
  std::string repo;
  int64_t issue = 0;
  std::vector<QueuedWork> withdrawn;  // oldest first

  static const json::Record<CancelAnswer>& jsonRecord();
};

// What POST /slot/release did to a busy slot.
struct ReleaseAnswer {
  std::string slot;
  std::string repo;  // what the slot was busy on
  int64_t issue = 0;
  std::string intent;      // its request, when known
  bool requeued = false;   // the request went back to the head of the queue
  std::string stopFailed;  // why the stop message did not arrive; empty when it did

  static const json::Record<ReleaseAnswer>& jsonRecord();
};

class Dispatcher {
 public:
  struct Options {
    std::string selfUrl;         // "dispatcher_url" of dispatch messages
    std::string matrixBotToken;  // forwarded with Matrix requests; may be empty
    std::vector<SlotConfig> slots;
    std::shared_ptr<ForgejoCommenter> commenter;  // the default commenter
    std::string stateFile;                        // empty: no persistence
    // Where the status page links issues and pull requests to; the page
    // shows plain numbers when empty. `repo` is the watched repository,
    // whose pull requests the slots open.
    std::string forgejoUrl;
    std::string repo;
    // Who may steer the agents; everything is open by default.
    AccessRules access;
    SupervisionTimes supervision;
  };

  // One free slot per configuration, in the order given (a name given twice
  // keeps its first place and takes the later configuration). Slots with a
  // token of their own comment through `commenter->withToken(token)`.
  explicit Dispatcher(Options options);
  // Waits for the background drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // ---- observing

  // The state as of its last change, never waiting for `mu_`: what every
  // read-only view is made from. Never null.
  std::shared_ptr<const DispatcherSnapshot> published() const;
  // A copy of published() with `takenAt` set to now.
  DispatcherSnapshot snapshot() const;
  // The last kDecisionMemory decisions (assignments, queuings, drains,
  // stops, failed identity checks and comments), newest first.
  std::vector<Decision> recentDecisions() const { return decisions_.newestFirst(); }
  // The /metrics text: the counters so far and the state right now.
  std::string metricsText() const { return metrics_.render(*published(), Timestamp::now()); }
  // Whether the newest state is not in the state file: a save failed and no
  // later one succeeded yet. Retries run in the background meanwhile.
  bool saveFailing() const { return metrics_.saveFailing.load(); }

  // ---- stopping

  // From now on no dispatch, queueing, stop, drain or comment starts; events
  // that would need one are answered 503 "shutting down". Saves still run.
  void beginShutdown();
  bool stopping() const { return stopping_.load(); }
  // Cuts the slot calls in progress and fails later ones at once: for the
  // end of a shutdown's grace.
  void cutOutgoingCalls() const;

  // ---- messages and slot calls

  // The dispatch message for `slotName` (its token, if any, travels in it).
  // The intent and the title travel without hidden text (text::stripInvisible),
  // also those of a request queued before the dispatcher removed it.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const WakeupEvent& evt) const;

  // GET {URL}/healthz: passes when the listener names this slot or names
  // none; an answer beyond kHealthAnswerLimit fails. With an API secret the
  // question carries a fresh random nonce (?nonce=, and no token) and the
  // listener must also answer its proof (identityProof of the nonce under
  // the slot's token), compared in constant time: "identity not proven: ..."
  // otherwise. Does not take `mu_`.
  Status verifySlotIdentity(const SlotState& slot) const;

  // POST {URL}/wakeup with `message` and the slot's own token; a status of
  // 300 or more is "slot returned HTTP %d: %s". With an API secret the slot
  // first proves its identity (verifySlotIdentity) unless the caller has
  // just had it do so (`identityProven`): nothing secret goes to a port
  // before. Does not take `mu_`. When the call failed after the message
  // left whole (its answer timed out, or the shutdown cut it), `answerLost`
  // is set: the listener may have taken the message and its agent may be
  // working on it.
  // A message sent again after a restart carries kResentHeader.
  Status postToSlot(const SlotState& slot, const std::string& message, bool identityProven = false,
                    bool* answerLost = nullptr, bool resent = false) const;

  // postToSlot for a dispatch message. A message whose answer was lost
  // counts as delivered (logged as such): the slot may be working on it, so
  // it must never be handed other work meanwhile.
  Status deliverToSlot(const SlotState& slot, const std::string& message,
                       bool identityProven = false, bool resent = false) const;

  // The slot's own commenter when it has one, else the default.
  ForgejoCommenter& commenterFor(const std::string& slotName) const;

  // ---- persistence

  // Writes the whole state (newest snapshot wins; a crash leaves the old or
  // the new file complete). Callers do not hold `mu_`. Failures are logged,
  // counted and retried in the background (after 1 s, doubling up to 60 s)
  // until a save succeeds.
  void save();
  // Restores slots and queue from the state file once at start, before any
  // request is served. A file we must not trust (a symbolic link, or owned
  // by another user) is an error; a missing one restores nothing, and an
  // unreadable or undecodable one is logged and restores nothing.
  Status load();
  // Restores from a decoded state as load does: each named slot's openedPr,
  // a busy slot only when its listener passes the identity check, and the
  // queue behind the current one. Does not save.
  void restore(const DispatcherState& state);

  // ---- assignment (assignment.cpp)

  // Routes one request: to the slot busy on the issue, else the free slot
  // that opened the pull request, else the first free slot that proves its
  // identity and accepts; otherwise queues it. Logs and comments the outcome.
  // False when the dispatcher began stopping before the request was handed
  // to a slot or queued: it was then neither. `removed` (what hidden text
  // the request lost, "removed 1 HTML comment") is added to its decision.
  // A non-empty `key` (its comment id, kept with a queued request, or its
  // digest) is marked handled together with the outcome (not when the
  // request was dropped, so that a later delivery may try again).
  bool dispatchIssue(const std::string& intent, const WakeupEvent& evt,
                     const std::string& removed = "", const RequestKey& key = {});
  // Offers the oldest queued request to one free slot; it stays first in
  // line when that slot fails.
  void tryDrainQueue();
  // Stops the slot busy on repo/issue and frees it, withdraws the issue's
  // queued requests, then starts a drain. False, having done nothing, when
  // the dispatcher is stopping.
  // A non-empty `key` is marked handled with the stop.
  bool stopSlotForIssue(const std::string& repo, int64_t issue, const RequestKey& key = {});

  // Runs tryDrainQueue on a background thread that nobody waits for.
  void startQueueDrain();
  // Waits until no background drain runs; false if `timeout` passed first.
  bool waitForBackgroundTasks(std::chrono::milliseconds timeout);
  // Counts the caller's work with the background drains (a catch-up pass),
  // so that a shutdown gives it the same grace, until the guard goes.
  std::shared_ptr<void> backgroundWork();

  // ---- each request handled once (handled_ids.h)

  // Claims a request before it is acted on. While another acts on the same
  // request, waits for it (kClaimWait at most): kHandled when it was
  // handled, by whoever, kBusy when the other is still at it. The claimer
  // releases it once done; a request it handled is marked handled before
  // (dispatchIssue, stopSlotForIssue, recordHandled).
  RequestClaims::Outcome claimRequest(const RequestKey& key,
                                      std::chrono::milliseconds wait = kClaimWait);
  void releaseRequest(const RequestKey& key);
  // Marks a request handled that changed no slot or queue (a refusal, an
  // expired request) and saves.
  void recordHandled(const RequestKey& key);
  // Records how far the catch-up read a repository's comments and saves.
  void recordCaughtUp(const std::string& repo, const Timestamp& to);
  // A request found too late to act on: marked handled, logged, decided
  // `expired`, and answered once with `comment` (unless stopping).
  void expireRequest(const RequestKey& key, const WakeupEvent& evt, const std::string& comment);
  // Logs a request not acted on again and remembers the decision.
  void noteDuplicate(const RequestKey& key, const WakeupEvent& evt, std::string_view what);

  // ---- the operator's hands (operator_routes.cpp)

  // Withdraws the queued requests of repo/issue; "no queued request for
  // R#N" when there is none, "shutting down" once stopping.
  Result<CancelAnswer> cancelQueued(const std::string& repo, int64_t issue);
  // Sends a busy slot the stop message and frees it; with `requeue` its
  // request goes back to the head of the queue. Then starts a drain.
  // Errors: no slot named "X", slot "X" is not busy, its request is not
  // known (requeue of work restored from an older state file), shutting
  // down; each leaves everything as it was.
  Result<ReleaseAnswer> releaseSlot(const std::string& name, bool requeue);

  // ---- slot notices (endpoints.cpp)

  // The slot says its work is done: frees it, saves, logs and starts a
  // drain. False when no slot has that name.
  bool markSlotFree(const std::string& name);
  // The slot reports the pull request it opened: records it and saves.
  // False when no slot has that name.
  bool recordOpenedPr(const std::string& name, int64_t pr);

  // ---- supervision (the slot supervisor's operations, supervision.h)

  // GET /supervision: the supervision times, so that `dispatcher status`
  // warns as the dispatcher does: {"check_every_seconds":30,
  // "slot_lost_after_seconds":600,"busy_warn_after_seconds":28800}.
  void handleSupervision(ServerRequest& request, ServerResponse& response);

  // The identity check of the named slot's listener, made without `mu_`.
  // An unknown name fails.
  Status checkSlotListener(const std::string& name) const;
  // The slot, still busy on `assignment` and not lost, is lost: its request
  // goes back to the head of the queue, the issue is told, the decision
  // logged and remembered, and a drain starts. `failure` says what its
  // listener last answered, `failingFor` how long it has failed. False,
  // having done nothing, when the slot moved on meanwhile or the dispatcher
  // is stopping.
  bool markSlotLost(const std::string& name, uint64_t assignment, const std::string& failure,
                    std::chrono::milliseconds failingFor);
  // The lost slot's listener answers again: it is sent the stop for the
  // request that was moved (its agent may have worked on through a network
  // cut), then freed, and a drain starts. The stop is posted without `mu_`;
  // when it fails the slot stays lost, to be tried again. False when the
  // slot is not lost on `assignment`, the stop failed or the dispatcher is
  // stopping.
  bool releaseLostSlot(const std::string& name, uint64_t assignment);

  // ---- HTTP surface: router and handleWakeup with the event handlers live in
  // routes.cpp, the slot and operator endpoints in endpoints.cpp.
  ostik::Router router();
  // With canWait false it runs on the server's I/O thread: it answers what
  // needs no slot, peer or disk, and returns false with the response
  // untouched for the rest.
  bool handleWakeup(ServerRequest& request, ServerResponse& response, bool canWait);
  void handleSlotFree(ServerRequest& request, ServerResponse& response);
  void handleSlotOpenedPr(ServerRequest& request, ServerResponse& response);
  void handleSlots(ServerRequest& request, ServerResponse& response);
  // On a worker: a long queue makes a large answer.
  void handleQueue(ServerRequest& request, ServerResponse& response);
  void handleBroadcast(ServerRequest& request, ServerResponse& response);
  void handleQueueCancel(ServerRequest& request, ServerResponse& response);
  void handleSlotRelease(ServerRequest& request, ServerResponse& response);
  // The operator's views (status_routes.cpp): the status page and /metrics.
  void handleStatusPage(ServerRequest& request, ServerResponse& response);
  void handleMetrics(ServerRequest& request, ServerResponse& response);
  // GET /protections: which protections are on and what they refused, as
  // JSON (no secret in it).
  void handleProtections(ServerRequest& request, ServerResponse& response);
  std::string protectionsJson() const;
  // The same for the status page, as (setting, state) rows.
  std::vector<std::pair<std::string, std::string>> protectionRows() const;
  // Each returns whether the event carried a request that was routed.
  // `abandoned` is set when the dispatcher began stopping before the
  // request was routed. `removed` says what hidden text the event lost (""
  // for none). A comment reaches handleIssueComment confirmed (or with
  // confirmation off) and its author permitted; `evt.user` is then the
  // comment's author.
  bool handleIssueComment(const WakeupEvent& evt, const ClaudeCommand& command,
                          const std::string& removed, const ConfirmedComment& comment,
                          bool& abandoned);
  // A /claude comment known by `key` that the catch-up found: its author's
  // access is checked (waiting for Forgejo), then it is acted on once,
  // whether the relay or the catch-up brings it first, and however often.
  bool actOnComment(const WakeupEvent& evt, const ClaudeCommand& command, const RequestKey& key,
                    const std::string& removed, bool& abandoned);
  bool handleMatrixMessage(const WakeupEvent& evt, const std::string& removed, bool& abandoned);
  // False when the dispatcher is stopping and stopped nothing.
  bool handlePullRequestClosed(const WakeupEvent& evt);

  // ---- fixed at construction, read without lock

  const std::string selfUrl;         // "dispatcher_url" of dispatch messages
  const std::string matrixBotToken;  // forwarded with Matrix requests; may be empty
  const std::shared_ptr<ForgejoCommenter> commenter;
  const std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client{kSlotTimeout};
  const std::string stateFile;   // empty: no persistence
  const std::string forgejoUrl;  // links of the status page; may be empty
  const std::string repo;        // the watched repository; may be empty
  const AccessRules access;
  const SupervisionTimes supervision;

 private:
  // ---- the transitions of a slot's record; callers hold `mu_`.
  //
  // assign: busy on the request's issue and repository since now. Taking
  // the work of a pull request the slot opened also ends its ownership of
  // that pull request (clearOpenedPr).
  //
  // The two releases differ in what outlives the work:
  // - releaseAfterStop (a stop request, a closed pull request): we withdrew
  //   the work. Issue and repository are cleared, and so is openedPr: the
  //   pull request is closed or its work was stopped, so later requests
  //   should not come back to this slot as its owner. assignedAt stays: it
  //   shows when the slot last had work.
  // - releaseOnNotice (/slot/free): the slot finished. Issue, repository
  //   and assignedAt are cleared; openedPr stays, so later requests on the
  //   pull request it opened come back to it.
  //
  // Both releases also end a lost state: the slot's work is over either way.
  void assign(SlotState& slot, const WakeupEvent& evt, const std::string& intent,
              bool clearOpenedPr, int64_t commentId = 0);
  // Write ahead (write_ahead.cpp): before a slot is sent a request, it
  // turns busy on it, "sending", the request is marked handled (`key`) and
  // the state file is saved, so that a dispatcher killed while the slot
  // takes the request sends it to that slot again after its restart, and to
  // no other. What is returned puts things back when the slot did not take
  // it (undoAheadLocked, which saves again). Callers hold mu_.
  struct AssignedAhead {
    SlotState before;
    std::shared_ptr<const HandledIds> handled;
  };
  AssignedAhead assignAheadLocked(SlotState& slot, const WakeupEvent& evt,
                                  const std::string& intent, bool clearOpenedPr,
                                  const RequestKey& key);
  void undoAheadLocked(SlotState& slot, AssignedAhead ahead);
  // A request a slot was being sent when the last run ended.
  struct InDoubt {
    std::string slot;
    QueuedWork work;
  };
  // Sends each request in doubt again to its slot, marked as sent again, so
  // that the listener takes it only if it had not: the slot is then busy on
  // it. One that cannot be sent goes back to the head of the queue. Returns
  // those sent, whose requesters are yet to be told. Called by restore with
  // `lock` on mu_ held; it is released for each call to a slot.
  std::vector<InDoubt> resendInDoubt(std::unique_lock<std::mutex>& lock,
                                     const std::vector<InDoubt>& inDoubt);
  static void releaseAfterStop(SlotState& slot);
  static void releaseOnNotice(SlotState& slot);
  // Puts a request back at the head of the queue, before every other entry
  // (also before one a drain is offering, which is no longer waiting). A
  // waiting entry for the same issue is newer: it keeps its intent and moves
  // to the head instead. Callers hold `mu_` and publish afterwards.
  void requeueAtHeadLocked(QueuedWork work);

  // The first slot in --slot order that satisfies `match`, or nullptr.
  // Callers hold `mu_`.
  template <typename Match>
  SlotState* findSlot(Match match) {
    for (SlotState* slot : slotOrder_) {
      if (match(*slot)) return slot;
    }
    return nullptr;
  }
  // The first queued entry no drain is offering that satisfies `match`, or
  // queue_.end(). Callers hold `mu_`.
  template <typename Match>
  std::list<QueueEntry>::iterator findWaiting(Match match) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (!it->offered && match(it->work)) return it;
    }
    return queue_.end();
  }
  // Entries no drain is offering. Callers hold `mu_`.
  std::size_t waitingCount() const;
  // Takes the requests of repo/issue out of the queue: waiting entries are
  // removed, an entry a drain is offering is marked withdrawn. Returns what
  // was withdrawn, oldest first. Callers hold `mu_` and publish.
  std::vector<QueuedWork> withdrawQueuedLocked(const std::string& repo, int64_t issue);
  // Makes the current slots and queue what published() returns. Callers
  // hold `mu_` and call it after every change, before releasing it.
  void publishLocked();
  // Saves again after a failed save, with growing pauses, until a save
  // succeeds or the dispatcher is destroyed.
  void retrySaves();

  // Remembers a decision for the status page and counts it; the log line
  // is the caller's. Takes no lock of ours, so callers may hold `mu_`.
  void decide(DecisionKind kind, std::string slot, const std::string& repo, int64_t issue,
              std::string detail);
  // Posts an announcement on the event's issue (none for an event without
  // repository); a failure is logged as "dispatcher: <failure>: <error>"
  // and remembered against `slot`.
  void announce(ForgejoCommenter& commenter, const WakeupEvent& evt, const std::string& body,
                std::string_view failure, const std::string& slot);

  // Refusals: counted by reason, remembered and logged by the caller. Takes
  // no lock of ours.
  void refuse(RefusalReason reason, const std::string& repo, int64_t issue, std::string detail);
  // For the routes that change state: false, with the response written as
  // 401, when the API secret is set and the request carries neither it nor
  // the own token of the slot named `slot` (when one is named).
  bool authorized(ServerRequest& request, ServerResponse& response, const std::string& slot = "");
  // The look-ups of an event that needs Forgejo (confirmation, the
  // author's access), run without holding a worker: the answer is deferred,
  // and the event is acted on by a worker once they are done (routes.cpp).
  // Without a deferred `answer` (a request made in memory), waits for the
  // look-ups and writes `response` itself.
  void startLookups(std::shared_ptr<DeferredAnswer> answer, ServerResponse& response,
                    const WakeupEvent& evt, const ClaudeCommand& command,
                    const std::string& removed, std::chrono::steady_clock::time_point arrived);
  void confirmThenAct(const std::shared_ptr<DeferredAnswer>& answer, const WakeupEvent& evt,
                      const ClaudeCommand& command, const std::string& removed,
                      std::chrono::steady_clock::time_point arrived);
  // A request handled already is answered at once as a duplicate.
  void permitThenAct(const std::shared_ptr<DeferredAnswer>& answer, const WakeupEvent& evt,
                     const ClaudeCommand& command, const ConfirmedComment& comment,
                     const std::string& removed, std::chrono::steady_clock::time_point arrived);
  void confirmThenClose(const std::shared_ptr<DeferredAnswer>& answer, const WakeupEvent& evt,
                        std::chrono::steady_clock::time_point arrived);
  // Counts a confirmation's outcome; for one that is not confirmed, logs,
  // refuses and answers (200 unconfirmed, 503 unavailable). True when the
  // event was confirmed.
  bool confirmed(const Confirmation& confirmation, const std::shared_ptr<DeferredAnswer>& answer,
                 const WakeupEvent& evt, std::string_view what);
  // A comment whose author may act: claimed, then acted on unless it was
  // handled already (a duplicate) or is being handled by another delivery
  // (`abandoned`, answered 503).
  bool actOnPermitted(const WakeupEvent& evt, const ClaudeCommand& command, const RequestKey& key,
                      const std::string& removed, bool& abandoned);
  // Whether the author of a /claude comment may steer the agents, waiting
  // for Forgejo (without `mu_`); a refusal is logged and remembered.
  // `definitive` is set when the answer will not change on a retry (the
  // author lacks the access), unlike a Forgejo that could not answer.
  bool commenterMayAct(const WakeupEvent& evt, bool* definitive = nullptr);
  // Logs and records a commenter's refusal; nothing is posted.
  void refuseCommenter(const WakeupEvent& evt, const CommenterGate::Verdict& verdict);
  // Marks `key` handled; callers hold `mu_` and publish afterwards.
  void markHandledLocked(const RequestKey& key);
  // The Authorization header of a call to this slot's listener: its own token.
  static HttpHeaders slotCallHeaders(const SlotState& slot) {
    return bearerHeader(slot.config.apiToken);
  }

  // Look-ups of Forgejo for events; before the gate, which asks through it.
  mutable LookupPool lookupPool_;
  CommenterGate commenterGate_;
  std::unique_ptr<EventConfirmer> confirmer_;  // null without access.lookups

  mutable std::mutex mu_;
  // One record per configured slot, never added to or removed from.
  std::unordered_map<std::string, SlotState> slots_;
  // The same records in --slot order: every search visits them in this order.
  std::vector<SlotState*> slotOrder_;
  // Oldest first. A list, so that a drain's entry stays put while others
  // are added and removed around it.
  std::list<QueueEntry> queue_;
  // The last SlotState::assignment handed out. Guarded by `mu_`.
  uint64_t lastAssignment_ = 0;
  // Replaced, never changed in place, so that published copies share it.
  std::shared_ptr<const HandledIds> handled_ = std::make_shared<HandledIds>();
  RequestClaims claims_;

  // What published() returns; `publishedMu_` is held only to copy or swap
  // the pointer, never across anything else.
  mutable std::mutex publishedMu_;
  std::shared_ptr<const DispatcherSnapshot> published_;

  // Serialises writers of the state file; taken before `mu_`, never under it.
  std::mutex saveMu_;
  // The background retry of failed saves: runs while saves fail.
  std::mutex retryMu_;
  std::condition_variable retryWake_;
  bool retryRunning_ = false;  // guarded by retryMu_
  bool retryEnd_ = false;      // guarded by retryMu_: the dispatcher is going away
  std::thread retryThread_;    // guarded by retryMu_

  std::atomic<bool> stopping_{false};

  DecisionLog decisions_;
  ServiceMetrics metrics_;

  // Background drain bookkeeping, shared with the threads so that the last
  // one can still signal after the dispatcher has stopped waiting.
  struct BackgroundTasks;
  std::shared_ptr<BackgroundTasks> background_;
};

}  // namespace ostik::dispatcher
