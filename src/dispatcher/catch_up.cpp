/*
 * Periodically reads the watched repositories' comments from Forgejo and acts on the commands in
 * them that the dispatcher has no record of handling. Each pass starts from the time recorded for
 * the repository, takes the comments oldest first, and hands them to the dispatcher to act on or
 * to expire. The dispatcher's record of handled keys stops a comment that is read twice from being
 * acted on twice. The new time is recorded only at the end of a pass, so a pass cut short is
 * repeated from the same place.
 */
#include "dispatcher/catch_up.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/invisible_text.h"
#include "core/log.h"
#include "core/text.h"
#include "forgejo/repo_comments.h"

namespace ostik::dispatcher {

namespace {

Timestamp secondsBefore(const Timestamp& t, std::chrono::seconds span) {
  return Timestamp(t.unixSeconds() - span.count(), t.nanos(), t.offsetSeconds());
}

// Compares instants only: the offset takes no part, and nanoseconds decide within one second.
bool earlier(const Timestamp& a, const Timestamp& b) {
  return a.unixSeconds() < b.unixSeconds() ||
         (a.unixSeconds() == b.unixSeconds() && a.nanos() < b.nanos());
}

}  // namespace

// Adds up number and unit pairs: "1h30m" gives 3600 + 1800 = 5400 seconds. A number without a
// unit, such as "90", is refused; a bare "0" is the one exception.
Result<std::chrono::seconds> parseSpan(std::string_view flag, std::string_view text) {
  auto invalid = [&] {
    return Error(
        fmt::format("invalid --{} {}: want a span such as 24h, 90m or 0", flag, text::quote(text)));
  };
  if (text == "0") return std::chrono::seconds(0);
  std::string_view rest = text;
  int64_t total = 0;
  if (rest.empty()) return invalid();
  while (!rest.empty()) {
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || n < 0) return invalid();
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    int64_t unit = 0;
    // Tested before the single letters: otherwise "5min" would be taken as "5m" and fail on the
    // "in" left over.
    if (rest.starts_with("min")) {
      unit = 60;
      rest.remove_prefix(3);
    } else if (!rest.empty() && std::string_view("smhd").find(rest[0]) != std::string_view::npos) {
      unit = rest[0] == 's' ? 1 : rest[0] == 'm' ? 60 : rest[0] == 'h' ? 3600 : 86400;
      rest.remove_prefix(1);
    } else {
      return invalid();
    }
    // Dividing the limit rather than multiplying n keeps the product from overflowing: for days, n
    // may be at most 12725829.
    if (n > (int64_t{1} << 40) / unit) return invalid();
    total += n * unit;
  }
  return std::chrono::seconds(total);
}

std::string expiredComment(std::chrono::seconds span) {
  return fmt::format(
      "This request was made while the dispatcher was down and is older than {}; comment again "
      "to retry.",
      durationInWords(span));
}

CatchUp::CatchUp(Dispatcher& dispatcher, CatchUpOptions options)
    : d_(dispatcher), options_(std::move(options)) {}

CatchUp::~CatchUp() { stop(); }

void CatchUp::start() {
  if (options_.lookBack.count() == 0 || options_.repos.empty()) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Released during the pass, so that stop() can set the flag meanwhile; the wait's predicate
      // then sees it without needing the notification.
      lock.unlock();
      runPass();
      lock.lock();
      wake_.wait_for(lock, options_.every, [this] { return stop_; });
    }
  });
}

void CatchUp::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a pass in progress to return. A second call, as from the destructor, finds nothing
  // to join.
  if (thread_.joinable()) thread_.join();
}

void CatchUp::runPass() {
  if (options_.lookBack.count() == 0) return;
  // A shutdown gives the pass the grace of the other work in progress.
  const std::shared_ptr<void> counted = d_.backgroundWork();
  for (const std::string& repo : options_.repos) {
    if (d_.stopping()) return;
    passOver(repo);
  }
}

void CatchUp::passOver(const std::string& repo) {
  const Timestamp now = Timestamp::now();
  const Timestamp lookBackStart = secondsBefore(now, options_.lookBack);
  std::optional<Timestamp> mark = d_.published()->handled->caughtUpTo(repo);
  Timestamp since = mark ? *mark : options_.firstSince.value_or(lookBackStart);
  // What is older than the ids are kept could not be told from new.
  const Timestamp oldest = secondsBefore(now, kHandledAge);
  if (earlier(since, oldest)) since = oldest;

  Result<std::vector<forgejo::RepoComment>> listed = forgejo::listRepoComments(
      *options_.client, options_.forgejoUrl, options_.token, repo, since, kCatchUpMaxPages);
  if (!listed) {
    if (!d_.stopping()) {
      logf("dispatcher: catch-up: reading the comments of {} failed: {}", repo,
           listed.error().message());
    }
    // The mark is not moved, so the next pass asks for the same stretch again.
    return;
  }
  std::vector<forgejo::RepoComment>& comments = *listed;
  std::stable_sort(comments.begin(), comments.end(),
                   [](const forgejo::RepoComment& a, const forgejo::RepoComment& b) {
                     if (!a.createdAt.sameInstant(b.createdAt)) {
                       return earlier(a.createdAt, b.createdAt);
                     }
                     return a.id < b.id;
                   });

  Timestamp readTo = since;
  std::optional<Timestamp> retryFrom;  // the first comment to look at again next time
  int acted = 0;
  for (const forgejo::RepoComment& c : comments) {
    if (d_.stopping()) return;  // the mark stays where it was
    // The list is sorted by creation, so the latest update can be anywhere in it.
    if (earlier(readTo, c.updatedAt)) readTo = c.updatedAt;
    // As on arrival from the relay: what readers of the issue cannot see is
    // no part of the request.
    const text::StrippedText shown = text::stripInvisible(c.body);
    const ClaudeCommand command = parseClaudeCommand(shown.text);
    const int64_t issue = c.issue();
    if (!command.found || issue == 0) continue;
    const RequestKey key = RequestKey::of(c.id, repo, issue, c.user.login, shown.text);
    if (d_.published()->handled->contains(key, Timestamp::now())) continue;

    WakeupEvent evt;
    evt.event = std::string(kEventIssueComment);
    evt.repo = repo;
    evt.issue = issue;
    evt.user = c.user.login;
    evt.comment = shown.text;
    // Age counts from creation, not from the last edit: with a look-back of 24h, a comment written
    // 30 hours ago and edited just now is expired.
    if (earlier(c.createdAt, lookBackStart)) {
      d_.expireRequest(key, evt, expiredComment(options_.lookBack));
      continue;
    }
    Result<std::string> title =
        forgejo::issueTitle(*options_.client, options_.forgejoUrl, options_.token, repo, issue);
    // A failed title look-up does not hold the request back: it goes on with the title unset.
    if (title) evt.title = text::stripInvisible(*title).text;
    const std::string removed =
        shown.removed.none() ? std::string() : "removed " + shown.removed.describe();
    logf("dispatcher: catch-up: comment {} on {}#{} by {} was not handled yet", c.id, repo, issue,
         text::quoteCut(c.user.login));
    bool abandoned = false;
    d_.actOnComment(evt, command, key, removed, abandoned);
    ++acted;
    if (abandoned && d_.stopping()) return;
    if (!d_.published()->handled->contains(key, Timestamp::now()) && !retryFrom) {
      retryFrom = c.updatedAt;
    }
  }
  // If, of comments updated at 10:00, 10:05 and 10:10, only the second stays unhandled, the mark
  // becomes 10:05. The third is then skipped by its key when read again.
  const Timestamp to = retryFrom ? *retryFrom : readTo;
  if (!mark || !mark->sameInstant(to)) d_.recordCaughtUp(repo, to);
  if (acted > 0) logf("dispatcher: catch-up: {} comment(s) of {} handled", acted, repo);
}

}  // namespace ostik::dispatcher
