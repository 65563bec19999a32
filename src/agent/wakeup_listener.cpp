#include "agent/wakeup_listener.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/access.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"

namespace ostik::agent {

std::set<std::string> parseEventFilter(std::string_view events) {
  std::set<std::string> filter;
  while (true) {
    const std::size_t comma = events.find(',');
    const std::string_view piece = text::trimSpace(events.substr(0, comma));
    if (!piece.empty()) filter.emplace(piece);
    if (comma == std::string_view::npos) break;
    events.remove_prefix(comma + 1);
  }
  return filter;
}

std::string joinEventFilter(const std::set<std::string>& filter) {
  std::string joined;
  for (const std::string& name : filter) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

namespace {

// The readers below take the body parsed once (a body may be 1 MiB).

std::string memberTextOf(const Result<json::Value>& value, std::string_view name) {
  if (!value || !value->isObject()) return "";
  const json::Value* member = value->find(name);
  if (member == nullptr || !member->isString()) return "";
  return member->asString();
}

std::string relayDeliveryFaultOf(const Result<json::Value>& value) {
  if (!value || !value->isObject()) return "not a JSON object";
  std::set<std::string> names;
  for (const json::Member& member : value->asObject()) {
    if (!names.insert(text::toLowerAscii(member.first)).second) {
      return "a member name given twice";
    }
  }
  const json::Value* event = value->find("event");
  if (event == nullptr || !event->isString() ||
      std::find(kRelayEventTypes.begin(), kRelayEventTypes.end(), event->asString()) ==
          kRelayEventTypes.end()) {
    return "not an event type the relay delivers";
  }
  return "";
}

// The member `name` read as the dispatcher reads it: its text, "" when it is
// absent or null, none when it is no text or the body is no JSON object.
std::optional<std::string> memberStringOf(const Result<json::Value>& value, std::string_view name) {
  if (!value || !value->isObject()) return std::nullopt;
  const json::Value* member = value->find(name);
  if (member == nullptr || member->isNull()) return std::string();
  if (!member->isString()) return std::nullopt;
  return member->asString();
}

// Whether an agent would take the body for a dispatch: its event type, letter
// case and surrounding blanks aside, is "dispatch".
bool isDispatchOf(const Result<json::Value>& value) {
  return text::equalFoldAscii(text::trimSpace(memberTextOf(value, "event")), "dispatch");
}

}  // namespace

std::string memberText(std::string_view body, std::string_view name) {
  return memberTextOf(json::parse(body), name);
}

std::string eventType(std::string_view body) { return memberText(body, "event"); }

std::string relayDeliveryFault(std::string_view body) {
  // The parser takes one value with white space around it and nothing else.
  return relayDeliveryFaultOf(json::parse(body));
}

std::string pendingAnswer(const std::deque<std::string>& bodies) {
  std::string out = "[";
  for (const std::string& body : bodies) {
    if (out.size() > 1) out += ',';
    if (Result<json::Value> value = json::parse(body); value) {
      out += json::encodeValue(*value, json::ValueStyle::kPreserve);
    } else {
      out += json::quoteString(body);
    }
  }
  out += "]\n";
  return out;
}

std::string healthNonce(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("nonce=")) {
      const std::string_view nonce = pair.substr(6);
      const bool hex = nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos;
      return hex && nonce.size() >= 16 && nonce.size() <= 128 ? std::string(nonce) : "";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string wakeupLine(std::string_view body) {
  const bool oneLine = std::none_of(body.begin(), body.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  if (oneLine) return fmt::format("WAKEUP {}\n", body);
  // JSON writes control characters inside strings escaped, and none between
  // tokens in its compact form.
  if (Result<json::Value> value = json::parse(body); value) {
    return fmt::format("WAKEUP {}\n", json::encodeValue(*value, json::ValueStyle::kPreserve));
  }
  return fmt::format("WAKEUP {}\n", json::quoteString(body));
}

namespace {

// The Content-Length the client announced, or 0 when it announced none.
std::size_t declaredLength(const ServerRequest& request) {
  const std::string value = request.header("Content-Length");
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return length;
}

}  // namespace

WakeupListener::WakeupListener(Options options) : options_(std::move(options)) {
  // /healthz proves on an I/O thread: libcrypto is loaded now, not there.
  if (!options_.apiToken.empty()) (void)identityProof(options_.apiToken, "");
}

Router WakeupListener::handler() {
  Router router;
  router.route(
      "/wakeup", [this](ServerRequest& q, ServerResponse& r) { handleWakeup(q, r); },
      RouteOptions{.bodyLimit = options_.maxBody});
  router.route(
      "/pending", [this](ServerRequest& q, ServerResponse& r) { handlePending(q, r); },
      [this](ServerRequest& q, ServerResponse& r) { return answerPendingQuickly(q, r); });
  router.quickRoute("/healthz",
                    [this](ServerRequest& q, ServerResponse& r) { handleHealthz(q, r); });
  return router;
}

std::size_t WakeupListener::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::uint64_t WakeupListener::enqueue(std::string body) {
  std::size_t held = 0;
  bool dropped = false;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    sequence = nextSequence_++;
    pendingBytes_ += body.size();
    pending_.push_back({sequence, std::move(body)});
    // The newest body always stays: it is no bigger than maxBody.
    while (pending_.size() > 1 &&
           (pending_.size() > options_.maxPending || pendingBytes_ > options_.maxPendingBytes)) {
      pendingBytes_ -= pending_.front().body.size();
      pending_.pop_front();
      dropped = true;
    }
    held = pending_.size();
  }
  if (dropped) {
    warn(fmt::format("warning: pending queue full ({} entries) \u2014 dropped the oldest\n", held));
  }
  return sequence;
}

void WakeupListener::withdraw(std::uint64_t sequence) {
  std::lock_guard lock(mu_);
  // The queue is in sequence order and the body was queued moments ago.
  for (auto it = pending_.rbegin(); it != pending_.rend() && it->sequence >= sequence; ++it) {
    if (it->sequence == sequence) {
      pendingBytes_ -= it->body.size();
      pending_.erase(std::next(it).base());
      return;
    }
  }
}

std::string WakeupListener::dispatchDigest(const json::Value& dispatch) const {
  // What the request is, not how to answer it: the dispatcher's address and
  // the tokens may change across its restart.
  std::string request;
  for (std::string_view name : {"intent", "issue", "matrix_room_id", "repo", "title", "user"}) {
    const json::Value* member = dispatch.find(name);
    request += fmt::format("{}={}\n", name,
                           member ? json::encodeValue(*member, json::ValueStyle::kPreserve) : "");
  }
  // Digests are all that is kept.
  Result<std::string> digest = hmacSha256Hex("ostik-dispatch " + options_.slot, request);
  return digest ? *digest : std::string();
}

bool WakeupListener::takenBefore(const std::string& digest) const {
  std::lock_guard lock(mu_);
  return std::find(recentDispatches_.begin(), recentDispatches_.end(), digest) !=
         recentDispatches_.end();
}

void WakeupListener::rememberTaken(std::string digest) {
  std::lock_guard lock(mu_);
  recentDispatches_.push_back(std::move(digest));
  if (recentDispatches_.size() > kRecentDispatches) recentDispatches_.pop_front();
}

void WakeupListener::warn(const std::string& line) const {
  if (options_.warn) options_.warn(line);
}

void WakeupListener::handleWakeup(ServerRequest& request, ServerResponse& response) {
  if (request.method() != "POST") {
    writeError(response, 405, "method not allowed");
    return;
  }
  const bool hasToken = !options_.apiToken.empty() && carriesToken(request, options_.apiToken);
  if (!options_.relayFrom.empty() && !hasToken &&
      !options_.relayFrom.contains(request.remoteAddress())) {
    warn(fmt::format("refused a notification from {}: not in --relay-from\n",
                     request.remoteAddress()));
    writeError(response, 403, "forbidden");
    return;
  }
  // A wrong token is refused whatever the message.
  if (!options_.apiToken.empty() && !hasToken && !request.header("Authorization").empty()) {
    warn(fmt::format("refused a notification from {}: wrong API token\n", request.remoteAddress()));
    writeError(response, 401, "unauthorized");
    return;
  }
  bool truncated = false;
  std::string body = request.readBody(options_.maxBody, &truncated);
  if (truncated) {
    writeError(response, 413, "request body too large");
    return;
  }
  // A body cut short (the client went away, or the listener is closing
  // connections at shutdown) is no notification: half a message would wake
  // the agent with garbage.
  if (declaredLength(request) > body.size()) {
    writeError(response, 400, "incomplete request body");
    return;
  }

  const Result<json::Value> parsed = json::parse(body);
  // The relay's deliveries cannot carry the token; everything else must.
  if (!options_.apiToken.empty() && !hasToken) {
    if (const std::string fault = relayDeliveryFaultOf(parsed); !fault.empty()) {
      warn(fmt::format("refused a notification from {} without the API token: {}\n",
                       request.remoteAddress(), fault));
      writeError(response, 401, "unauthorized");
      return;
    }
  }
  if (!options_.repo.empty() && isDispatchOf(parsed)) {
    const std::optional<std::string> repo = memberStringOf(parsed, "repo");
    if (!repo || (!repo->empty() && !repoAccepted(*repo, options_.repo, options_.acceptRepos))) {
      warn(fmt::format("refused a dispatch for repo {} from {}: not served here\n",
                       repo ? text::quoteCut(*repo) : std::string("(not text)"),
                       request.remoteAddress()));
      writeError(response, 403, "repository not served");
      return;
    }
  }

  // A dispatch sent again: the dispatcher did not know whether this slot
  // took it before its restart. Without a digest (no libcrypto) it is taken:
  // twice rather than never.
  const std::string digest = isDispatchOf(parsed) ? dispatchDigest(*parsed) : std::string();
  if (!digest.empty() && !request.header(kResentHeader).empty() && takenBefore(digest)) {
    warn(
        "a dispatch sent again after the dispatcher's restart was taken before: not taken twice\n");
    response.status = 200;
    return;
  }

  // The filter only decides about the line: every body is queued, so a
  // session that narrowed its filter can still recover everything.
  const bool print =
      options_.filter.empty() || options_.filter.contains(memberTextOf(parsed, "event"));
  const std::string line = print ? wakeupLine(body) : std::string();
  const std::uint64_t sequence = enqueue(std::move(body));
  if (print && options_.writeLine) {
    if (Status written = options_.writeLine(line); !written) {
      // The agent never saw it: the sender must not count it as delivered,
      // and a later /pending must not hand it over as if it had been.
      withdraw(sequence);
      const std::string message =
          fmt::format("failed to write WAKEUP line: {}", written.error().message());
      warn(message + "\n");
      writeError(response, 500, message);
      return;
    }
  }
  if (!digest.empty()) rememberTaken(digest);
  response.status = 200;
}

void WakeupListener::handlePending(ServerRequest& request, ServerResponse& response) {
  if (!mayReadPending(request)) {
    writeError(response, 403, "forbidden");
    return;
  }
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return;
  }
  answerPending(response, std::numeric_limits<std::size_t>::max());
}

bool WakeupListener::answerPendingQuickly(ServerRequest& request, ServerResponse& response) {
  // The owner is asked of the kernel (one netlink question, or its socket
  // tables in /proc, made in memory, not read from a disk). A local client's
  // refusal is left to a worker, which warns about it.
  switch (pendingAccess(request, nullptr)) {
    case PendingAccess::kRemote:
      writeError(response, 403, "forbidden");
      return true;
    case PendingAccess::kRefused:
      return false;
    case PendingAccess::kAllowed:
      break;
  }
  if (request.method() != "GET") {
    writeError(response, 405, "method not allowed");
    return true;
  }
  return answerPending(response, kQuickPendingBytes);
}

bool WakeupListener::answerPending(ServerResponse& response, std::size_t maxBytes) {
  std::deque<Entry> taken;
  {
    std::lock_guard lock(mu_);
    if (pendingBytes_ > maxBytes) return false;
    taken.swap(pending_);
    pendingBytes_ = 0;
  }
  std::deque<std::string> bodies;
  for (Entry& entry : taken) bodies.push_back(std::move(entry.body));
  response.status = 200;
  response.setHeader("Content-Type", "application/json");
  response.body = pendingAnswer(bodies);
  return true;
}

WakeupListener::PendingAccess WakeupListener::pendingAccess(const ServerRequest& request,
                                                            std::string* why) const {
  // Dispatch messages carry tokens: never to another machine.
  if (!request.remoteIsLoopback()) return PendingAccess::kRemote;
  if (!options_.pendingOwnerOnly) return PendingAccess::kAllowed;
  Result<uid_t> owner = localPeerUid(request.socketDescriptor());
  if (!owner) {
    if (why) *why = ": " + owner.error().message();
    return PendingAccess::kRefused;
  }
  if (*owner == 0 || *owner == ::geteuid()) return PendingAccess::kAllowed;
  if (why) *why = fmt::format(" to uid {}: not this listener's user", *owner);
  return PendingAccess::kRefused;
}

bool WakeupListener::mayReadPending(const ServerRequest& request) const {
  std::string why;
  const PendingAccess access = pendingAccess(request, &why);
  if (access == PendingAccess::kRefused) warn("refused /pending" + why + "\n");
  return access == PendingAccess::kAllowed;
}

void WakeupListener::handleHealthz(ServerRequest& request, ServerResponse& response) const {
  response.status = 200;
  std::string proof;
  if (!options_.apiToken.empty()) {
    if (const std::string nonce = healthNonce(request.target()); !nonce.empty()) {
      if (Result<std::string> made = identityProof(options_.apiToken, nonce); made) {
        proof = std::move(*made);
      }
    }
  }
  if (options_.slot.empty() && proof.empty()) return;
  json::Writer w;
  w.beginObject();
  if (!options_.slot.empty()) {
    w.key("slot");
    w.string(options_.slot);
  }
  w.key("status");
  w.string("ok");
  if (!proof.empty()) {
    w.key("proof");
    w.string(proof);
  }
  w.endObject();
  writeJson(response, w.take());
}

}  // namespace ostik::agent
