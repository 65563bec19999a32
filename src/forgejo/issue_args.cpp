/*
 * Turns command-line words into a repository and an issue number. issueTargetFromArgs settles the
 * repository from the first of two arguments, the flag or the git remote, in that order, and then
 * has parseDecimal check the number.
 */
#include "forgejo/issue_args.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {

// Parses the digits as unsigned after taking off one sign, so "--5" fails and
// "-9223372036854775808", whose magnitude is one above INT64_MAX, still fits. `out` is left
// untouched on failure.
bool parseDecimal(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

Result<IssueTarget> issueTargetFromArgs(const std::vector<std::string>& args,
                                        const std::string& repoFlag) {
  IssueTarget target;
  target.repo = repoFlag;
  // The issue is the last argument in both forms; without arguments the empty text is refused by
  // parseDecimal below.
  std::string issueArg = args.empty() ? "" : args.back();
  if (args.size() == 2) target.repo = args[0];

  if (target.repo.empty()) {
    auto inferred = repoFromGitRemote();
    if (!inferred) {
      return Error::wrap("--repo not set and could not infer from git remote",
                         std::move(inferred).error());
    }
    target.repo = std::move(*inferred);
  }

  if (!parseDecimal(issueArg, target.number) || target.number <= 0) {
    return Error(fmt::format("issue must be a positive integer, got {}", text::quote(issueArg)));
  }
  return target;
}

}  // namespace ostik::forgejo
