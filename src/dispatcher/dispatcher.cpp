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
#include "core/peer_call.h"
#include "core/system_error.h"
#include "core/text.h"

namespace ostik::dispatcher {

// ---------------------------------------------------------------- records

const json::Record<QueuedWork>& QueuedWork::jsonRecord() {
  static const auto kRecord = json::Record<QueuedWork>()
                                  .field("evt", &QueuedWork::evt)
                                  .field("intent", &QueuedWork::intent);
  return kRecord;
}

const json::Record<PersistedSlot>& PersistedSlot::jsonRecord() {
  static const auto kRecord =
      json::Record<PersistedSlot>()
          .field("status", &PersistedSlot::status)
          .field("assigned_issue", &PersistedSlot::assignedIssue, json::kOmitEmpty)
          .field("assigned_repo", &PersistedSlot::assignedRepo, json::kOmitEmpty)
          .field("assigned_at", &PersistedSlot::assignedAt)
          .field("opened_pr", &PersistedSlot::openedPr, json::kOmitEmpty);
  return kRecord;
}

const json::Record<DispatcherState>& DispatcherState::jsonRecord() {
  static const auto kRecord = json::Record<DispatcherState>()
                                  .field("slots", &DispatcherState::slots)
                                  .field("queue", &DispatcherState::queue, json::kNullIfEmpty);
  return kRecord;
}

std::string encodeState(const DispatcherState& state) { return json::encode(state, 2); }

// ---------------------------------------------------------------- construction

struct Dispatcher::BackgroundTasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

Dispatcher::Dispatcher(std::string repo, std::string selfUrl, std::string relayUrl,
                       std::string matrixBotToken,
                       std::shared_ptr<ForgejoCommenter> defaultCommenter,
                       std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters,
                       std::string stateFile)
    : repo(std::move(repo)),
      selfUrl(std::move(selfUrl)),
      relayUrl(std::move(relayUrl)),
      matrixBotToken(std::move(matrixBotToken)),
      commenter(std::move(defaultCommenter)),
      slotCommenters(std::move(slotCommenters)),
      stateFile(std::move(stateFile)),
      background_(std::make_shared<BackgroundTasks>()) {}

std::unique_ptr<Dispatcher> Dispatcher::newDispatcher(
    std::string repo, std::string selfUrl, std::string relayUrl, std::string matrixBotToken,
    const std::vector<SlotConfig>& slotConfigs, std::shared_ptr<ForgejoCommenter> defaultCommenter,
    std::string stateFile) {
  // The later configuration of a name replaces the earlier one, which keeps
  // its place in the visiting order.
  std::vector<std::string> order;
  std::map<std::string, SlotConfig> configs;
  for (const SlotConfig& config : slotConfigs) {
    if (configs.find(config.name) == configs.end()) order.push_back(config.name);
    configs.insert_or_assign(config.name, config);
  }

  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  for (const auto& [name, config] : configs) {
    if (config.token.empty() || !defaultCommenter) continue;
    slotCommenters.emplace(name, defaultCommenter->withToken(config.token));
  }

  std::unique_ptr<Dispatcher> d(new Dispatcher(
      std::move(repo), std::move(selfUrl), std::move(relayUrl), std::move(matrixBotToken),
      std::move(defaultCommenter), std::move(slotCommenters), std::move(stateFile)));
  for (const std::string& name : order) {
    SlotState& slot = d->slots[name];
    slot.config = configs.at(name);
    d->slotOrder.push_back(&slot);
  }
  return d;
}

Dispatcher::~Dispatcher() {
  // Drains use this object until they finish; each is bounded by the slot
  // and comment time-outs.
  std::unique_lock lock(background_->mu);
  background_->idle.wait(lock, [this] { return background_->running == 0; });
}

// ---------------------------------------------------------------- background drains

void Dispatcher::startQueueDrain() {
  std::shared_ptr<BackgroundTasks> tasks = background_;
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
  std::unique_lock lock(background_->mu);
  return background_->idle.wait_for(lock, timeout, [this] { return background_->running == 0; });
}

// ---------------------------------------------------------------- messages and slot calls

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const WakeupEvent& evt) const {
  std::string token;
  if (auto it = slots.find(slotName); it != slots.end()) token = it->second.config.token;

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
  w.string(intent);
  w.key("issue");
  w.integer(evt.issue);
  // The room alone decides; the event's own matrix_source flag is not trusted.
  if (!evt.matrixRoomId.empty()) {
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
  w.string(evt.title);
  w.key("user");
  w.string(evt.user);
  w.endObject();
  return w.take();
}

namespace {

struct HealthAnswer {
  std::string slot;

  static const json::Record<HealthAnswer>& jsonRecord() {
    static const auto kRecord = json::Record<HealthAnswer>().field("slot", &HealthAnswer::slot);
    return kRecord;
  }
};

}  // namespace

Status Dispatcher::verifySlotIdentity(const SlotState& slot) const {
  HttpRequest request;
  request.url = slot.config.url + "/healthz";
  request.answerLimit = kHealthAnswerLimit;
  Result<HttpResponse> response = client.send(request);
  if (!response) return Error::wrap("healthz unreachable", std::move(response).error());
  if (response->status != 200) return Error(fmt::format("healthz returned {}", response->status));

  // A listener that names no slot (or answers something unreadable) is
  // accepted; only a different name is refused.
  Result<HealthAnswer> answer = json::decode<HealthAnswer>(response->body);
  if (!answer || answer->slot.empty() || answer->slot == slot.config.name) return {};
  return Error(fmt::format("identity mismatch: expected {}, got {}", text::quote(slot.config.name),
                           text::quote(answer->slot)));
}

Status Dispatcher::postToSlot(const SlotState& slot, const std::string& message) const {
  HttpRequest request;
  request.method = "POST";
  request.url = slot.config.url + "/wakeup";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = message;
  Result<HttpResponse> response = callPeer(client, request, Peer{.name = "slot"});
  if (!response) return std::move(response).error();
  return {};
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
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

DispatcherState Dispatcher::snapshot() {
  std::lock_guard lock(mu);
  DispatcherState state;
  for (const auto& [name, slot] : slots) {
    state.slots.emplace(name, PersistedSlot{slot.status, slot.assignedIssue, slot.assignedRepo,
                                            slot.assignedAt, slot.openedPr});
  }
  state.queue.assign(queue.begin(), queue.end());
  return state;
}

void Dispatcher::save() {
  if (stateFile.empty()) return;
  // Taking the snapshot under saveMu orders the writes as the snapshots:
  // the file always ends up with the newest state, and no two saves share
  // the ".tmp" file.
  std::lock_guard saveLock(saveMu_);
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
  Result<DispatcherState> state = json::decode<DispatcherState>(*bytes);
  if (!state) {
    logf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return;
  }

  std::unique_lock lock(mu);
  for (const auto& [name, persisted] : state->slots) {
    auto it = slots.find(name);
    if (it == slots.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", text::quote(name));
      continue;
    }
    SlotState& slot = it->second;
    slot.openedPr = persisted.openedPr;
    if (persisted.status != kSlotBusy) continue;

    // The identity check is a network call: not under mu.
    lock.unlock();
    Status identity = verifySlotIdentity(slot);
    lock.lock();
    if (!identity) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, persisted.assignedIssue, identity.error().message());
      continue;
    }
    slot.status = kSlotBusy;
    slot.assignedIssue = persisted.assignedIssue;
    slot.assignedRepo = persisted.assignedRepo;
    slot.assignedAt = persisted.assignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
         persisted.assignedIssue, persisted.assignedRepo);
  }
  if (!state->queue.empty()) {
    queue.insert(queue.end(), state->queue.begin(), state->queue.end());
    logf("dispatcher: load: restored {} queued items", state->queue.size());
  }
}

}  // namespace ostik::dispatcher
