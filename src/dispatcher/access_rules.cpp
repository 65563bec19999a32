#include "dispatcher/access_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace ostik::dispatcher {

namespace {

constexpr RefusalReason kReasons[] = {
    RefusalReason::kForeignRepository, RefusalReason::kCommenterNotPermitted,
    RefusalReason::kPermissionUnknown, RefusalReason::kMissingToken,
    RefusalReason::kAddressNotAllowed};

// Answers kept at most; past it the stale ones are dropped first, then all.
constexpr std::size_t kCacheLimit = 4096;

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
  return "any";
}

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
  }
  return "";
}

std::vector<std::string_view> refusalReasonLabels() {
  std::vector<std::string_view> labels;
  for (RefusalReason reason : kReasons) labels.push_back(refusalReasonLabel(reason));
  return labels;
}

bool isSlotAccount(std::string_view user, const std::vector<std::string>& slotNames) {
  constexpr std::string_view kPrefix = "ostik-slot-";
  if (user.size() > kPrefix.size() &&
      text::equalFoldAscii(user.substr(0, kPrefix.size()), kPrefix)) {
    const std::string_view number = user.substr(kPrefix.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return namedIn(user, slotNames);
}

CommenterGate::CommenterGate(const AccessRules& rules, std::vector<std::string> slotNames)
    : rules_(rules), slotNames_(std::move(slotNames)) {}

CommenterGate::Verdict CommenterGate::check(const std::string& repo, const std::string& user) {
  if (!user.empty() && namedIn(user, rules_.allowUsers)) return {};
  if (isSlotAccount(user, slotNames_)) {
    return {false, RefusalReason::kCommenterNotPermitted,
            fmt::format("{} is a slot's own account", text::quote(user))};
  }
  if (rules_.commenters == CommenterRule::kAny) return {};
  if (user.empty()) {
    return {false, RefusalReason::kCommenterNotPermitted, "the comment names no author"};
  }

  const std::string key = text::toLowerAscii(repo) + "\n" + text::toLowerAscii(user);
  std::unique_lock lock(mu_);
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
  if (cache_.size() >= kCacheLimit) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(cache_,
                  [&](const auto& kv) { return !kv.second.pending && kv.second.expires <= now; });
    if (cache_.size() >= kCacheLimit) {
      std::erase_if(cache_, [](const auto& kv) { return !kv.second.pending; });
    }
  }
  cache_[key].pending = true;
  lock.unlock();
  Verdict verdict = ask(repo, user);
  lock.lock();

  Entry& entry = cache_[key];
  entry.pending = false;
  entry.verdict = verdict;
  const auto ttl = verdict.allowed                                       ? rules_.grantTtl
                   : verdict.reason == RefusalReason::kPermissionUnknown ? rules_.failureTtl
                                                                         : rules_.refusalTtl;
  entry.expires = std::chrono::steady_clock::now() + ttl;
  answered_.notify_all();
  return verdict;
}

CommenterGate::Verdict CommenterGate::ask(const std::string& repo, const std::string& user) {
  using Kind = forgejo::PermissionAnswer::Kind;
  if (!rules_.permissions) {
    return {false, RefusalReason::kPermissionUnknown, "no way to ask Forgejo"};
  }
  Result<forgejo::PermissionAnswer> answer = rules_.permissions->permission(repo, user);
  if (!answer) {
    return {false, RefusalReason::kPermissionUnknown,
            fmt::format("Forgejo could not tell the access of {}: {}", text::quote(user),
                        answer.error().message())};
  }
  switch (answer->kind) {
    case Kind::kNotPermitted: {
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
            repo);
      }
      return {false, RefusalReason::kPermissionUnknown,
              "Forgejo refused to tell the access (the dispatcher's account needs admin rights)"};
    }
    case Kind::kNotFound:
      return {false, RefusalReason::kCommenterNotPermitted,
              fmt::format("Forgejo knows no user {} on {}", text::quote(user), repo)};
    case Kind::kLevel:
      break;
  }
  const forgejo::AccessLevel needed = rules_.commenters == CommenterRule::kAdmin
                                          ? forgejo::AccessLevel::kAdmin
                                          : forgejo::AccessLevel::kWrite;
  if (answer->level >= needed) return {};
  return {false, RefusalReason::kCommenterNotPermitted,
          fmt::format("{} has {} access; {} is needed", text::quote(user),
                      forgejo::accessLevelText(answer->level), forgejo::accessLevelText(needed))};
}

}  // namespace ostik::dispatcher
