// The status page an operator opens at the dispatcher's root: the slots,
// the queue and the recent decisions as one HTML document, made on the
// server, readable without JavaScript, refreshing itself unless told not
// to. Everything that came from events is escaped; the page loads nothing
// from elsewhere and carries no token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/decision_log.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// How often the page reloads itself while refreshing is on.
inline constexpr int kStatusRefreshSeconds = 5;
// The page stays small whatever the state: at most this many queue entries
// and decisions (the rest are counted, the queue linked to /queue), and
// intents and details cut to this many code points.
inline constexpr std::size_t kStatusPageRows = 50;
inline constexpr std::size_t kStatusPageTextLimit = 300;

struct StatusPageOptions {
  std::string forgejoUrl;  // base of the issue and pull request links; none when empty
  std::string repo;        // the watched repository: where the slots' pull requests live
  bool refresh = true;     // reload every kStatusRefreshSeconds
  // Which protections are on and what they refused, as (setting, state)
  // rows; no section when empty.
  std::vector<std::pair<std::string, std::string>> protections;
  // The state file is behind: a banner says so.
  bool saveFailing = false;
  // What ages are counted up to; snapshot.takenAt when zero.
  Timestamp asOf;
  // A slot busy for longer is shown with a warning.
  std::chrono::milliseconds busyWarnAfter{std::chrono::hours(8)};
};

// The whole page; ages are counted up to `options.asOf`, or to
// `snapshot.takenAt` when that is zero.
std::string renderStatusPage(const DispatcherSnapshot& snapshot,
                             const std::vector<Decision>& decisions,
                             const StatusPageOptions& options);

// The Forgejo page of an issue ("issues") or pull request ("pulls"), or ""
// when no safe link can be made: no http(s) base, a number of 0 or less, or
// a repository that is not "owner/name". Owner and name are
// percent-encoded, so neither can leave its path segment.
std::string forgejoLink(std::string_view forgejoUrl, std::string_view repo, std::string_view kind,
                        int64_t number);

// Whether the request's query turns refreshing off ("refresh=0").
bool refreshWanted(std::string_view target);

}  // namespace ostik::dispatcher
