// The HTTP side of `ostik agent wakeup`: the slot's door for relay events and
// dispatcher messages.
//
//   POST /wakeup   queue the body; write its WAKEUP line (wakeupLine) unless
//                  the event filter leaves it out; 200 with an empty body, or
//                  500 when the line could not be written whole (the body is
//                  then not kept either: the message was not delivered).
//                  A dispatch marked as sent again (kResentHeader) with the
//                  request of one of the last kRecentDispatches dispatches
//                  taken (its intent, issue, room, repository, title and
//                  user) is answered 200 and not taken twice
//   GET  /pending  every body queued since the last read, oldest first, as a
//                  JSON array; the read empties the queue
//   *    /healthz  {"slot":...,"status":"ok"} when the slot is known (the
//                  dispatcher's identity check), else an empty 200. Asked
//                  with ?nonce=<16 to 128 hex digits> by a listener that
//                  holds a token, it adds "proof": identityProof of the nonce
//                  under the token, so the dispatcher learns that it holds
//                  the slot's token before it sends anything secret.
//
// /healthz, and /pending while the queue is small, are answered on the
// server's I/O threads, so slow clients holding every worker cannot make the
// slot look dead to the dispatcher or hide the queue from the agent.
//
// Dispatch messages carry Forgejo and Matrix tokens, so /pending answers
// loopback clients only; /wakeup and /healthz stay open because the relay
// and the dispatcher call them from elsewhere. Bodies over 1 MiB are refused
// with 413, and the queue keeps the newest 10,000 bodies and at most 64 MiB
// of them, so a flood cannot exhaust the slot's memory. A body that arrives shorter than its
// announced Content-Length is refused with 400 rather than queued half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/access.h"
#include "core/error.h"
#include "core/http_server.h"
#include "core/json.h"

namespace ostik::agent {

inline constexpr std::size_t kMaxWakeupBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPending = 10000;
inline constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
// How many of the last dispatches taken a listener remembers (by digest) to
// know a dispatch sent again after the dispatcher's restart.
inline constexpr std::size_t kRecentDispatches = 64;
// Up to this many queued bytes /pending is answered on an I/O thread; a
// larger queue takes too long to encode there and goes to a worker.
inline constexpr std::size_t kQuickPendingBytes = std::size_t{256} << 10;

// --events: split at commas, each piece trimmed, empty pieces dropped. An
// empty set means no filtering.
std::set<std::string> parseEventFilter(std::string_view events);
// The members in ascending byte order, joined by commas.
std::string joinEventFilter(const std::set<std::string>& filter);

// The string member `name` of a JSON object body, or "" when the body is no
// JSON object or the member is no string.
std::string memberText(std::string_view body, std::string_view name);

// The "event" member of a JSON object body, or "" when the body is no JSON
// object or the member is no string.
std::string eventType(std::string_view body);

// The event types the relay delivers: all that a listener with a token takes
// from a caller without it.
inline constexpr std::array<std::string_view, 4> kRelayEventTypes = {
    "action_run", "issue_comment", "matrix_message", "pull_request_closed"};

// Why `body` cannot be a relay delivery, or "" when it can be one: a JSON
// object and nothing else (no text after it, no comment, no trailing comma),
// no member name given twice (letter case aside: two readers could take
// different ones), and an event type of kRelayEventTypes, read as the
// dispatcher reads members (letter case aside, an exact match first).
std::string relayDeliveryFault(std::string_view body);

// The /pending answer for these bodies: a compact JSON array and a newline.
// A body that is valid JSON appears as its value; any other body (an empty
// one too) as a JSON string holding its text, so no entry is ever lost.
std::string pendingAnswer(const std::deque<std::string>& bodies);

// The nonce of a /healthz target ("/healthz?nonce=..."): 16 to 128
// lower-case hex digits; "" when there is none or it is not one.
std::string healthNonce(std::string_view target);

// The WAKEUP line of a body: "WAKEUP ", the body, a line feed. A body with a
// control character in it (a line break above all) would spill over more
// lines than its own, and a line it starts could pass for a notification of
// its own; such a body is written as one line of compact JSON instead: its
// value when it is JSON, else a JSON string holding its text.
std::string wakeupLine(std::string_view body);

class WakeupListener {
 public:
  struct Options {
    std::string slot;              // may be empty: /healthz then answers an empty 200
    std::set<std::string> filter;  // empty: every notification gets a line
    // Receives each whole WAKEUP line; must write it at once and fail when
    // it could not write it whole.
    std::function<Status(std::string_view line)> writeLine;
    // Receives each warning line (with its line feed).
    std::function<void(std::string_view line)> warn;
    std::size_t maxBody = kMaxWakeupBody;
    std::size_t maxPending = kMaxPending;            // bodies held for /pending
    std::size_t maxPendingBytes = kMaxPendingBytes;  // their bytes together

    // Who may talk to the slot. With a token, only what the relay delivers
    // (relayDeliveryFault) may come without it; the dispatcher's dispatch,
    // stop and broadcast messages, and anything else, must carry it.
    std::string apiToken;
    // When not empty, only these addresses may POST, besides callers that
    // carry the token.
    AddressRanges relayFrom;
    // When `repo` is set, a dispatch (its event type read letter case and
    // surrounding blanks aside) for a repository other than it (or
    // acceptRepos; "*" for any) is refused. The repository is read as the
    // dispatcher reads members.
    std::string repo;
    std::vector<std::string> acceptRepos;
    // /pending only for a client process of our own user (or root), found
    // by the connection's ports in the kernel's socket tables.
    bool pendingOwnerOnly = false;
  };

  explicit WakeupListener(Options options);
  WakeupListener(const WakeupListener&) = delete;
  WakeupListener& operator=(const WakeupListener&) = delete;

  // The route table, quick routes included; it refers to this listener,
  // which must outlive it.
  Router handler();

  std::size_t pendingCount() const;

 private:
  void handleWakeup(ServerRequest& request, ServerResponse& response);
  void handlePending(ServerRequest& request, ServerResponse& response);
  // /pending on an I/O thread: answers what needs no warning and no large
  // encoding, and leaves the rest to handlePending.
  bool answerPendingQuickly(ServerRequest& request, ServerResponse& response);
  void handleHealthz(ServerRequest& request, ServerResponse& response) const;
  // Who may read /pending: this machine's clients only, and with
  // pendingOwnerOnly only root and this listener's own user. `why`, when
  // given, is told why a local client was refused, as the rest of the
  // warning "refused /pending…".
  enum class PendingAccess { kAllowed, kRemote, kRefused };
  PendingAccess pendingAccess(const ServerRequest& request, std::string* why) const;
  // Whether this client may read /pending; why not goes to the warnings.
  bool mayReadPending(const ServerRequest& request) const;
  // Takes the whole queue and answers it, unless it holds more than
  // `maxBytes`: then it answers nothing and returns false.
  bool answerPending(ServerResponse& response, std::size_t maxBytes);
  // Queues a body; returns its sequence number, for withdraw().
  std::uint64_t enqueue(std::string body);
  // Takes the body numbered `sequence` back out of the queue, if it is still there.
  void withdraw(std::uint64_t sequence);
  void warn(const std::string& line) const;
  // The digest of a dispatch's request (its intent, issue, Matrix room,
  // repository, title and user), by which recentDispatches_ knows it; ""
  // when none can be made.
  std::string dispatchDigest(const json::Value& dispatch) const;
  bool takenBefore(const std::string& digest) const;
  void rememberTaken(std::string digest);

  struct Entry {
    std::uint64_t sequence;
    std::string body;
  };

  const Options options_;
  mutable std::mutex mu_;
  std::deque<Entry> pending_;       // oldest first; guarded by mu_
  std::size_t pendingBytes_ = 0;    // of pending_; guarded by mu_
  std::uint64_t nextSequence_ = 0;  // guarded by mu_
  // Digests of the last kRecentDispatches dispatches taken, oldest first;
  // guarded by mu_.
  std::deque<std::string> recentDispatches_;
};

}  // namespace ostik::agent
