// Confirmation: an event from the network is a hint; the dispatcher acts on
// what Forgejo shows.
// - A /claude comment event is acted on only when the comments,
//   listed from kConfirmWindow before the event arrived, hold one by the
//   event's user (ASCII letter case ignored) whose /claude command is the
//   event's (a stop for a stop, the same intent for a request). The request
//   is then that comment's: its author, as Forgejo spells the login, and
//   its id, the request's identity from here on.
// - A pull_request_closed event stops a slot only when Forgejo says the pull
//   request is closed.
// - When Forgejo cannot answer (an error, or not within the event's wait),
//   nothing is acted on either: the event may be delivered again.
// Events of one issue that arrive while its list has not been asked for yet
// share one call (EventConfirmer); a call already under way may predate the
// comment and is never joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "dispatcher/event.h"
#include "dispatcher/lookups.h"
#include "forgejo/event_lookups.h"

namespace ostik::dispatcher {

// How far back from an event's arrival its comment is looked for: a late
// delivery is still found.
inline constexpr std::chrono::minutes kConfirmWindow{30};
// How long an event may wait for its look-ups (confirmation, permission)
// before it is answered 503.
inline constexpr std::chrono::seconds kLookupWait{10};

// The comment a request was confirmed by.
struct ConfirmedComment {
  int64_t id = 0;      // 0: not confirmed with Forgejo (confirmation off)
  std::string author;  // as Forgejo spells the login; the event's user when not confirmed
};

enum class ConfirmOutcome {
  kConfirmed,    // Forgejo shows it
  kUnconfirmed,  // Forgejo answered, and does not show it
  kUnavailable,  // Forgejo could not answer
};

// "confirmed", "unconfirmed", "unavailable": the labels the outcomes are
// counted under.
std::string_view confirmOutcomeLabel(ConfirmOutcome outcome);
std::vector<std::string_view> confirmOutcomeLabels();

struct Confirmation {
  ConfirmOutcome outcome = ConfirmOutcome::kUnavailable;
  ConfirmedComment comment;  // when confirmed
  std::string why;           // for the log and the decisions, when not
};

// The newest comment of `comments` that confirms a /claude `command` of
// `user`: written by `user` (ASCII case ignored), updated at or after
// `since`, and holding the same command. Unconfirmed when none does.
Confirmation matchComment(const std::vector<forgejo::ListedComment>& comments,
                          std::string_view user, const ClaudeCommand& command,
                          const Timestamp& since);

// What a pull request's state says of a close event.
Confirmation judgeClose(const Result<std::optional<forgejo::PullState>>& state);

// The RFC 3339 time from which an event that arrived at `arrival` looks for
// its comment: kConfirmWindow earlier, cut to the whole minute (so events of
// one minute share their list), in UTC.
Timestamp confirmSince(const Timestamp& arrival);

class EventConfirmer {
 public:
  using Done = std::function<void(const Confirmation&)>;

  EventConfirmer(std::shared_ptr<forgejo::EventLookups> lookups, LookupPool& pool);

  // Calls `done` once, on a look-up thread (or at once): confirmed,
  // unconfirmed, or unavailable when Forgejo failed or `deadline` passed.
  void confirmComment(const WakeupEvent& evt, const ClaudeCommand& command,
                      const Timestamp& arrival, LookupClock::time_point deadline, Done done);
  void confirmClose(const WakeupEvent& evt, LookupClock::time_point deadline, Done done);

 private:
  using CommentList = Result<std::vector<forgejo::ListedComment>>;
  using PullAnswer = Result<std::optional<forgejo::PullState>>;

  std::shared_ptr<forgejo::EventLookups> lookups_;
  SharedLookups<CommentList> comments_;
  SharedLookups<PullAnswer> pulls_;
};

}  // namespace ostik::dispatcher
