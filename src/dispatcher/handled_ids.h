// Which /claude requests the dispatcher has already handled, so that one
// delivered again (a relay that timed out and retried, the catch-up finding
// a comment the relay had delivered) is not acted on twice.
//
// A request's identity is its Forgejo comment id, unique across the server
// and never reused; when the id is not known (events not confirmed with
// Forgejo), a digest of its repository (letter case ignored), issue, user
// (letter case ignored) and comment text, under which the same text within
// kSameDeliveryWindow counts as the same delivery. A request known by id is
// also remembered by its digest for that window, so that a delivery of the
// same comment without id matches it, and the other way round; two requests
// that both carry ids are the same only when the ids are.
//
// Bounded: ids are kept kHandledAge at most and only the newest
// kHandledLimit of them; digests kSameDeliveryWindow. HandledIds is a plain
// value (no lock): the dispatcher keeps one under its lock and publishes
// immutable copies with its state, and the state file stores it. Catch-up
// marks (how far each repository's comments were read) travel with it.
// RequestClaims, safe from any thread, holds the requests being acted on
// right now, so that concurrent deliveries of one request act once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace ostik::dispatcher {

inline constexpr std::chrono::hours kHandledAge{24 * 30};
inline constexpr std::size_t kHandledLimit = 10000;
inline constexpr std::chrono::minutes kSameDeliveryWindow{10};

struct RequestKey {
  int64_t commentId = 0;  // 0: not known
  std::string digest;     // 16 hex digits

  // The key of a comment on repo#issue by `user` with this text.
  static RequestKey of(int64_t commentId, std::string_view repo, int64_t issue,
                       std::string_view user, std::string_view comment);
  // "comment 123", or "delivery <digest>" without an id: for the log.
  std::string label() const;
  // Whether both name the same request: the same id, or the same digest
  // when at least one of them has no id.
  bool sameRequest(const RequestKey& other) const;
};

// One handled comment id in the state file.
struct HandledComment {
  int64_t commentId = 0;
  Timestamp at;

  static const json::Record<HandledComment>& jsonRecord();
};

// One recent delivery in the state file, kept for kSameDeliveryWindow.
struct RecentDelivery {
  std::string digest;
  int64_t commentId = 0;  // written only when known
  Timestamp at;

  static const json::Record<RecentDelivery>& jsonRecord();
};

class HandledIds {
 public:
  HandledIds() = default;
  // From the state file: entries beyond the bounds as of `now` are dropped.
  HandledIds(const std::vector<HandledComment>& comments, const std::vector<RecentDelivery>& recent,
             std::map<std::string, Timestamp> caughtUp, const Timestamp& now);

  // Whether a request that is the same as `key` was handled: its id at any
  // time kept, its digest within kSameDeliveryWindow of `now`.
  bool contains(const RequestKey& key, const Timestamp& now) const;
  // Records `key` as handled at `at`, and forgets what the bounds no longer
  // cover.
  void add(const RequestKey& key, const Timestamp& at);

  // How far the catch-up has read a repository's comments (by their
  // updated time), by lower-case repository; nullopt when never.
  std::optional<Timestamp> caughtUpTo(std::string_view repo) const;
  void setCaughtUpTo(std::string_view repo, const Timestamp& to);

  // For the state file, oldest first.
  std::vector<HandledComment> comments() const;
  std::vector<RecentDelivery> recent() const;
  const std::map<std::string, Timestamp>& caughtUp() const { return caughtUp_; }
  std::size_t size() const { return ids_.size(); }

 private:
  void prune(const Timestamp& now);

  std::map<int64_t, Timestamp> ids_;
  std::vector<RecentDelivery> recent_;  // oldest first
  std::map<std::string, Timestamp> caughtUp_;
};

// The requests being acted on right now. Safe from any thread.
class RequestClaims {
 public:
  enum class Outcome {
    kClaimed,  // the caller acts, then releases
    kHandled,  // handled already: a duplicate
    kBusy,     // still being acted on by another after `wait`
  };
  // Claims `key` unless `handled` says it was handled. While the same
  // request is claimed by another, waits up to `wait` for its release,
  // then asks again: a delivery is answered only once the request is
  // handled, by whoever acted. `handled` is asked under the claims' lock,
  // so one who marks a request handled before releasing its claim is
  // never missed.
  Outcome claim(const RequestKey& key, const std::function<bool(const RequestKey&)>& handled,
                std::chrono::milliseconds wait);
  void release(const RequestKey& key);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<RequestKey> claimed_;  // a handful at a time
};

}  // namespace ostik::dispatcher
