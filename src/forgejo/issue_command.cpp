/*
 * Implements the command that prints an issue, and on request its comments, as Markdown text.
 * registerIssueCommands ties runView to the command line; runView settles the target, then the
 * token, then fetches and prints. Dates pass through wallClock, which does the calendar arithmetic
 * itself.
 */
#include "forgejo/issue_command.h"

#include <ostream>

#include <fmt/format.h>

#include "forgejo/credentials.h"
#include "forgejo/issue_args.h"
#include "forgejo/issue_client.h"

namespace ostik::forgejo {
namespace {

constexpr const char* kViewLongHelp =
    "Fetch and display a Forgejo issue including its body text.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "\n"
    "Examples:\n"
    "  ostik issue view 112\n"
    "  ostik issue view quillfen/ostik 112\n"
    "  ostik issue view 112 --comments";

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute;
};

// The wall-clock reading of `t` in the offset it was written with: an agent
// reading the issue sees the same date as the web page's author did.
CivilTime wallClock(const Timestamp& t) {
  int64_t local = t.unixSeconds() + t.offsetSeconds();
  // Rounds down for times before 1970 too: local = -1 gives day -1 and, below, second 86399 of
  // that day.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secondOfDay = local - days * 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  int64_t z = days + 719468;
  // Works in 400-year cycles of 146097 days with years that start in March, so a leap day falls at
  // the year's end. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and doy 306.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March, so mp = 10 is January, which belongs to the next calendar year: 369 + 1600 +
  // 1 = 1970 for day 0.
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<unsigned>(secondOfDay / 3600),
          static_cast<unsigned>(secondOfDay % 3600 / 60)};
}

std::string dateText(const Timestamp& t) {
  CivilTime c = wallClock(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string dateTimeText(const Timestamp& t) {
  CivilTime c = wallClock(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

Status runView(cli::Context& ctx) {
  auto target = issueTargetFromArgs(ctx.args(), ctx.str("repo"));
  if (!target) return std::move(target).error();

  const std::string& host = ctx.str("host");
  auto token = resolveToken(host);
  if (!token) return std::move(token).error();

  // Nothing is printed before the issue has arrived, so a failure up to here leaves the output
  // empty.
  auto issue = getIssue(host, target->repo, target->number, *token);
  if (!issue) return std::move(issue).error();

  std::ostream& out = ctx.out();
  out << fmt::format("# #{} {} ({})\n\n", issue->number, issue->title, issue->state);
  out << fmt::format("@{} \u00b7 {} \u00b7 {}\n\n", issue->user.login, dateText(issue->createdAt),
                     issue->htmlUrl);
  out << (issue->body.empty() ? std::string("_(no body)_") : issue->body) << "\n";

  if (!ctx.boolean("comments")) return {};
  // Fetched after the issue is printed: if this fails, the issue stays in the output and the
  // command still returns an error.
  auto comments = getIssueComments(host, target->repo, target->number, *token);
  if (!comments) return Error::wrap("fetching comments", std::move(comments).error());
  for (const IssueComment& comment : *comments) {
    out << fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", comment.user.login,
                       dateTimeText(comment.createdAt), comment.body);
  }
  return {};
}

}  // namespace

// The limit of one or two arguments matches issueTargetFromArgs, which treats exactly two as
// repository and issue.
void registerIssueCommands(cli::Command& root) {
  auto& issue = root.group("issue", "Manage Forgejo issues");
  auto& view = issue.command("view [repo] <issue>", "View a Forgejo issue with its full body")
                   .longHelp(kViewLongHelp)
                   .args(cli::Args::between(1, 2));
  addHostFlag(view);
  addInferredRepoFlag(view);
  view.flagBool("comments", false, "also print comments").action(runView);
}

}  // namespace ostik::forgejo
