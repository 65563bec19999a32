/*
 * Decides whether the author of a comment on a repository is let through, and gives a reason when
 * not. check(), which blocks, and checkAsync(), which answers through a callback, both try
 * withoutAsking() first, then the cache of earlier verdicts, and ask Forgejo through ask() last.
 * The cache, its byte count and warnedForbidden_ are shared between threads under mu_. Functions
 * ending in Locked expect that mutex to be held; ask() may take it itself and has to be called
 * without it. An entry marked pending is a question check() has under way: other check() calls
 * wait for it, and nothing may evict it.
 */
#include "dispatcher/access_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "forgejo/login_name.h"

namespace ostik::dispatcher {

namespace {

// The list behind refusalReasonLabels(). A new reason has to be added here as well as in the
// switch of refusalReasonLabel(); the compiler does not notice when it is absent here.
constexpr RefusalReason kReasons[] = {
    RefusalReason::kForeignRepository, RefusalReason::kCommenterNotPermitted,
    RefusalReason::kPermissionUnknown, RefusalReason::kMissingToken,
    RefusalReason::kAddressNotAllowed, RefusalReason::kInvalidUser,
    RefusalReason::kUnconfirmed,       RefusalReason::kForgejoUnavailable};

// What an answer costs beside its key and reason: the map's node, the entry.
constexpr std::size_t kEntryCost = 128;

// Compares without regard to ASCII case, so a name listed as "Bob" also matches "bob".
bool namedIn(std::string_view user, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return text::equalFoldAscii(name, user); });
}

}  // namespace

std::string_view commenterRuleText(CommenterRule rule) {
  switch (rule) {
    case CommenterRule::kAny:
      return "any";
    case CommenterRule::kWrite:
      return "write";
    case CommenterRule::kAdmin:
      return "admin";
  }
  // Reached only for a value that is none of the enumerators.
  return "any";
}

// Compares with the texts of commenterRuleText(), so both directions share one spelling. The match
// is exact: "Any" is refused.
Result<CommenterRule> parseCommenterRule(std::string_view text) {
  for (CommenterRule rule : {CommenterRule::kAny, CommenterRule::kWrite, CommenterRule::kAdmin}) {
    if (text == commenterRuleText(rule)) return rule;
  }
  return Error(fmt::format("invalid --commenters {}: want any, write or admin", text::quote(text)));
}

std::string_view refusalReasonLabel(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kForeignRepository:
      return "foreign_repository";
    case RefusalReason::kCommenterNotPermitted:
      return "commenter_not_permitted";
    case RefusalReason::kPermissionUnknown:
      return "permission_unknown";
    case RefusalReason::kMissingToken:
      return "missing_token";
    case RefusalReason::kAddressNotAllowed:
      return "address_not_allowed";
    case RefusalReason::kInvalidUser:
      return "invalid_user";
    case RefusalReason::kUnconfirmed:
      return "unconfirmed";
    case RefusalReason::kForgejoUnavailable:
      return "forgejo_unavailable";
  }
  return "";
}

std::vector<std::string_view> refusalReasonLabels() {
  std::vector<std::string_view> labels;
  for (RefusalReason reason : kReasons) labels.push_back(refusalReasonLabel(reason));
  return labels;
}

// Recognises slot accounts by their pattern, whatever `slotNames` holds: "ostik-slot-3" and
// "ostik-slot-3-bot" both leave the number "3". Other names count only when listed.
bool isSlotAccount(std::string_view user, const std::vector<std::string>& slotNames) {
  constexpr std::string_view kPrefix = "ostik-slot-";
  if (user.size() > kPrefix.size() &&
      text::equalFoldAscii(user.substr(0, kPrefix.size()), kPrefix)) {
    std::string_view number = user.substr(kPrefix.size());
    // The bot account `forgejo provision` makes beside each slot's own.
    constexpr std::string_view kBot = "-bot";
    // The strict comparison keeps at least one character in `number`; an empty one would pass the
    // digit test below, and "ostik-slot--bot" would count as a slot.
    if (number.size() > kBot.size() &&
        text::equalFoldAscii(number.substr(number.size() - kBot.size()), kBot)) {
      number.remove_suffix(kBot.size());
    }
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return namedIn(user, slotNames);
}

namespace {

std::vector<std::string> withSlotAccounts(std::vector<std::string> names,
                                          const std::vector<std::string>& accounts) {
  names.insert(names.end(), accounts.begin(), accounts.end());
  return names;
}

// A pool passed in stays the caller's, and `own` is left untouched; otherwise `own` holds the new
// pool and must outlive the reference returned.
LookupPool& poolOf(LookupPool* given, std::unique_ptr<LookupPool>& own) {
  if (given != nullptr) return *given;
  own = std::make_unique<LookupPool>();
  return *own;
}

}  // namespace

// poolOf() fills ownPool_ while asking_ is being initialised, so ownPool_ has to be declared
// before asking_ in the class.
CommenterGate::CommenterGate(const AccessRules& rules, std::vector<std::string> slotNames,
                             LookupPool* pool)
    : rules_(rules),
      slotNames_(withSlotAccounts(std::move(slotNames), rules.slotAccounts)),
      asking_(poolOf(pool, ownPool_)) {}

// Settles what needs no question to Forgejo; nullopt means that it has to be asked. The order
// matters: a malformed login is refused under every rule, and a user in allowUsers passes before
// the slot account test, so listing a slot's account there lets it in.
std::optional<CommenterGate::Verdict> CommenterGate::withoutAsking(const std::string& user) const {
  // Whatever the rule: Forgejo never wrote such an author, so the event
  // did not come from it.
  if (!user.empty() && !forgejo::validLoginName(user)) {
    return Verdict{false, RefusalReason::kInvalidUser,
                   fmt::format("{} is not a Forgejo login", text::quoteCut(user))};
  }
  if (!user.empty() && namedIn(user, rules_.allowUsers)) return Verdict{};
  if (isSlotAccount(user, slotNames_)) {
    return Verdict{false, RefusalReason::kCommenterNotPermitted,
                   fmt::format("{} is a slot's own account", text::quoteCut(user))};
  }
  if (rules_.commenters == CommenterRule::kAny) return Verdict{};
  // Reached only under the write and admin rules; under "any" an empty author has already passed.
  if (user.empty()) {
    return Verdict{false, RefusalReason::kCommenterNotPermitted, "the comment names no author"};
  }
  return std::nullopt;
}

// Lower case lets "Org/App" and "org/app" share one answer. The line feed keeps the two parts
// apart: without it, "a/bc" with "d" and "a/b" with "cd" would give the same key.
std::string CommenterGate::keyOf(const std::string& repo, const std::string& user) {
  return text::toLowerAscii(repo) + "\n" + text::toLowerAscii(user);
}

// When the answer is already known, `done` runs on the calling thread before this returns. The
// verdict it gets there is a local one, so the pointer must not be kept after the call.
void CommenterGate::checkAsync(const std::string& repo, const std::string& user,
                               LookupClock::time_point deadline,
                               std::function<void(const Verdict*)> done) {
  if (std::optional<Verdict> known = withoutAsking(user)) return done(&*known);
  const std::string key = keyOf(repo, user);
  {
    std::unique_lock lock(mu_);
    auto it = cache_.find(key);
    // A pending entry holds no verdict yet. Unlike check(), this does not wait for it but goes on
    // to the pool.
    if (it != cache_.end() && !it->second.pending &&
        std::chrono::steady_clock::now() < it->second.expires) {
      const Verdict verdict = it->second.verdict;
      // `verdict` is a copy, so the lock can go before the callback runs; a callback that calls
      // the gate again would otherwise block on mu_.
      lock.unlock();
      return done(&verdict);
    }
  }
  asking_.get(
      key, /*joinStarted=*/true,
      [this, repo, user, key] {
        // Asked without the lock, which is taken only to store the answer.
        Verdict verdict = ask(repo, user);
        std::lock_guard lock(mu_);
        rememberLocked(key, verdict);
        return verdict;
      },
      deadline, std::move(done));
}

void CommenterGate::rememberLocked(const std::string& key, const Verdict& verdict) {
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    if (it->second.pending) return;  // check() is asking too, and keeps its answer
    // The old entry goes first, so that its bytes and its place are free when room is made for the
    // new one.
    forgetLocked(it);
  }
  const std::size_t bytes = key.size() + kEntryCost + verdict.why.size();
  // Without room the verdict is simply not remembered; the caller still gets it.
  if (!makeRoomLocked(bytes)) return;
  Entry& entry = cache_[key];
  entry.verdict = verdict;
  entry.expires = std::chrono::steady_clock::now() + ttlOf(verdict);
  entry.bytes = bytes;
  cacheBytes_ += bytes;
}

// Three lifetimes: one for grants, one for refusals Forgejo's answer supports, and one for
// verdicts reached because the access could not be learned.
std::chrono::milliseconds CommenterGate::ttlOf(const Verdict& verdict) const {
  return verdict.allowed                                       ? rules_.grantTtl
         : verdict.reason == RefusalReason::kPermissionUnknown ? rules_.failureTtl
                                                               : rules_.refusalTtl;
}

CommenterGate::Verdict CommenterGate::check(const std::string& repo, const std::string& user) {
  if (std::optional<Verdict> known = withoutAsking(user)) return *known;
  const std::string key = keyOf(repo, user);
  std::unique_lock lock(mu_);
  // The entry is looked up anew after each wait, since it may have been evicted or replaced while
  // the lock was released. A waiter that finds no entry, or an expired one, leaves the loop and
  // asks for itself.
  while (true) {
    auto it = cache_.find(key);
    if (it == cache_.end()) break;
    if (it->second.pending) {
      // Someone is asking Forgejo about this user right now: share the answer.
      answered_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < it->second.expires) return it->second.verdict;
    break;
  }
  if (auto stale = cache_.find(key); stale != cache_.end()) forgetLocked(stale);
  if (!makeRoomLocked(key.size() + kEntryCost)) {
    // Every remembered answer is still being asked for: this one is asked
    // for alone and not remembered.
    lock.unlock();
    return ask(repo, user);
  }
  // The placeholder goes in before the lock is released, so that later callers find it and wait.
  // `it` stays valid meanwhile: std::map iterators survive changes to other entries.
  auto it = cache_.try_emplace(key).first;
  it->second.pending = true;
  it->second.bytes = key.size() + kEntryCost;
  cacheBytes_ += it->second.bytes;
  lock.unlock();
  Verdict verdict = ask(repo, user);
  lock.lock();

  // Nobody else removes an entry that is being asked for.
  Entry& entry = it->second;
  entry.pending = false;
  entry.verdict = verdict;
  entry.expires = std::chrono::steady_clock::now() + ttlOf(verdict);
  cacheBytes_ += verdict.why.size();
  entry.bytes += verdict.why.size();
  // Room was made before the length of `why` was known, so the text can push the total over the
  // limit; then this entry goes. Its waiters wake, find nothing and ask again.
  if (cacheBytes_ > kCommenterCacheBytes) forgetLocked(it);
  answered_.notify_all();
  return verdict;
}

std::size_t CommenterGate::cachedBytes() const {
  std::lock_guard lock(mu_);
  return cacheBytes_;
}

void CommenterGate::forgetLocked(std::map<std::string, Entry>::iterator it) {
  cacheBytes_ -= it->second.bytes;
  cache_.erase(it);
}

// Returns false only when the entries left after both passes, all of them pending, still leave too
// little room. Fresh answers are dropped only when removing the stale ones was not enough.
bool CommenterGate::makeRoomLocked(std::size_t bytes) {
  auto fits = [&] {
    return cache_.size() < kCommenterCacheEntries && cacheBytes_ + bytes <= kCommenterCacheBytes;
  };
  if (fits()) return true;
  // The stale answers first, then every answer that is not being asked for.
  const auto now = std::chrono::steady_clock::now();
  for (bool staleOnly : {true, false}) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      const Entry& entry = it->second;
      if (!entry.pending && (!staleOnly || entry.expires <= now)) {
        // The iterator moves on before the erase, which invalidates the one passed.
        forgetLocked(it++);
      } else {
        ++it;
      }
    }
    if (fits()) return true;
  }
  return false;
}

// Whatever keeps the access from being learned ends in a refusal with kPermissionUnknown, never in
// a grant.
CommenterGate::Verdict CommenterGate::ask(const std::string& repo, const std::string& user) {
  using Kind = forgejo::PermissionAnswer::Kind;
  if (!rules_.permissions) {
    return {false, RefusalReason::kPermissionUnknown, "no way to ask Forgejo"};
  }
  Result<forgejo::PermissionAnswer> answer = rules_.permissions->permission(repo, user);
  if (!answer) {
    return {false, RefusalReason::kPermissionUnknown,
            fmt::format("Forgejo could not tell the access of {}: {}", text::quoteCut(user),
                        text::cut(answer.error().message()))};
  }
  switch (answer->kind) {
    case Kind::kNotPermitted: {
      // The flag is read and set in one locked step, so the hint is logged once for each gate,
      // even when several threads get this answer together. The logging itself happens after the
      // lock is released.
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = !warnedForbidden_;
        warnedForbidden_ = true;
      }
      if (first) {
        logf(
            "dispatcher: Forgejo does not let the dispatcher's account see other users' access "
            "on {}: give that account admin rights on the repository, or run with --commenters "
            "any",
            text::cut(repo));
      }
      return {false, RefusalReason::kPermissionUnknown,
              "Forgejo refused to tell the access (the dispatcher's account needs admin rights)"};
    }
    case Kind::kNotFound:
      return {false, RefusalReason::kCommenterNotPermitted,
              fmt::format("Forgejo knows no user {} on {}", text::quoteCut(user), text::cut(repo))};
    case Kind::kLevel:
      break;
  }
  // Under "any", withoutAsking() has already answered, so whatever is not kAdmin here is kWrite.
  const forgejo::AccessLevel needed = rules_.commenters == CommenterRule::kAdmin
                                          ? forgejo::AccessLevel::kAdmin
                                          : forgejo::AccessLevel::kWrite;
  // Relies on the enumerators of AccessLevel running from less access to more. A default Verdict
  // is a grant.
  if (answer->level >= needed) return {};
  return {false, RefusalReason::kCommenterNotPermitted,
          fmt::format("{} has {} access; {} is needed", text::quoteCut(user),
                      forgejo::accessLevelText(answer->level), forgejo::accessLevelText(needed))};
}

}  // namespace ostik::dispatcher
