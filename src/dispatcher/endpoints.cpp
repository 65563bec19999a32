// The slots' and operators' endpoints: /slot/free, /slot/opened-pr, /slots,
// /queue and /broadcast.
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

namespace {

// Slot notices are a name and a number; operator broadcasts are short
// texts. Nothing bigger is ever read into memory.
constexpr std::size_t kBodyLimit = 65536;

struct SlotNotice {
  std::string slot;
  int64_t pr = 0;

  static const json::Record<SlotNotice>& jsonRecord() {
    static const auto kRecord =
        json::Record<SlotNotice>().field("slot", &SlotNotice::slot).field("pr", &SlotNotice::pr);
    return kRecord;
  }
};

// The text of the first JSON value in `body`: a slot notice is read as one
// value from a stream, so whatever follows it plays no part. An unfinished
// value comes back whole, to fail in the parser.
std::string_view firstJsonValue(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() &&
         (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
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
  while (i < body.size() &&
         std::string_view(" \t\r\n,:[]{}\"").find(body[i]) == std::string_view::npos) {
    ++i;
  }
  return body.substr(start, i - start);
}

Result<SlotNotice> readSlotNotice(ServerRequest& request) {
  const std::string body = request.readBody(kBodyLimit);
  return json::decode<SlotNotice>(firstJsonValue(body));
}

}  // namespace

void Dispatcher::handleSlotFree(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  // A slot's own token speaks for that slot alone, so the notice is read
  // before the token is judged; nothing in it is acted on before.
  Result<SlotNotice> notice = readSlotNotice(request);
  if (!authorized(request, response, notice ? notice->slot : std::string())) return;
  if (!notice || notice->slot.empty()) {
    writeError(response, 400, "slot is required");
    return;
  }
  if (!markSlotFree(notice->slot)) {
    writeError(response, 404, "unknown slot");
    return;
  }
  response.status = 200;
}

void Dispatcher::handleSlotOpenedPr(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  Result<SlotNotice> notice = readSlotNotice(request);
  if (!authorized(request, response, notice ? notice->slot : std::string())) return;
  if (!notice || notice->slot.empty() || notice->pr <= 0) {
    writeError(response, 400, "slot and pr are required");
    return;
  }
  if (!recordOpenedPr(notice->slot, notice->pr)) {
    writeError(response, 404, "unknown slot");
    return;
  }
  response.status = 200;
}

bool Dispatcher::authorized(ServerRequest& request, ServerResponse& response,
                            const std::string& slot) {
  if (carriesToken(request, access.apiToken)) return true;
  // The records never change after start: no lock is needed to read them.
  if (auto it = slots_.find(slot); !slot.empty() && it != slots_.end()) {
    const std::string& own = it->second.config.apiToken;
    if (!own.empty() && carriesToken(request, own)) return true;
  }
  const std::string path = text::quote(request.path());
  logf("dispatcher: refused POST {} from {}: no valid API token", path, request.remoteAddress());
  refuse(RefusalReason::kMissingToken, "", 0,
         fmt::format("POST {} from {} without the API token", path, request.remoteAddress()));
  writeError(response, 401, "unauthorized");
  response.setHeader("WWW-Authenticate", "Bearer");
  return false;
}

bool Dispatcher::markSlotFree(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return false;
    releaseOnNotice(it->second);
    publishLocked();
  }
  save();
  logf("dispatcher: slot {} marked free", name);
  // The drain competes for `mu_` like any request; the answer does not wait.
  startQueueDrain();
  return true;
}

bool Dispatcher::recordOpenedPr(const std::string& name, int64_t pr) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return false;
    it->second.openedPr = pr;
    publishLocked();
  }
  save();
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return true;
}

void Dispatcher::handleSlots(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return;
  }
  const std::shared_ptr<const DispatcherSnapshot> published = this->published();
  const DispatcherSnapshot& now = *published;
  // By name, as the state file lists them.
  std::map<std::string, const SlotView*> byName;
  for (const SlotView& slot : now.slots) byName.emplace(slot.name, &slot);

  // The slot's token stays out: this view is for anyone who can reach the
  // port. "lost" is a member only while it holds, so an ordinary slot is
  // shown as it always was.
  json::Writer w;
  w.beginObject();
  w.key("queue_length");
  w.integer(static_cast<int64_t>(now.waitingCount()));
  w.key("slots");
  w.beginObject();
  for (const auto& [name, slot] : byName) {
    w.key(name);
    w.beginObject();
    w.key("Config");
    w.beginObject();
    w.key("Name");
    w.string(slot->name);
    w.key("URL");
    w.string(slot->url);
    w.endObject();
    w.key("status");
    w.string(slotStatusText(slot->status));
    if (slot->assignedIssue != 0) {
      w.key("assigned_issue");
      w.integer(slot->assignedIssue);
    }
    if (!slot->assignedRepo.empty()) {
      w.key("assigned_repo");
      w.string(slot->assignedRepo);
    }
    w.key("assigned_at");
    w.string(slot->assignedAt.format());
    if (slot->openedPr != 0) {
      w.key("opened_pr");
      w.integer(slot->openedPr);
    }
    if (slot->lost) {
      w.key("lost");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
  writeJson(response, w.take());
}

void Dispatcher::handleQueue(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return;
  }
  // Never null: an empty queue is []. Entries a drain is offering right now
  // are no longer waiting and are left out. The answer is bounded like the
  // status page: the oldest entries as far as they fit, and in a header how
  // many more wait. Read straight from the published state, so a long queue
  // is not copied for each reader.
  const std::shared_ptr<const DispatcherSnapshot> published = this->published();
  std::string body = "[";
  std::size_t shown = 0;
  std::size_t rest = 0;
  for (const QueueEntry& entry : published->queue) {
    if (entry.offered) continue;
    if (rest == 0 && shown < kQueueAnswerEntries) {
      std::string item = json::encode(entry.work);
      if (body.size() + item.size() + 2 <= kQueueAnswerBytes) {
        if (shown > 0) body += ',';
        body += item;
        ++shown;
        continue;
      }
    }
    ++rest;
  }
  body += ']';
  writeJson(response, std::move(body));
  response.setHeader("X-Queue-Rest", std::to_string(rest));
}

void Dispatcher::handleBroadcast(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  if (!authorized(request, response)) return;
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
  if (!message.has("event"))
    message.asObject().emplace_back("event", json::Value(std::string(kEventBroadcast)));
  const std::string payload = json::encodeValue(message, json::ValueStyle::kCanonical);

  if (stopping()) {
    writeError(response, 503, "shutting down");
    return;
  }
  // The records, their names and URLs never change after start, so neither
  // the list nor the posts need `mu_`, which a dispatch holds across its
  // calls to slots.
  int sent = 0;
  int failed = 0;
  for (const SlotState* slot : slotOrder_) {
    if (Status st = postToSlot(*slot, payload); !st) {
      ++failed;
      logf("dispatcher: broadcast to slot {} failed: {}", slot->config.name, st.error().message());
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  writeJson(response, fmt::format(R"({{"failed":{},"sent":{}}})", failed, sent));
}

}  // namespace ostik::dispatcher
