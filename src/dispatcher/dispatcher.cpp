#include "dispatcher/dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/io.h"
#include "core/log.h"
#include "core/system_error.h"
#include "core/text.h"

namespace ostik::dispatcher {

// ---------------------------------------------------------------- records

const json::Record<queuedWork>& queuedWork::jsonRecord() {
  static const auto record = json::Record<queuedWork>()
                                 .field("evt", &queuedWork::Evt)
                                 .field("intent", &queuedWork::Intent);
  return record;
}

const json::Record<persistedSlot>& persistedSlot::jsonRecord() {
  static const auto record = json::Record<persistedSlot>()
                                 .field("status", &persistedSlot::Status)
                                 .field("assigned_issue", &persistedSlot::AssignedIssue, json::kOmitEmpty)
                                 .field("assigned_repo", &persistedSlot::AssignedRepo, json::kOmitEmpty)
                                 .field("assigned_at", &persistedSlot::AssignedAt)
                                 .field("opened_pr", &persistedSlot::OpenedPR, json::kOmitEmpty);
  return record;
}

const json::Record<dispatcherState>& dispatcherState::jsonRecord() {
  static const auto record = json::Record<dispatcherState>()
                                 .field("slots", &dispatcherState::Slots)
                                 .field("queue", &dispatcherState::Queue, json::kNullIfEmpty);
  return record;
}

std::string encodeState(const dispatcherState& state) { return json::encode(state, 2); }

// ---------------------------------------------------------------- construction

struct Dispatcher::BackgroundTasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::string matrixBotToken,
                       std::shared_ptr<ForgejoCommenter> defaultCommenter,
                       std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters,
                       std::string stateFile)
    : repo(std::move(repo)),
      selfURL(std::move(selfURL)),
      relayURL(std::move(relayURL)),
      matrixBotToken(std::move(matrixBotToken)),
      commenter(std::move(defaultCommenter)),
      slotCommenters(std::move(slotCommenters)),
      stateFile(std::move(stateFile)),
      background(std::make_shared<BackgroundTasks>()) {}

std::unique_ptr<Dispatcher> Dispatcher::NewDispatcher(
    std::string repo, std::string selfURL, std::string relayURL, std::string matrixBotToken,
    const std::vector<SlotConfig>& slotConfigs, std::shared_ptr<ForgejoCommenter> defaultCommenter,
    std::string stateFile) {
  // The later configuration of a name replaces the earlier one, which keeps
  // its place in the visiting order.
  std::vector<std::string> order;
  std::map<std::string, SlotConfig> configs;
  for (const SlotConfig& config : slotConfigs) {
    if (configs.find(config.Name) == configs.end()) order.push_back(config.Name);
    configs.insert_or_assign(config.Name, config);
  }

  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  if (auto* http = dynamic_cast<HTTPCommenter*>(defaultCommenter.get())) {
    for (const auto& [name, config] : configs) {
      if (config.Token.empty()) continue;
      slotCommenters.emplace(name,
                             std::make_shared<HTTPCommenter>(http->BaseURL, config.Token, http->Client));
    }
  }

  std::unique_ptr<Dispatcher> d(new Dispatcher(std::move(repo), std::move(selfURL),
                                               std::move(relayURL), std::move(matrixBotToken),
                                               std::move(defaultCommenter),
                                               std::move(slotCommenters), std::move(stateFile)));
  for (const std::string& name : order) {
    slotState& slot = d->slots[name];
    slot.Config = configs.at(name);
    d->slotOrder.push_back(&slot);
  }
  return d;
}

Dispatcher::~Dispatcher() {
  // Drains use this object until they finish; each is bounded by the slot
  // and comment time-outs.
  std::unique_lock lock(background->mu);
  background->idle.wait(lock, [this] { return background->running == 0; });
}

// ---------------------------------------------------------------- background drains

void Dispatcher::startQueueDrain() {
  std::shared_ptr<BackgroundTasks> tasks = background;
  {
    std::lock_guard lock(tasks->mu);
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
    finish();
    logf("dispatcher: queue drain: cannot start: {}", e.what());
  }
}

bool Dispatcher::waitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(background->mu);
  return background->idle.wait_for(lock, timeout, [this] { return background->running == 0; });
}

// ---------------------------------------------------------------- messages and slot calls

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& evt) const {
  std::string token;
  if (auto it = slots.find(slotName); it != slots.end()) token = it->second.Config.Token;

  // Keys in ascending byte order.
  json::Writer w;
  w.beginObject();
  w.key("dispatcher_url");
  w.string(selfURL);
  w.key("event");
  w.string(kEventDispatch);
  if (!token.empty()) {
    w.key("forgejo_token");
    w.string(token);
  }
  w.key("intent");
  w.string(intent);
  w.key("issue");
  w.integer(evt.Issue);
  // The room alone decides; the event's own matrix_source flag is not trusted.
  if (!evt.MatrixRoomID.empty()) {
    if (!matrixBotToken.empty()) {
      w.key("matrix_bot_token");
      w.string(matrixBotToken);
    }
    w.key("matrix_room_id");
    w.string(evt.MatrixRoomID);
    w.key("matrix_source");
    w.boolean(true);
  }
  w.key("repo");
  w.string(evt.Repo);
  w.key("title");
  w.string(evt.Title);
  w.key("user");
  w.string(evt.User);
  w.endObject();
  return w.take();
}

namespace {

struct healthAnswer {
  std::string Slot;

  static const json::Record<healthAnswer>& jsonRecord() {
    static const auto record = json::Record<healthAnswer>().field("slot", &healthAnswer::Slot);
    return record;
  }
};

}  // namespace

Status Dispatcher::verifySlotIdentity(const slotState& slot) const {
  Result<HttpResponse> response = client.get(slot.Config.URL + "/healthz");
  if (!response) return Error::wrap("healthz unreachable", std::move(response).error());
  if (response->status != 200) return Error(fmt::format("healthz returned {}", response->status));

  // A listener that names no slot (or answers something unreadable) is
  // accepted; only a different name is refused.
  Result<healthAnswer> answer = json::decode<healthAnswer>(response->body);
  if (!answer || answer->Slot.empty() || answer->Slot == slot.Config.Name) return {};
  return Error(fmt::format("identity mismatch: expected {}, got {}", text::quote(slot.Config.Name),
                           text::quote(answer->Slot)));
}

Status Dispatcher::postToSlot(const slotState& slot, const std::string& message) const {
  Result<HttpResponse> response = client.postJson(slot.Config.URL + "/wakeup", message);
  if (!response) return std::move(response).error();
  if (response->status < 300) return {};
  return Error(fmt::format("slot returned HTTP {}: {}", response->status,
                           text::trimSpace(response->body)));
}

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) const {
  if (auto it = slotCommenters.find(slotName); it != slotCommenters.end()) return *it->second;
  return *commenter;
}

// ---------------------------------------------------------------- persistence

namespace {

Error fileError(std::string_view op, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(error)));
}

// Writes `bytes` to `path` (created 0644 or truncated) and flushes it to disk.
Status writeFileSynced(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", path, errno);
  if (Status written = writeAll(fd, bytes); !written) {
    ::close(fd);
    return Error(fmt::format("write {}: {}", path, written.error().message()));
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return fileError("sync", path, error);
  }
  if (::close(fd) != 0) return fileError("close", path, errno);
  return {};
}

// Makes a finished rename durable. Best effort: the state is already
// complete under either name.
void syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

dispatcherState Dispatcher::snapshot() {
  std::lock_guard lock(mu);
  dispatcherState state;
  for (const auto& [name, slot] : slots) {
    state.Slots.emplace(name, persistedSlot{slot.Status, slot.AssignedIssue, slot.AssignedRepo,
                                            slot.AssignedAt, slot.OpenedPR});
  }
  state.Queue.assign(queue.begin(), queue.end());
  return state;
}

void Dispatcher::save() {
  if (stateFile.empty()) return;
  // Taking the snapshot under saveMu orders the writes as the snapshots:
  // the file always ends up with the newest state, and no two saves share
  // the ".tmp" file.
  std::lock_guard saveLock(saveMu);
  const std::string bytes = encodeState(snapshot());

  const std::string tmp = stateFile + ".tmp";
  if (Status st = writeFileSynced(tmp, bytes); !st) {
    logf("dispatcher: save: write failed: {}", st.error().message());
    return;
  }
  if (::rename(tmp.c_str(), stateFile.c_str()) != 0) {
    logf("dispatcher: save: rename failed: rename {} {}: {}", tmp, stateFile, errnoText(errno));
    return;
  }
  syncDirectoryOf(stateFile);
}

void Dispatcher::load() {
  if (stateFile.empty()) return;
  bool missing = false;
  Result<std::string> bytes = readFile(stateFile, &missing);
  if (!bytes) {
    if (!missing) logf("dispatcher: load: read failed: {}", bytes.error().message());
    return;
  }
  Result<dispatcherState> state = json::decode<dispatcherState>(*bytes);
  if (!state) {
    logf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return;
  }

  std::unique_lock lock(mu);
  for (const auto& [name, persisted] : state->Slots) {
    auto it = slots.find(name);
    if (it == slots.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", text::quote(name));
      continue;
    }
    slotState& slot = it->second;
    slot.OpenedPR = persisted.OpenedPR;
    if (persisted.Status != kSlotBusy) continue;

    // The identity check is a network call: not under mu.
    lock.unlock();
    Status identity = verifySlotIdentity(slot);
    lock.lock();
    if (!identity) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, persisted.AssignedIssue, identity.error().message());
      continue;
    }
    slot.Status = kSlotBusy;
    slot.AssignedIssue = persisted.AssignedIssue;
    slot.AssignedRepo = persisted.AssignedRepo;
    slot.AssignedAt = persisted.AssignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, persisted.AssignedIssue,
         persisted.AssignedRepo);
  }
  if (!state->Queue.empty()) {
    queue.insert(queue.end(), state->Queue.begin(), state->Queue.end());
    logf("dispatcher: load: restored {} queued items", state->Queue.size());
  }
}

}  // namespace ostik::dispatcher
