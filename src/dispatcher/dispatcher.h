// The dispatcher service object: the configured slots with their live state,
// the queue of requests no slot could take, the commenters that announce
// decisions on Forgejo, and the state file that carries slots and queue
// across restarts.
//
// Locking: `mu` guards `slots` (every SlotState in it) and `queue`. Whoever
// reads or changes them holds `mu`. Everything else is fixed by
// create and only read afterwards, so it needs no lock. dispatchIssue
// and stopSlotForIssue hold `mu` across their calls to slots; tryDrainQueue
// and load release it around theirs; save and comments never run under it.
// A slot's Config never changes, so it may be read without `mu` through a
// pointer taken under it (records are never added, removed or moved).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/json.h"
#include "core/time.h"
#include "dispatcher/event.h"
#include "forgejo/commenter.h"

namespace ostik::dispatcher {

// Decisions are announced through the Forgejo comment client.
using forgejo::ForgejoCommenter;

inline constexpr std::string_view kSlotFree = "free";
inline constexpr std::string_view kSlotBusy = "busy";

// Every call to a slot's listener (identity check, dispatch, stop,
// broadcast) is bounded by this, connection and answer included.
inline constexpr std::chrono::seconds kSlotTimeout{5};
// A health answer is one small JSON object; more is not a listener's.
inline constexpr std::size_t kHealthAnswerLimit = 64 * 1024;

// One configured slot (--slot name=URL, --slot-token name=token).
struct SlotConfig {
  std::string name;   // must equal what the slot's listener reports on /healthz
  std::string url;    // listener base URL without trailing slash
  std::string token;  // the slot's own Forgejo token; empty when none
};

// The live record of one slot.
struct SlotState {
  SlotConfig config;  // never changes
  std::string status{kSlotFree};
  int64_t assignedIssue = 0;  // 0 also for a request without issue
  std::string assignedRepo;
  Timestamp assignedAt;  // zero when never assigned or freed by /slot/free
  int64_t openedPr = 0;  // a free slot with openedPr set owns that pull request

  // Set while a queue drain offers an entry to this (still free) slot, so
  // that no other request or drain picks it meanwhile. Never persisted or
  // shown; only tryDrainQueue sets and clears it.
  bool reserved = false;
};

// A request waiting for a free slot.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;

  static const json::Record<QueuedWork>& jsonRecord();
  bool operator==(const QueuedWork&) const = default;
};

// One slot as the state file stores it: its state without the configuration.
struct PersistedSlot {
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Timestamp assignedAt;
  int64_t openedPr = 0;

  static const json::Record<PersistedSlot>& jsonRecord();
};

// The state file's root: slots by name (written in name order) and the
// queue, oldest first (written as null when empty).
struct DispatcherState {
  std::map<std::string, PersistedSlot> slots;
  std::vector<QueuedWork> queue;

  static const json::Record<DispatcherState>& jsonRecord();
};

// The state file's bytes: two-space indentation, no final line feed.
std::string encodeState(const DispatcherState& state);

class Dispatcher {
 public:
  // One free slot per configuration, in the order given (a name given twice
  // keeps its first place and takes the later configuration). Slots with a
  // token of their own comment through `defaultCommenter->withToken(token)`.
  // An empty `stateFile` turns persistence off.
  static std::unique_ptr<Dispatcher> newDispatcher(
      std::string repo, std::string selfUrl, std::string relayUrl, std::string matrixBotToken,
      const std::vector<SlotConfig>& slotConfigs,
      std::shared_ptr<ForgejoCommenter> defaultCommenter, std::string stateFile);

  // Waits for the background drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // ---- messages and slot calls

  // The dispatch message for `slotName` (its token, if any, travels in it).
  // Callers hold `mu`.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const WakeupEvent& evt) const;

  // GET {URL}/healthz: passes when the listener names this slot or names
  // none; an answer beyond kHealthAnswerLimit fails. Does not take `mu`.
  Status verifySlotIdentity(const SlotState& slot) const;

  // POST {URL}/wakeup with `message`; a status of 300 or more is "slot
  // returned HTTP %d: %s". Does not take `mu`.
  Status postToSlot(const SlotState& slot, const std::string& message) const;

  // The slot's own commenter when it has one, else the default.
  ForgejoCommenter& commenterFor(const std::string& slotName) const;

  // ---- persistence

  // Writes the whole state (newest snapshot wins; a crash leaves the old or
  // the new file complete). Callers do not hold `mu`. Failures are logged.
  void save();
  // Restores slots and queue once at start, before any request is served.
  void load();

  // ---- assignment (assignment.cpp)

  // Routes one request: to the slot busy on the issue, else the free slot
  // that opened the pull request, else the first free slot that proves its
  // identity and accepts; otherwise queues it. Logs and comments the outcome.
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);
  // Offers the oldest queued request to one free slot; puts it back first in
  // line when that slot fails.
  void tryDrainQueue();
  // Stops the slot busy on repo/issue and frees it, then starts a drain.
  void stopSlotForIssue(const std::string& repo, int64_t issue);

  // Runs tryDrainQueue on a background thread that nobody waits for.
  void startQueueDrain();
  // Waits until no background drain runs; false if `timeout` passed first.
  bool waitForBackgroundTasks(std::chrono::milliseconds timeout);

  // ---- HTTP surface: router and handleWakeup with the event handlers live in
  // routes.cpp, the slot and operator endpoints in endpoints.cpp. Inside this
  // class `Router` names the member; the route table class is ostik::Router.
  Handler router();
  void handleWakeup(ServerRequest& request, ServerResponse& response);
  void handleSlotFree(ServerRequest& request, ServerResponse& response);
  void handleSlotOpenedPr(ServerRequest& request, ServerResponse& response);
  void handleSlots(ServerRequest& request, ServerResponse& response);
  void handleQueue(ServerRequest& request, ServerResponse& response);
  void handleBroadcast(ServerRequest& request, ServerResponse& response);
  void handleIssueComment(const WakeupEvent& evt);
  void handleMatrixMessage(const WakeupEvent& evt);
  void handlePullRequestClosed(const WakeupEvent& evt);

  // ---- fixed at construction, read without lock

  const std::string repo;            // held, not read by any operation
  const std::string selfUrl;         // "dispatcher_url" of dispatch messages
  const std::string relayUrl;        // held, not read by any operation
  const std::string matrixBotToken;  // forwarded with Matrix requests; may be empty
  const std::shared_ptr<ForgejoCommenter> commenter;
  const std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client{kSlotTimeout};
  const std::string stateFile;  // empty: no persistence

  // ---- guarded by mu

  std::mutex mu;
  // One record per configured slot, never added to or removed from.
  std::unordered_map<std::string, SlotState> slots;
  // The same records in --slot order: every search visits them in this order.
  std::vector<SlotState*> slotOrder;
  std::deque<QueuedWork> queue;  // oldest first

 private:
  Dispatcher(std::string repo, std::string selfUrl, std::string relayUrl,
             std::string matrixBotToken, std::shared_ptr<ForgejoCommenter> defaultCommenter,
             std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters,
             std::string stateFile);

  // Snapshot of slots and queue, taken under `mu`.
  DispatcherState snapshot();
  // The first slot in --slot order that satisfies `match`, or nullptr.
  // Callers hold `mu`.
  template <typename Match>
  SlotState* findSlot(Match match) {
    for (SlotState* slot : slotOrder) {
      if (match(*slot)) return slot;
    }
    return nullptr;
  }

  // Serialises writers of the state file; taken before `mu`, never under it.
  std::mutex saveMu_;

  // Background drain bookkeeping, shared with the threads so that the last
  // one can still signal after the dispatcher has stopped waiting.
  struct BackgroundTasks;
  std::shared_ptr<BackgroundTasks> background_;
};

}  // namespace ostik::dispatcher
