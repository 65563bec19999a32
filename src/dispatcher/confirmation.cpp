/*
 * Decides whether Forgejo's own data bears out an event, and reports the answer through a
 * callback. EventConfirmer builds a key for each question and hands it to a shared look-up; when
 * the answer or the deadline comes, the callback passes the result to matchComment or judgeClose,
 * which do no network work themselves. A failed or late look-up becomes "unavailable", which stays
 * distinct from "unconfirmed", where Forgejo did answer.
 */
#include "dispatcher/confirmation.h"

#include <fmt/format.h>

#include "core/invisible_text.h"
#include "core/text.h"

namespace ostik::dispatcher {
namespace {

// confirmOutcomeLabels walks this array, so a new outcome has to be added here as well as to the
// switch below, or its label is missing from the list.
constexpr ConfirmOutcome kOutcomes[] = {ConfirmOutcome::kConfirmed, ConfirmOutcome::kUnconfirmed,
                                        ConfirmOutcome::kUnavailable};

Confirmation unavailable(std::string why) {
  return {ConfirmOutcome::kUnavailable, {}, std::move(why)};
}

const char* kNotInTime = "Forgejo did not answer in time";

}  // namespace

std::string_view confirmOutcomeLabel(ConfirmOutcome outcome) {
  switch (outcome) {
    case ConfirmOutcome::kConfirmed:
      return "confirmed";
    case ConfirmOutcome::kUnconfirmed:
      return "unconfirmed";
    case ConfirmOutcome::kUnavailable:
      return "unavailable";
  }
  return "";
}

std::vector<std::string_view> confirmOutcomeLabels() {
  std::vector<std::string_view> labels;
  for (ConfirmOutcome outcome : kOutcomes) labels.push_back(confirmOutcomeLabel(outcome));
  return labels;
}

Confirmation matchComment(const std::vector<forgejo::ListedComment>& comments,
                          std::string_view user, const ClaudeCommand& command,
                          const Timestamp& since) {
  const forgejo::ListedComment* found = nullptr;
  for (const forgejo::ListedComment& comment : comments) {
    if (!text::equalFoldAscii(comment.author, user)) continue;
    // Forgejo filters on `since` already; a server that did not must not
    // make an old comment count again.
    if (comment.updated.unixSeconds() < since.unixSeconds()) continue;
    // Read as the event's comment was: without what its readers cannot see.
    const ClaudeCommand shown = parseClaudeCommand(text::stripInvisible(comment.body).text);
    // Both parts must agree: a stop does not confirm a request, and a request with an edited
    // intent no longer confirms the event that carried the old one.
    if (!shown.found || shown.stop != command.stop || shown.intent != command.intent) continue;
    found = &comment;  // the list is oldest first: the last one is the newest
  }
  if (found == nullptr) {
    return {ConfirmOutcome::kUnconfirmed,
            {},
            fmt::format("Forgejo shows no such /claude comment by {} since {}",
                        text::quoteCut(user), since.format())};
  }
  return {ConfirmOutcome::kConfirmed, {found->id, found->author}, ""};
}

// The argument has three layers: an error means Forgejo gave no answer, an empty optional means it
// knows no such pull request, and a value carries the state. They are tested in that order because
// each test makes the next dereference valid.
Confirmation judgeClose(const Result<std::optional<forgejo::PullState>>& state) {
  if (!state) {
    return unavailable("Forgejo could not tell the pull request's state: " +
                       state.error().message());
  }
  if (!state->has_value()) {
    return {ConfirmOutcome::kUnconfirmed, {}, "Forgejo holds no such pull request"};
  }
  if (!(*state)->closed) {
    return {ConfirmOutcome::kUnconfirmed, {}, "Forgejo shows the pull request open"};
  }
  return {ConfirmOutcome::kConfirmed, {}, ""};
}

Timestamp confirmSince(const Timestamp& arrival) {
  const int64_t seconds = arrival.unixSeconds() -
                          std::chrono::duration_cast<std::chrono::seconds>(kConfirmWindow).count();
  // With the 30-minute window an arrival at second 10000 gives 8200, and 8200 % 60 = 40 is taken
  // off to give 8160, a whole minute. Rounding down only ever widens the window.
  return Timestamp(seconds - seconds % 60, 0, 0);
}

EventConfirmer::EventConfirmer(std::shared_ptr<forgejo::EventLookups> lookups, LookupPool& pool)
    : lookups_(std::move(lookups)), comments_(pool), pulls_(pool) {}

void EventConfirmer::confirmComment(const WakeupEvent& evt, const ClaudeCommand& command,
                                    const Timestamp& arrival, LookupClock::time_point deadline,
                                    Done done) {
  const Timestamp since = confirmSince(arrival);
  // The key holds everything the list depends on: repository, issue and start time, as in
  // "acme/app#7@8160". Lower case lets "Acme/App" and "acme/app" share one call. User and command
  // stay out, since each waiter matches the shared list for itself.
  const std::string key =
      fmt::format("{}#{}@{}", text::toLowerAscii(evt.repo), evt.issue, since.unixSeconds());
  // The look-up captures its own shared pointer, so it does not depend on this object's member
  // while it runs.
  auto lookups = lookups_;
  comments_.get(
      key, /*joinStarted=*/false,
      [lookups, repo = evt.repo, issue = evt.issue, since] {
        return lookups->recentComments(repo, issue, since);
      },
      deadline,
      [done = std::move(done), user = evt.user, command, since](const CommentList* listed) {
        if (listed == nullptr) return done(unavailable(kNotInTime));
        if (!*listed) {
          return done(
              unavailable("Forgejo could not list the comments: " + listed->error().message()));
        }
        done(matchComment(**listed, user, command, since));
      });
}

void EventConfirmer::confirmClose(const WakeupEvent& evt, LookupClock::time_point deadline,
                                  Done done) {
  // No time in this key: a pull request's state does not depend on when the event arrived.
  const std::string key = fmt::format("{}#{}", text::toLowerAscii(evt.repo), evt.issue);
  auto lookups = lookups_;
  pulls_.get(
      key, /*joinStarted=*/false,
      [lookups, repo = evt.repo, issue = evt.issue] { return lookups->pullState(repo, issue); },
      deadline,
      [done = std::move(done)](const PullAnswer* state) {
        if (state == nullptr) return done(unavailable(kNotInTime));
        done(judgeClose(*state));
      });
}

}  // namespace ostik::dispatcher
