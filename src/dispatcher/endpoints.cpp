// The slots' and operators' endpoints: /slot/free, /slot/opened-pr, /slots,
// /queue and /broadcast.
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

namespace {

// Slot notices are a name and a number; operator broadcasts are short
// texts. Nothing bigger is ever read into memory.
constexpr std::size_t kBodyLimit = 65536;

struct slotNotice {
  std::string Slot;
  int64_t PR = 0;

  static const json::Record<slotNotice>& jsonRecord() {
    static const auto record = json::Record<slotNotice>()
                                   .field("slot", &slotNotice::Slot)
                                   .field("pr", &slotNotice::PR);
    return record;
  }
};

// The text of the first JSON value in `body`: a slot notice is read as one
// value from a stream, so whatever follows it plays no part. An unfinished
// value comes back whole, to fail in the parser.
std::string_view firstJsonValue(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
    ++i;
  }
  const std::size_t start = i;
  if (i == body.size()) return body.substr(start);

  const char first = body[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return body.substr(start, i + 1 - start);
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return body.substr(start, i + 1 - start);
      }
    }
    return body.substr(start);
  }
  // A bare literal or number ends at the first delimiter.
  while (i < body.size() && std::string_view(" \t\r\n,:[]{}\"").find(body[i]) == std::string_view::npos) {
    ++i;
  }
  return body.substr(start, i - start);
}

Result<slotNotice> readSlotNotice(ServerRequest& request) {
  const std::string body = request.readBody(kBodyLimit);
  return json::decode<slotNotice>(firstJsonValue(body));
}

// Applies `change` to the named slot under `mu`; false when no slot has that
// name.
template <typename Change>
bool changeSlot(Dispatcher& d, const std::string& name, Change change) {
  std::lock_guard lock(d.mu);
  auto it = d.slots.find(name);
  if (it == d.slots.end()) return false;
  change(it->second);
  return true;
}

void writeJson(ServerResponse& response, std::string json) {
  response.status = 200;
  response.setHeader("Content-Type", "application/json");
  json += '\n';
  response.body = std::move(json);
}

}  // namespace

void Dispatcher::HandleSlotFree(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  Result<slotNotice> notice = readSlotNotice(request);
  if (!notice || notice->Slot.empty()) {
    writeError(response, 400, "slot is required");
    return;
  }
  const bool known = changeSlot(*this, notice->Slot, [](slotState& slot) {
    // OpenedPR stays: later requests on that pull request come back here.
    slot.Status = kSlotFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt = Timestamp();
  });
  if (!known) {
    writeError(response, 404, "unknown slot");
    return;
  }
  save();
  logf("dispatcher: slot {} marked free", notice->Slot);
  response.status = 200;
  // The drain competes for `mu` like any request; the answer does not wait.
  startQueueDrain();
}

void Dispatcher::HandleSlotOpenedPR(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  Result<slotNotice> notice = readSlotNotice(request);
  if (!notice || notice->Slot.empty() || notice->PR <= 0) {
    writeError(response, 400, "slot and pr are required");
    return;
  }
  const int64_t pr = notice->PR;
  if (!changeSlot(*this, notice->Slot, [pr](slotState& slot) { slot.OpenedPR = pr; })) {
    writeError(response, 404, "unknown slot");
    return;
  }
  save();
  logf("dispatcher: slot {} recorded opened PR #{}", notice->Slot, notice->PR);
  response.status = 200;
}

void Dispatcher::HandleSlots(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return;
  }
  std::map<std::string, slotState> copies;
  std::size_t queueLength = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, slot] : slots) copies.emplace(name, slot);
    queueLength = queue.size();
  }

  // The slot's token stays out: this view is for anyone who can reach the
  // port.
  json::Writer w;
  w.beginObject();
  w.key("queue_length");
  w.integer(static_cast<int64_t>(queueLength));
  w.key("slots");
  w.beginObject();
  for (const auto& [name, slot] : copies) {
    w.key(name);
    w.beginObject();
    w.key("Config");
    w.beginObject();
    w.key("Name");
    w.string(slot.Config.Name);
    w.key("URL");
    w.string(slot.Config.URL);
    w.endObject();
    w.key("status");
    w.string(slot.Status);
    if (slot.AssignedIssue != 0) {
      w.key("assigned_issue");
      w.integer(slot.AssignedIssue);
    }
    if (!slot.AssignedRepo.empty()) {
      w.key("assigned_repo");
      w.string(slot.AssignedRepo);
    }
    w.key("assigned_at");
    w.string(slot.AssignedAt.format());
    if (slot.OpenedPR != 0) {
      w.key("opened_pr");
      w.integer(slot.OpenedPR);
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
  writeJson(response, w.take());
}

void Dispatcher::HandleQueue(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return;
  }
  std::vector<queuedWork> copy;
  {
    std::lock_guard lock(mu);
    copy.assign(queue.begin(), queue.end());
  }
  // Never null: an empty queue is [].
  writeJson(response, json::encode(copy));
}

void Dispatcher::HandleBroadcast(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  const std::string body = request.readBody(kBodyLimit);
  if (request.bodyReadFailed()) {
    writeError(response, 400, "failed to read body");
    return;
  }
  // null is refused with the other non-objects: there is nothing to add the
  // event name to.
  Result<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) {
    writeError(response, 400, "invalid JSON");
    return;
  }
  json::Value message = std::move(*parsed);
  if (!message.has("event")) message.asObject().emplace_back("event", json::Value(std::string(kEventBroadcast)));
  const std::string payload = json::encodeValue(message, json::ValueStyle::Canonical);

  // Names and URLs never change after start, so the posts need no lock.
  std::vector<const slotState*> targets;
  {
    std::lock_guard lock(mu);
    targets.assign(slotOrder.begin(), slotOrder.end());
  }
  int sent = 0;
  int failed = 0;
  for (const slotState* slot : targets) {
    if (Status st = postToSlot(*slot, payload); !st) {
      ++failed;
      logf("dispatcher: broadcast to slot {} failed: {}", slot->Config.Name, st.error().message());
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  writeJson(response, fmt::format(R"({{"failed":{},"sent":{}}})", failed, sent));
}

}  // namespace ostik::dispatcher
