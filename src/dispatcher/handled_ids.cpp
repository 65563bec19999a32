/*
 * Decides whether a request was seen before, from two stores with different lifetimes: a map from
 * comment id to time and a list of recent digests. RequestKey::of builds the key, add() writes it
 * to both stores and ends in prune(), which applies the age and count limits; loading from the
 * state file ends in prune() too. RequestClaims keeps its own list under its own mutex: claim()
 * waits until no entry matches, asks the caller's check, and only then adds the key, while
 * release() removes it and wakes the waiters.
 */
#include "dispatcher/handled_ids.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik::dispatcher {

namespace {

// FNV-1a, 64 bits: stable across runs and builds, which the state file
// needs; a collision would need the same issue within minutes.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    // Without the cast a byte above 0x7f would be sign-extended where char is signed, flipping the
    // upper 56 bits as well and giving another digest there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Negative when `later` is in fact the earlier one, as after a clock set back; the comparisons
// below then count the entry as recent and keep it.
int64_t secondsBetween(const Timestamp& earlier, const Timestamp& later) {
  return later.unixSeconds() - earlier.unixSeconds();
}

}  // namespace

RequestKey RequestKey::of(int64_t commentId, std::string_view repo, int64_t issue,
                          std::string_view user, std::string_view comment) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Each part ends with a byte no part holds where it ends, so that
  // "ab"+"c" and "a"+"bc" differ.
  hash = fnv1a(hash, text::toLowerAscii(repo));
  // The length is given because a view made from "\0" alone would be empty and add nothing to the
  // hash.
  hash = fnv1a(hash, std::string_view("\0", 1));
  hash = fnv1a(hash, std::to_string(issue));
  hash = fnv1a(hash, std::string_view("\0", 1));
  hash = fnv1a(hash, text::toLowerAscii(user));
  hash = fnv1a(hash, std::string_view("\0", 1));
  hash = fnv1a(hash, comment);
  // The id is not hashed, so the same comment gets the same digest with and without it. Zero
  // padding keeps the digest at 16 digits for small hashes too.
  return RequestKey{commentId, fmt::format("{:016x}", hash)};
}

std::string RequestKey::label() const {
  return commentId != 0 ? fmt::format("comment {}", commentId) : "delivery " + digest;
}

bool RequestKey::sameRequest(const RequestKey& other) const {
  // Not transitive: with one digest, id 7 matches a key without id, and that matches id 8, but 7
  // and 8 differ.
  if (commentId != 0 && other.commentId != 0) return commentId == other.commentId;
  return digest == other.digest;
}

const json::Record<HandledComment>& HandledComment::jsonRecord() {
  static const auto kRecord = json::Record<HandledComment>()
                                  .field("comment_id", &HandledComment::commentId)
                                  .field("at", &HandledComment::at);
  return kRecord;
}

const json::Record<RecentDelivery>& RecentDelivery::jsonRecord() {
  static const auto kRecord = json::Record<RecentDelivery>()
                                  .field("digest", &RecentDelivery::digest)
                                  .field("comment_id", &RecentDelivery::commentId, json::kOmitEmpty)
                                  .field("at", &RecentDelivery::at);
  return kRecord;
}

HandledIds::HandledIds(const std::vector<HandledComment>& comments,
                       const std::vector<RecentDelivery>& recent,
                       std::map<std::string, Timestamp> caughtUp, const Timestamp& now)
    : caughtUp_(std::move(caughtUp)) {
  for (const HandledComment& c : comments) {
    if (c.commentId != 0) ids_.insert_or_assign(c.commentId, c.at);
  }
  for (const RecentDelivery& r : recent) {
    if (!r.digest.empty()) recent_.push_back(r);
  }
  // The file's order is not relied on: recent_ has to be oldest first, and entries of the same
  // second keep the order they came in.
  std::stable_sort(recent_.begin(), recent_.end(),
                   [](const RecentDelivery& a, const RecentDelivery& b) {
                     return a.at.unixSeconds() < b.at.unixSeconds();
                   });
  prune(now);
}

bool HandledIds::contains(const RequestKey& key, const Timestamp& now) const {
  if (key.commentId != 0 && ids_.contains(key.commentId)) return true;
  const int64_t window = std::chrono::seconds(kSameDeliveryWindow).count();
  return std::any_of(recent_.begin(), recent_.end(), [&](const RecentDelivery& r) {
    // The age is tested here too, as only add() and loading prune: an entry 599 seconds old still
    // matches, one of 600 does not.
    return secondsBetween(r.at, now) < window && key.sameRequest(RequestKey{r.commentId, r.digest});
  });
}

void HandledIds::add(const RequestKey& key, const Timestamp& at) {
  if (key.commentId != 0) ids_.insert_or_assign(key.commentId, at);
  if (!key.digest.empty()) recent_.push_back(RecentDelivery{key.digest, key.commentId, at});
  prune(at);
}

void HandledIds::prune(const Timestamp& now) {
  const int64_t window = std::chrono::seconds(kSameDeliveryWindow).count();
  std::erase_if(recent_,
                [&](const RecentDelivery& r) { return secondsBetween(r.at, now) >= window; });
  const int64_t maxAge = std::chrono::seconds(kHandledAge).count();
  std::erase_if(ids_,
                [&](const auto& entry) { return secondsBetween(entry.second, now) >= maxAge; });
  // Also guards the arithmetic below: with fewer ids than the limit, `cut` would lie before the
  // start of `times`.
  if (ids_.size() <= kHandledLimit) return;
  // The newest kHandledLimit stay: the cut-off is the time of the one that
  // is kHandledLimit-th newest.
  std::vector<int64_t> times;
  times.reserve(ids_.size());
  for (const auto& [id, at] : ids_) times.push_back(at.unixSeconds());
  const auto cut = times.end() - static_cast<std::ptrdiff_t>(kHandledLimit);
  // With 10003 ids, `cut` is index 3 and gets the value a full ascending sort would put there, the
  // 10000th newest; excess is 3. At most three times can be older than it, so the first pass
  // removes no id that should stay, and the second takes what is left of the excess from ids of
  // exactly that second.
  std::nth_element(times.begin(), cut, times.end());
  const int64_t oldestKept = *cut;
  std::size_t excess = ids_.size() - kHandledLimit;
  // Older than the cut-off first, then (same second) the lowest ids.
  for (auto it = ids_.begin(); it != ids_.end() && excess > 0;) {
    if (it->second.unixSeconds() < oldestKept) {
      it = ids_.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
  for (auto it = ids_.begin(); it != ids_.end() && excess > 0;) {
    if (it->second.unixSeconds() == oldestKept) {
      it = ids_.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
}

std::optional<Timestamp> HandledIds::caughtUpTo(std::string_view repo) const {
  // Lower-cased as in setCaughtUpTo(); marks given to the constructor are stored as they are, so
  // their keys must be lower-case already.
  auto it = caughtUp_.find(text::toLowerAscii(repo));
  if (it == caughtUp_.end()) return std::nullopt;
  return it->second;
}

void HandledIds::setCaughtUpTo(std::string_view repo, const Timestamp& to) {
  caughtUp_.insert_or_assign(text::toLowerAscii(repo), to);
}

std::vector<HandledComment> HandledIds::comments() const {
  std::vector<HandledComment> out;
  out.reserve(ids_.size());
  for (const auto& [id, at] : ids_) out.push_back(HandledComment{id, at});
  // ids_ runs in id order, so the stable sort leaves ids of the same second ascending and equal
  // contents give the same output.
  std::stable_sort(out.begin(), out.end(), [](const HandledComment& a, const HandledComment& b) {
    return a.at.unixSeconds() < b.at.unixSeconds();
  });
  return out;
}

std::vector<RecentDelivery> HandledIds::recent() const { return recent_; }

RequestClaims::Outcome RequestClaims::claim(const RequestKey& key,
                                            const std::function<bool(const RequestKey&)>& handled,
                                            std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto heldByAnother = [&] {
    return std::any_of(claimed_.begin(), claimed_.end(),
                       [&](const RequestKey& held) { return held.sameRequest(key); });
  };
  // The mutex is free during the wait, and the condition is tested once more at the time-out; a
  // wait of 0 therefore just tests it.
  if (!released_.wait_for(lock, wait, [&] { return !heldByAnother(); })) return Outcome::kBusy;
  // Asked after the wait, since the previous holder may have marked the request handled meanwhile.
  // mu_ is held here, so `handled` must not call claim() or release().
  if (handled(key)) return Outcome::kHandled;
  claimed_.push_back(key);
  return Outcome::kClaimed;
}

void RequestClaims::release(const RequestKey& key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(claimed_.begin(), claimed_.end(), [&](const RequestKey& held) {
    // Both fields must be equal: under sameRequest() a key without id could free the claim of a
    // request with an id.
    return held.commentId == key.commentId && held.digest == key.digest;
  });
  if (it != claimed_.end()) claimed_.erase(it);
  // Waiters for different requests share this condition variable; waking just one could pick one
  // whose request is still claimed.
  released_.notify_all();
}

}  // namespace ostik::dispatcher
