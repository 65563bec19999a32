// Who may steer the dispatcher, beyond reaching its port:
// - the watched repository: events of other repositories are not acted on
//   (--accept-repo widens the set, "*" accepts any);
// - commenters: a /claude comment is obeyed only when its author has the
//   access --commenters asks for (write by default), as Forgejo tells it, or
//   is named by --allow-user; the slots' own accounts only when named;
// - confirmation (--confirm-events, dispatcher/confirmation.h): events are
//   acted on only when Forgejo shows what they say;
// - the API secret: the routes that change state answer 401 without it (a
//   slot's notices also take that slot's own token), and every call to a
//   slot's listener carries the slot's own token, once the listener proved
//   it holds it;
// - --relay-from: the addresses that may POST events to /wakeup.
// Every refusal is counted by one of a fixed set of reasons.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.h"
#include "core/error.h"
#include "dispatcher/lookups.h"
#include "forgejo/event_lookups.h"
#include "forgejo/permission.h"

namespace ostik::dispatcher {

enum class CommenterRule { kAny, kWrite, kAdmin };

// "any", "write", "admin".
std::string_view commenterRuleText(CommenterRule rule);
// The --commenters value, or "invalid --commenters %q: want any, write or admin".
Result<CommenterRule> parseCommenterRule(std::string_view text);

// Why a request was not acted on; each is a label of
// ostik_requests_refused_total.
enum class RefusalReason {
  kForeignRepository,      // an event of a repository we do not watch
  kCommenterNotPermitted,  // the author lacks the access, or is a slot's account
  kPermissionUnknown,      // Forgejo could not tell the author's access
  kMissingToken,           // a state-changing route without the API token
  kAddressNotAllowed,      // an event from outside --relay-from
  kInvalidUser,            // the comment's author is no Forgejo login: not asked about
  kUnconfirmed,            // Forgejo does not show what the event says
  kForgejoUnavailable,     // Forgejo could not confirm the event in time
};

// "foreign_repository", "commenter_not_permitted", "permission_unknown",
// "missing_token", "address_not_allowed", "invalid_user", "unconfirmed",
// "forgejo_unavailable".
std::string_view refusalReasonLabel(RefusalReason reason);
// Every label refusalReasonLabel gives.
std::vector<std::string_view> refusalReasonLabels();

struct AccessRules {
  // Events of repositories other than the watched one (and acceptRepos) are
  // not acted on. Off only for a dispatcher that is not told its repository.
  bool watchedOnly = false;
  std::vector<std::string> acceptRepos;  // owner/name, or "*" for any
  CommenterRule commenters = CommenterRule::kAny;
  std::vector<std::string> allowUsers;  // obeyed whatever their access
  std::string apiToken;                 // empty: the routes are open
  AddressRanges relayFrom;              // empty: anyone may POST events
  // Asked for commenters' access; required unless commenters is kAny.
  std::shared_ptr<forgejo::PermissionSource> permissions;
  // Act on /claude comments and closed pull requests only when Forgejo
  // shows them, and on Matrix requests only from --relay-from; `lookups`
  // is then required.
  bool confirmEvents = false;
  std::shared_ptr<forgejo::EventLookups> lookups;
  // The logins the slots' Forgejo tokens belong to, as Forgejo told them at
  // start: never obeyed unless named in allowUsers.
  std::vector<std::string> slotAccounts;
  // How long Forgejo's answers are believed.
  std::chrono::milliseconds grantTtl{std::chrono::minutes(5)};
  std::chrono::milliseconds refusalTtl{std::chrono::seconds(30)};
  std::chrono::milliseconds failureTtl{std::chrono::seconds(5)};
};

// Whether `user` names one of the slots' own accounts: "ostik-slot-" and a
// number, with or without "-bot" after it, or one of `slotNames`.
bool isSlotAccount(std::string_view user, const std::vector<std::string>& slotNames);

// What the gate's remembered answers may hold together: their keys and
// reasons, and a fixed cost per answer for the bookkeeping.
inline constexpr std::size_t kCommenterCacheBytes = 1 << 20;
inline constexpr std::size_t kCommenterCacheEntries = 4096;

// Decides whether a commenter may steer the agents, asking Forgejo at most
// once per user and repository while an answer is fresh; concurrent
// questions about the same user share one call. An author that is no
// Forgejo login is refused without asking. The remembered answers stay
// within kCommenterCacheEntries and kCommenterCacheBytes. Safe from any
// thread; takes no lock while Forgejo is asked.
class CommenterGate {
 public:
  // Look-ups of checkAsync run on `pool`; without one, on a pool of the
  // gate's own.
  CommenterGate(const AccessRules& rules, std::vector<std::string> slotNames,
                LookupPool* pool = nullptr);

  struct Verdict {
    bool allowed = true;
    RefusalReason reason = RefusalReason::kCommenterNotPermitted;
    std::string why;  // for the log and the status page
  };
  Verdict check(const std::string& repo, const std::string& user);
  // The same without waiting: `done` is called once, at once when the
  // answer is known, else on a look-up thread, with null when Forgejo did
  // not answer by `deadline`. Questions about one user share one call.
  void checkAsync(const std::string& repo, const std::string& user,
                  LookupClock::time_point deadline, std::function<void(const Verdict*)> done);

  // What the remembered answers hold now, counted as for kCommenterCacheBytes.
  std::size_t cachedBytes() const;

 private:
  // The verdicts that need no question to Forgejo.
  std::optional<Verdict> withoutAsking(const std::string& user) const;
  static std::string keyOf(const std::string& repo, const std::string& user);
  // Keeps Forgejo's answer for as long as it is believed, room permitting.
  // Callers hold mu_.
  void rememberLocked(const std::string& key, const Verdict& verdict);
  std::chrono::milliseconds ttlOf(const Verdict& verdict) const;

  struct Entry {
    bool pending = false;  // a call for it is under way
    std::chrono::steady_clock::time_point expires;
    Verdict verdict;
    std::size_t bytes = 0;  // what it counts against kCommenterCacheBytes
  };
  Verdict ask(const std::string& repo, const std::string& user);
  // Drops answers until one of `bytes` more fits; false when only answers
  // still being asked for are left and it does not. Callers hold `mu_`.
  bool makeRoomLocked(std::size_t bytes);
  void forgetLocked(std::map<std::string, Entry>::iterator it);

  const AccessRules& rules_;
  const std::vector<std::string> slotNames_;
  std::unique_ptr<LookupPool> ownPool_;
  SharedLookups<Verdict> asking_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Entry> cache_;  // by repo and user; guarded by mu_
  std::size_t cacheBytes_ = 0;          // guarded by mu_
  bool warnedForbidden_ = false;        // guarded by mu_
};

}  // namespace ostik::dispatcher
