/*
 * Keeps the table of slots and the queue of waiting requests, talks to the slots' listeners, and
 * saves the state so that a restart can pick it up. Changes are made under mu_ and then published
 * as a complete snapshot, which readers and save() use without taking mu_. Network calls and file
 * writes belong outside mu_. A change therefore runs in the order: alter, publishLocked, unlock,
 * save. Background drains, look-ups and the save retry all use this object, and the destructor
 * waits for each of them.
 */
#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/access.h"
#include "core/crypto.h"
#include "core/invisible_text.h"
#include "core/io.h"
#include "core/log.h"
#include "core/peer_call.h"
#include "core/system_error.h"
#include "core/text.h"

namespace ostik::dispatcher {

// ---------------------------------------------------------------- records

std::string_view slotStatusText(SlotStatus status) {
  return status == SlotStatus::kBusy ? "busy" : "free";
}

// Any text but "busy", an empty one included, reads as free, so an unknown status in the state
// file cannot block a slot.
SlotStatus slotStatusFromText(std::string_view text) {
  return text == "busy" ? SlotStatus::kBusy : SlotStatus::kFree;
}

// These names are the format of the state file: renaming one makes entries already saved lose that
// value on the next load. The record is built once, on the first call.
const json::Record<QueuedWork>& QueuedWork::jsonRecord() {
  static const auto kRecord = json::Record<QueuedWork>()
                                  .field("evt", &QueuedWork::evt)
                                  .field("intent", &QueuedWork::intent)
                                  .field("comment_id", &QueuedWork::commentId, json::kOmitEmpty)
                                  .field("offered_to", &QueuedWork::offeredTo, json::kOmitEmpty);
  return kRecord;
}

const json::Record<PersistedSlot>& PersistedSlot::jsonRecord() {
  static const auto kRecord =
      json::Record<PersistedSlot>()
          .field("status", &PersistedSlot::status)
          .field("assigned_issue", &PersistedSlot::assignedIssue, json::kOmitEmpty)
          .field("assigned_repo", &PersistedSlot::assignedRepo, json::kOmitEmpty)
          .field("assigned_at", &PersistedSlot::assignedAt)
          .field("opened_pr", &PersistedSlot::openedPr, json::kOmitEmpty)
          .field("lost", &PersistedSlot::lost, json::kOmitEmpty)
          .field("request", &PersistedSlot::request, json::kOmitEmpty)
          .field("sending", &PersistedSlot::sending, json::kOmitEmpty);
  return kRecord;
}

const json::Record<DispatcherState>& DispatcherState::jsonRecord() {
  static const auto kRecord =
      json::Record<DispatcherState>()
          .field("slots", &DispatcherState::slots)
          .field("queue", &DispatcherState::queue, json::kNullIfEmpty)
          .field("handled", &DispatcherState::handled, json::kOmitEmpty)
          .field("recent_deliveries", &DispatcherState::recentDeliveries, json::kOmitEmpty)
          .field("caught_up", &DispatcherState::caughtUp, json::kOmitEmpty);
  return kRecord;
}

std::string encodeState(const DispatcherState& state) { return json::encode(state, 2); }

// Zero for a free slot and for a busy one without a start time. A clock set back cannot give a
// negative age: assigned at 1000, now 1090 gives 90 seconds, now 990 gives 0.
std::chrono::seconds busyFor(const SlotView& slot, const Timestamp& now) {
  if (slot.status != SlotStatus::kBusy || slot.assignedAt.isZero()) return {};
  return std::chrono::seconds(
      std::max<int64_t>(now.unixSeconds() - slot.assignedAt.unixSeconds(), 0));
}

std::vector<QueuedWork> DispatcherSnapshot::waiting() const {
  std::vector<QueuedWork> out;
  for (const QueueEntry& entry : queue) {
    if (!entry.offered) out.push_back(entry.work);
  }
  return out;
}

// The size waiting() would have, without copying the requests.
std::size_t DispatcherSnapshot::waitingCount() const {
  return static_cast<std::size_t>(std::count_if(
      queue.begin(), queue.end(), [](const QueueEntry& entry) { return !entry.offered; }));
}

DispatcherState DispatcherSnapshot::persisted() const {
  DispatcherState state;
  for (const SlotView& slot : slots) {
    state.slots.emplace(slot.name,
                        PersistedSlot{std::string(slotStatusText(slot.status)), slot.assignedIssue,
                                      slot.assignedRepo, slot.assignedAt, slot.openedPr, slot.lost,
                                      slot.request, slot.sending});
  }
  // A withdrawn entry is only still there until its drain sees the mark.
  for (const QueueEntry& entry : queue) {
    if (entry.withdrawn) continue;
    state.queue.push_back(entry.work);
    // Records which slot the entry was being offered to. After a restart this tells restore() that
    // the slot may already have received it, so it is not treated as plain waiting work.
    state.queue.back().offeredTo = entry.offeredTo;
  }
  state.handled = handled->comments();
  state.recentDeliveries = handled->recent();
  state.caughtUp = handled->caughtUp();
  return state;
}

// ---------------------------------------------------------------- construction

struct Dispatcher::BackgroundTasks {
  std::mutex mu;
  std::condition_variable idle;
  // Guarded by mu. Raised before a task starts and lowered when it ends; the destructor waits for
  // zero.
  int running = 0;
};

namespace {

// The later configuration of a name replaces the earlier one, which keeps
// its place in the visiting order.
std::vector<SlotConfig> uniqueByName(const std::vector<SlotConfig>& slotConfigs) {
  std::vector<SlotConfig> unique;
  for (const SlotConfig& config : slotConfigs) {
    // Configurations a, b, a give the order a, b, with the settings of the later a.
    auto same = std::find_if(unique.begin(), unique.end(),
                             [&](const SlotConfig& c) { return c.name == config.name; });
    if (same == unique.end()) {
      unique.push_back(config);
    } else {
      *same = config;
    }
  }
  return unique;
}

// A slot without a token of its own gets no entry, and commenterFor then falls back to the default
// commenter. Without a default there is nothing to derive from, so the map stays empty.
std::map<std::string, std::shared_ptr<ForgejoCommenter>> commentersOfSlots(
    const std::vector<SlotConfig>& configs,
    const std::shared_ptr<ForgejoCommenter>& defaultCommenter) {
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  for (const SlotConfig& config : configs) {
    if (config.token.empty() || !defaultCommenter) continue;
    slotCommenters.emplace(config.name, defaultCommenter->withToken(config.token));
  }
  return slotCommenters;
}

// Each slot's own API token from the secret. A slot whose token cannot be
// made keeps none: its calls and notices are then refused, never open.
std::vector<SlotConfig> withApiTokens(std::vector<SlotConfig> configs, const std::string& secret) {
  // Without a secret no slot gets a derived token, and verifySlotIdentity asks for no proof.
  if (secret.empty()) return configs;
  for (SlotConfig& config : configs) {
    Result<std::string> token = slotApiToken(secret, config.name);
    if (!token) {
      logf("dispatcher: slot {}: no API token: {}", config.name, token.error().message());
      continue;
    }
    config.apiToken = std::move(*token);
  }
  return configs;
}

std::vector<std::string> slotNames(const std::vector<SlotConfig>& slotConfigs) {
  std::vector<std::string> names;
  for (const SlotConfig& config : slotConfigs) names.push_back(config.name);
  return names;
}

}  // namespace

// The options' commenter and access are moved away early in this list, so the later initialisers
// read the members instead. That works only while commenter is declared before slotCommenters, and
// access and lookupPool_ before the gate and the confirmer. options.slots is not moved from,
// because the body still needs it.
Dispatcher::Dispatcher(Options options)
    : selfUrl(std::move(options.selfUrl)),
      matrixBotToken(std::move(options.matrixBotToken)),
      commenter(std::move(options.commenter)),
      slotCommenters(commentersOfSlots(uniqueByName(options.slots), commenter)),
      stateFile(std::move(options.stateFile)),
      forgejoUrl(std::move(options.forgejoUrl)),
      repo(std::move(options.repo)),
      access(std::move(options.access)),
      supervision(options.supervision),
      commenterGate_(access, slotNames(options.slots), &lookupPool_),
      confirmer_(access.lookups ? std::make_unique<EventConfirmer>(access.lookups, lookupPool_)
                                : nullptr),
      background_(std::make_shared<BackgroundTasks>()) {
  for (SlotConfig& config : withApiTokens(uniqueByName(options.slots), access.apiToken)) {
    // slotOrder_ points straight into slots_, so the table must not gain, lose or move records
    // once this loop is done.
    SlotState& slot = slots_[config.name];
    slot.config = std::move(config);
    slotOrder_.push_back(&slot);
  }
  // The first snapshot has to exist before anyone observes the dispatcher: snapshot() dereferences
  // published() without a check.
  std::lock_guard lock(mu_);
  publishLocked();
}

Dispatcher::~Dispatcher() {
  // Look-ups use the gate and the confirmer: they end first.
  lookupPool_.expireAll();
  lookupPool_.stop();
  // Drains use this object until they finish; each is bounded by the slot
  // and comment time-outs.
  {
    std::unique_lock lock(background_->mu);
    // There is no time-out here: a task that never lowered the count would block destruction for
    // good.
    background_->idle.wait(lock, [this] { return background_->running == 0; });
  }
  std::thread retry;
  {
    std::lock_guard lock(retryMu_);
    retryEnd_ = true;
    // The thread is moved out and joined after the lock is released, because retrySaves needs
    // retryMu_ to finish. retryEnd_ also keeps a late save() from starting another one.
    retry = std::move(retryThread_);
  }
  retryWake_.notify_all();
  if (retry.joinable()) retry.join();
}

// ---------------------------------------------------------------- stopping

void Dispatcher::beginShutdown() { stopping_.store(true); }

void Dispatcher::cutOutgoingCalls() const {
  client.cancelAll();
  // Events still waiting for Forgejo are answered now (503), not at the end
  // of their wait.
  lookupPool_.expireAll();
}

// ---------------------------------------------------------------- background drains

void Dispatcher::startQueueDrain() {
  // The detached thread holds its own reference to the counter. Once it has reported the end, the
  // destructor may finish and free this object while the thread is still unlocking that mutex.
  std::shared_ptr<BackgroundTasks> tasks = background_;
  {
    std::lock_guard lock(tasks->mu);
    // Counted before the thread exists, so a destructor running right after this call cannot see
    // zero and leave the drain with a dead object.
    ++tasks->running;
  }
  auto finish = [tasks] {
    std::lock_guard lock(tasks->mu);
    --tasks->running;
    tasks->idle.notify_all();
  };
  try {
    std::thread([this, finish] {
      tryDrainQueue();
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread will lower the count, so it is done here; otherwise the destructor would wait for
    // ever.
    finish();
    logf("dispatcher: queue drain: cannot start: {}", e.what());
  }
}

std::shared_ptr<void> Dispatcher::backgroundWork() {
  std::shared_ptr<BackgroundTasks> tasks = background_;
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->running;
  }
  // A hold without an object: the pointer is null, but a shared_ptr still runs its deleter when
  // the last copy goes. Until then the work counts as running and the destructor waits, so the
  // holder must let go of it eventually.
  return std::shared_ptr<void>(nullptr, [tasks](void*) {
    std::lock_guard lock(tasks->mu);
    --tasks->running;
    tasks->idle.notify_all();
  });
}

// True once nothing runs, false when the time is up. It does not keep new tasks from starting
// afterwards.
bool Dispatcher::waitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(background_->mu);
  return background_->idle.wait_for(lock, timeout, [this] { return background_->running == 0; });
}

// ---------------------------------------------------------------- messages and slot calls

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const WakeupEvent& evt) const {
  // An unknown slot, or one without its own Forgejo token, leaves the token empty, and the message
  // then has no "forgejo_token" key at all.
  std::string token;
  if (auto it = slots_.find(slotName); it != slots_.end()) token = it->second.config.token;

  // Keys in ascending byte order.
  json::Writer w;
  w.beginObject();
  w.key("dispatcher_url");
  w.string(selfUrl);
  w.key("event");
  w.string(kEventDispatch);
  if (!token.empty()) {
    w.key("forgejo_token");
    w.string(token);
  }
  w.key("intent");
  // The slot should get the text people can see in the comment; characters hidden from readers are
  // dropped from the intent here and from the title below.
  w.string(text::stripInvisible(intent).text);
  w.key("issue");
  w.integer(evt.issue);
  // The room alone decides; the event's own matrix_source flag is not trusted.
  if (!evt.matrixRoomId.empty()) {
    // The bot token goes out only with a request that names a room. When none is configured, the
    // room and the flag are still sent.
    if (!matrixBotToken.empty()) {
      w.key("matrix_bot_token");
      w.string(matrixBotToken);
    }
    w.key("matrix_room_id");
    w.string(evt.matrixRoomId);
    w.key("matrix_source");
    w.boolean(true);
  }
  w.key("repo");
  w.string(evt.repo);
  w.key("title");
  w.string(text::stripInvisible(evt.title).text);
  w.key("user");
  w.string(evt.user);
  w.endObject();
  return w.take();
}

namespace {

struct HealthAnswer {
  std::string slot;
  std::string proof;

  static const json::Record<HealthAnswer>& jsonRecord() {
    static const auto kRecord = json::Record<HealthAnswer>()
                                    .field("slot", &HealthAnswer::slot)
                                    .field("proof", &HealthAnswer::proof);
    return kRecord;
  }
};

// Random bytes in a nonce: never the same twice.
constexpr std::size_t kNonceBytes = 16;

}  // namespace

Status Dispatcher::verifySlotIdentity(const SlotState& slot) const {
  // With a secret the listener must prove that it holds the slot's token;
  // the question carries nothing secret, so whoever holds the port learns
  // nothing from it.
  const bool proving = !access.apiToken.empty();
  std::string nonce;
  std::string expected;
  if (proving) {
    if (slot.config.apiToken.empty())
      return Error("identity not proven: the slot has no API token");
    // A fresh nonce for each check means that a proof given for an earlier question does not
    // answer this one. The expected proof is worked out before the call, so a failure to make it
    // sends nothing.
    Result<std::string> fresh = randomHex(kNonceBytes);
    if (!fresh) return Error::wrap("identity not proven", std::move(fresh).error());
    Result<std::string> proof = identityProof(slot.config.apiToken, *fresh);
    if (!proof) return Error::wrap("identity not proven", std::move(proof).error());
    nonce = std::move(*fresh);
    expected = std::move(*proof);
  }
  HttpRequest request;
  request.url = slot.config.url + "/healthz";
  if (proving) request.url += "?nonce=" + nonce;
  request.answerLimit = kHealthAnswerLimit;
  Result<HttpResponse> response = client.send(request);
  if (!response) return Error::wrap("healthz unreachable", std::move(response).error());
  if (response->status != 200) return Error(fmt::format("healthz returned {}", response->status));

  // A listener that names no slot (or answers something unreadable) is
  // accepted; only a different name is refused.
  Result<HealthAnswer> answer = json::decode<HealthAnswer>(response->body);
  if (answer && !answer->slot.empty() && answer->slot != slot.config.name) {
    return Error(fmt::format("identity mismatch: expected {}, got {}",
                             text::quote(slot.config.name), text::quoteCut(answer->slot)));
  }
  if (!proving) return {};
  // An unreadable answer got past the name check above; when a proof is required it ends here.
  if (!answer || answer->proof.empty()) {
    return Error(
        "identity not proven: the listener gave no proof of the slot's API token (give the slot "
        "the token `ostik agent token` prints, as OSTIK_SLOT_API_TOKEN)");
  }
  if (!secretsEqual(answer->proof, expected)) {
    return Error("identity not proven: the listener's proof does not match the slot's API token");
  }
  return {};
}

Status Dispatcher::checkSlotListener(const std::string& name) const {
  // The table and every record's config never change after construction:
  // finding the record and reading its config need no lock.
  auto it = slots_.find(name);
  if (it == slots_.end()) return Error(fmt::format("unknown slot {}", text::quote(name)));
  return verifySlotIdentity(it->second);
}

// Pass `identityProven` as true only after verifySlotIdentity has succeeded for this slot;
// otherwise the check is made here, at the cost of one more call. `answerLost` may be null.
Status Dispatcher::postToSlot(const SlotState& slot, const std::string& message,
                              bool identityProven, bool* answerLost, bool resent) const {
  // The message carries the slot's token, and a dispatch its Forgejo token:
  // with a secret, only a listener that proved it holds the slot's token
  // gets them (the port may be held by someone else while it is down).
  if (!access.apiToken.empty() && !identityProven) {
    if (Status st = verifySlotIdentity(slot); !st) return st;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = slot.config.url + "/wakeup";
  request.headers = slotCallHeaders(slot);
  request.headers.emplace_back("Content-Type", "application/json");
  if (resent) request.headers.emplace_back(std::string(kResentHeader), "1");
  request.body = message;
  bool written = false;
  Result<HttpResponse> response = client.send(request, &written);
  // Lost means the request went out and no response came back, so the slot may have acted on it.
  // An answer that refuses the message is not lost, and neither is a call that failed before it
  // was written.
  if (answerLost != nullptr) *answerLost = !response && written;
  if (!response) return std::move(response).error();
  return judgeAnswer(*response, Peer{.name = "slot"});
}

Status Dispatcher::deliverToSlot(const SlotState& slot, const std::string& message,
                                 bool identityProven, bool resent) const {
  bool answerLost = false;
  Status st = postToSlot(slot, message, identityProven, &answerLost, resent);
  // An error from here means the slot did not take the work, so the caller may offer it again. A
  // lost answer is reported as success instead, since a second dispatch could run the same request
  // twice.
  if (st || !answerLost) return st;
  logf("dispatcher: slot {} took the dispatch but its answer was lost ({}): counted as delivered",
       slot.config.name, st.error().message());
  return {};
}

// Needs a default commenter: a slot missing from the map dereferences it.
ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) const {
  if (auto it = slotCommenters.find(slotName); it != slotCommenters.end()) return *it->second;
  return *commenter;
}

// ---------------------------------------------------------------- observing

void Dispatcher::publishLocked() {
  // Call with mu_ held, after the change is complete. A new object is built each time instead of
  // altering the published one, so a reader holding an earlier snapshot keeps a consistent view.
  auto next = std::make_shared<DispatcherSnapshot>();
  next->takenAt = Timestamp::now();
  next->slots.reserve(slotOrder_.size());
  for (const SlotState* slot : slotOrder_) {
    next->slots.push_back(SlotView{slot->config.name, slot->config.url, slot->status,
                                   slot->assignedIssue, slot->assignedRepo, slot->assignedAt,
                                   slot->openedPr, slot->reserved, slot->lost, slot->request,
                                   slot->assignment, slot->sending});
  }
  next->queue.assign(queue_.begin(), queue_.end());
  next->handled = handled_;
  std::shared_ptr<const DispatcherSnapshot> old;
  std::lock_guard lock(publishedMu_);
  old = std::exchange(published_, std::move(next));
  // `old` is released after publishedMu_: a large queue is freed outside it.
}

std::shared_ptr<const DispatcherSnapshot> Dispatcher::published() const {
  std::lock_guard lock(publishedMu_);
  return published_;
}

DispatcherSnapshot Dispatcher::snapshot() const {
  DispatcherSnapshot out = *published();
  // The contents date from the last publish; only the time is renewed, so that ages are measured
  // to the moment of the call.
  out.takenAt = Timestamp::now();
  return out;
}

void Dispatcher::decide(DecisionKind kind, std::string slot, const std::string& repo, int64_t issue,
                        std::string detail) {
  metrics_.count(kind);
  decisions_.add(Decision{Timestamp::now(), kind, std::move(slot), repo, issue, std::move(detail)});
}

void Dispatcher::refuse(RefusalReason reason, const std::string& repo, int64_t issue,
                        std::string detail) {
  // A refusal is counted twice on purpose of the two counters: here by its reason, and in decide()
  // by its kind.
  metrics_.refusals.add(refusalReasonLabel(reason));
  decide(DecisionKind::kRefused, "", repo, issue, std::move(detail));
}

// Counts the live queue, so it needs mu_; DispatcherSnapshot::waitingCount does the same for a
// published copy.
std::size_t Dispatcher::waitingCount() const {
  return static_cast<std::size_t>(std::count_if(
      queue_.begin(), queue_.end(), [](const QueueEntry& entry) { return !entry.offered; }));
}

std::vector<QueuedWork> Dispatcher::withdrawQueuedLocked(const std::string& repo, int64_t issue) {
  std::vector<QueuedWork> withdrawn;
  for (auto it = queue_.begin(); it != queue_.end();) {
    const WakeupEvent& evt = it->work.evt;
    // Without letter case, as Forgejo matches repository names.
    if (!text::equalFoldAscii(evt.repo, repo) || evt.issue != issue || it->withdrawn) {
      ++it;
      continue;
    }
    // Reported in both cases below. With #7 waiting, #7 on offer and #8 waiting, withdrawing #7
    // returns two requests: the first is erased, the second only marked, and #8 stays.
    withdrawn.push_back(it->work);
    if (it->offered) {
      it->withdrawn = true;  // the drain offering it drops it
      ++it;
    } else {
      it = queue_.erase(it);
    }
  }
  return withdrawn;
}

// ---------------------------------------------------------------- transitions

void Dispatcher::assign(SlotState& slot, const WakeupEvent& evt, const std::string& intent,
                        bool clearOpenedPr, int64_t commentId) {
  slot.status = SlotStatus::kBusy;
  slot.assignedIssue = evt.issue;
  slot.assignedRepo = evt.repo;
  slot.assignedAt = Timestamp::now();
  // The whole request is kept with the slot, so it can be written to the state file and put back
  // in the queue if the slot is lost.
  slot.request = QueuedWork{evt, intent, commentId};
  slot.lost = false;
  slot.sending = false;
  // A new number for each assignment tells two of them apart even when slot, repository and issue
  // are the same.
  slot.assignment = ++lastAssignment_;
  if (clearOpenedPr) slot.openedPr = 0;
}

// Forgets the opened pull request but leaves assignedAt, which busyFor ignores for a free slot.
// releaseOnNotice does the reverse.
void Dispatcher::releaseAfterStop(SlotState& slot) {
  slot.status = SlotStatus::kFree;
  slot.assignedIssue = 0;
  slot.assignedRepo.clear();
  slot.openedPr = 0;
  slot.request.reset();
  slot.lost = false;
  slot.sending = false;
}

// Keeps openedPr, so the slot is still tied to the pull request it opened after the work itself
// has ended.
void Dispatcher::releaseOnNotice(SlotState& slot) {
  slot.status = SlotStatus::kFree;
  slot.assignedIssue = 0;
  slot.assignedRepo.clear();
  slot.assignedAt = Timestamp();
  slot.request.reset();
  slot.lost = false;
  slot.sending = false;
}

void Dispatcher::requeueAtHeadLocked(QueuedWork work) {
  auto same = findWaiting([&](const QueuedWork& w) {
    return text::equalFoldAscii(w.evt.repo, work.evt.repo) && w.evt.issue == work.evt.issue;
  });
  if (same != queue_.end()) {
    // A request for the same issue is already waiting: it moves to the front with its own content
    // and queue time, and `work` is dropped. This keeps one issue from being queued twice. splice
    // relinks the entry without copying it.
    queue_.splice(queue_.begin(), queue_, same);
    return;
  }
  queue_.push_front(QueueEntry{.work = std::move(work), .queuedAt = Timestamp::now()});
}

// ---------------------------------------------------------------- persistence

void Dispatcher::save() {
  // Without a state file the dispatcher runs from memory only.
  if (stateFile.empty()) return;
  {
    // Taking the snapshot under saveMu orders the writes as the snapshots:
    // the file always ends up with the newest state, and no two saves share
    // the ".tmp" file.
    std::lock_guard saveLock(saveMu_);
    // Writes what was last published, not the live tables: a change that has not gone through
    // publishLocked is not saved.
    const std::string bytes = encodeState(published()->persisted());

    AtomicWriteStep failed = AtomicWriteStep::kWrite;
    Status st = writeFileAtomic(stateFile, bytes, &failed);
    metrics_.saveFailing.store(!st);
    if (st) return;
    metrics_.saveFailures.add();
    logf("dispatcher: save: {} failed: {}", failed == AtomicWriteStep::kRename ? "rename" : "write",
         st.error().message());
  }
  // The file is now one change behind memory: keep trying until it is not.
  std::lock_guard lock(retryMu_);
  // A failing save made by retrySaves itself also returns here, since retryRunning_ is still set.
  // Without this the thread would try to join itself.
  if (retryRunning_ || retryEnd_) return;
  if (retryThread_.joinable()) retryThread_.join();  // a retry that already ended
  try {
    // retryMu_ is held until the flag is set, and retrySaves starts by taking it, so the new
    // thread cannot clear the flag before it has been raised.
    retryThread_ = std::thread([this] { retrySaves(); });
    retryRunning_ = true;
  } catch (const std::system_error& e) {
    logf("dispatcher: save: cannot start retrying: {}", e.what());
  }
}

void Dispatcher::retrySaves() {
  constexpr std::chrono::seconds kFirstPause{1};
  constexpr std::chrono::seconds kLongestPause{60};
  std::chrono::seconds pause = kFirstPause;
  std::unique_lock lock(retryMu_);
  // Pauses double up to the limit: 1, 2, 4, 8, 16, 32, then 60 seconds. Any successful save, from
  // whichever thread, clears saveFailing and ends the loop.
  while (!retryEnd_ && metrics_.saveFailing.load()) {
    if (retryWake_.wait_for(lock, pause, [this] { return retryEnd_; })) break;
    // A save made meanwhile may already have caught up.
    if (!metrics_.saveFailing.load()) break;
    // save() takes retryMu_ itself when it fails, so calling it with the lock held would deadlock.
    lock.unlock();
    save();
    lock.lock();
    pause = std::min(pause * 2, kLongestPause);
  }
  retryRunning_ = false;
}

Status Dispatcher::load() {
  if (stateFile.empty()) return {};
  // The file decides which work is dispatched, with the slots' tokens: one
  // that someone else could have written is not read at all.
  OpenFailure failure = OpenFailure::kNone;
  Result<std::string> bytes = readOwnFile(stateFile, &failure);
  if (!bytes) {
    // Only a refused file is an error to the caller. A missing one is a normal first start, and
    // one that cannot be read or decoded is logged and leaves the dispatcher with an empty state.
    if (failure == OpenFailure::kRefused)
      return Error::wrap("state file", std::move(bytes).error());
    if (failure != OpenFailure::kMissing) {
      logf("dispatcher: load: read failed: {}", bytes.error().message());
    }
    return {};
  }
  Result<DispatcherState> state = json::decode<DispatcherState>(*bytes);
  if (!state) {
    logf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return {};
  }
  restore(*state);
  return {};
}

void Dispatcher::restore(const DispatcherState& state) {
  // Slots come first, then the queue, because whether an offered entry is in doubt depends on its
  // slot's restored status. The lock is a unique_lock since it is released around network calls
  // and before the final save.
  std::unique_lock lock(mu_);
  // Requests a slot was being sent when the last run ended.
  std::vector<InDoubt> inDoubt;
  for (const auto& entry : state.slots) {
    // A plain reference, not a structured binding: lambdas below capture it.
    const std::string& name = entry.first;
    const PersistedSlot& persisted = entry.second;
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", text::quote(name));
      continue;
    }
    SlotState& slot = it->second;
    // Restored for free slots too, because releaseOnNotice leaves it set on them.
    slot.openedPr = persisted.openedPr;
    if (slotStatusFromText(persisted.status) != SlotStatus::kBusy) continue;
    // The last run ended in the middle of this dispatch, so nobody knows whether the slot got it.
    // The slot stays free for now and the request goes to resendInDoubt.
    if (persisted.sending && persisted.request) {
      inDoubt.push_back(InDoubt{name, *persisted.request});
      continue;
    }

    auto restoreBusy = [&] {
      slot.status = SlotStatus::kBusy;
      slot.assignedIssue = persisted.assignedIssue;
      slot.assignedRepo = persisted.assignedRepo;
      slot.assignedAt = persisted.assignedAt;
      slot.request = persisted.request;
      slot.lost = persisted.lost;
      // Assignment numbers are not saved, so a restored one gets a new number from this run.
      slot.assignment = ++lastAssignment_;
    };
    if (persisted.lost) {
      // Its request is already back in the queue; the supervisor sends the
      // stop and frees it once its listener answers.
      restoreBusy();
      logf("dispatcher: load: restored slot {} lost (issue={} repo={})", name,
           persisted.assignedIssue, persisted.assignedRepo);
      continue;
    }

    // The identity check is a network call: not under mu_.
    lock.unlock();
    Status identity = verifySlotIdentity(slot);
    lock.lock();
    if (!identity) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, persisted.assignedIssue, identity.error().message());
      decide(DecisionKind::kIdentityCheckFailed, name, persisted.assignedRepo,
             persisted.assignedIssue, identity.error().message());
      continue;
    }
    restoreBusy();
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
         persisted.assignedIssue, persisted.assignedRepo);
  }
  if (!state.handled.empty() || !state.recentDeliveries.empty() || !state.caughtUp.empty()) {
    handled_ = std::make_shared<HandledIds>(state.handled, state.recentDeliveries, state.caughtUp,
                                            Timestamp::now());
    logf("dispatcher: load: restored {} handled comment ids", handled_->size());
  }
  if (!state.queue.empty()) {
    const Timestamp now = Timestamp::now();
    std::size_t restored = 0;
    for (QueuedWork work : state.queue) {
      std::string offeredTo = std::exchange(work.offeredTo, {});
      auto it = offeredTo.empty() ? slots_.end() : slots_.find(offeredTo);
      // One request in doubt per slot is enough: if the slot already has one, a queue entry
      // offered to it goes back to the queue.
      const bool taken = std::any_of(inDoubt.begin(), inDoubt.end(),
                                     [&](const InDoubt& d) { return d.slot == offeredTo; });
      // An entry is resent only if its slot is still configured, was restored free and has nothing
      // in doubt. In every other case it waits in the queue like the rest, with its offer
      // forgotten.
      if (it != slots_.end() && it->second.status == SlotStatus::kFree && !taken) {
        inDoubt.push_back(InDoubt{std::move(offeredTo), std::move(work)});
        continue;
      }
      // The state file holds no queue time, so waiting is measured from the restart.
      queue_.push_back(QueueEntry{.work = std::move(work), .queuedAt = now});
      ++restored;
    }
    logf("dispatcher: load: restored {} queued items", restored);
  }
  if (inDoubt.empty()) {
    publishLocked();
    return;
  }
  const std::vector<InDoubt> resent = resendInDoubt(lock, inDoubt);
  // Published before save(), which writes the published snapshot. The save and the comments then
  // run without mu_, as both may be slow.
  publishLocked();
  lock.unlock();
  save();
  // Only the requests resendInDoubt returned are announced, each through the commenter of the slot
  // it went to.
  for (const InDoubt& d : resent) {
    announce(commenterFor(d.slot), d.work.evt, pickedUpComment(d.slot, d.work.intent),
             "post ack comment failed", d.slot);
  }
}

}  // namespace ostik::dispatcher
