/*
 * Builds the dispatcher's status page as one HTML string from a snapshot, a list of decisions and
 * display options, without reading a clock or changing any state. renderStatusPage writes the head
 * and the header, then lets one function per section append to the same string, in page order. It
 * passes the slot, queue and decision sections the same `now`, so their ages agree with each
 * other. Free text is escaped at the point where it is inserted; issueCell returns finished
 * markup, which must not be escaped again.
 */
#include "dispatcher/status_page.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"

namespace ostik::dispatcher {
namespace {

using text::htmlEscape;

// System fonts only, colours from custom properties so that the dark
// scheme swaps the palette and nothing else.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--bg:#f4f5f8;--card:#fff;--text:#1c2230;--muted:#5f687a;
--line:#e2e5eb;--head:#f8f9fb;--link:#1d5fc4;--free-bg:#dcf3e4;--free:#146236;--busy-bg:#ffefcc;
--busy:#7f4c00;--bad-bg:#fde1e1;--bad:#a11d1d;--info-bg:#e1eafc;--info:#234b99;--quiet-bg:#eceef2;
--quiet:#4b5365}
@media (prefers-color-scheme:dark){:root{--bg:#121519;--card:#1b1f26;--text:#e4e8ef;
--muted:#9aa3b3;--line:#2b313b;--head:#20252d;--link:#86b4ff;--free-bg:#143522;--free:#86e3a6;
--busy-bg:#3d2d0c;--busy:#ffca6b;--bad-bg:#451b1b;--bad:#ffa3a3;--info-bg:#1b2a47;
--info:#afc8ff;--quiet-bg:#2a2f38;--quiet:#c0c7d3}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);
font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Liberation Sans",
"DejaVu Sans",sans-serif}
main{max-width:1200px;margin:0 auto;padding:22px 20px 36px}
header{display:flex;flex-wrap:wrap;align-items:baseline;justify-content:space-between;
gap:6px 24px;margin-bottom:16px}
h1{font-size:21px;font-weight:650;margin:0}
h1 span{color:var(--muted);font-weight:500}
h2{font-size:15px;font-weight:650;margin:0 0 8px;display:flex;gap:8px;align-items:baseline}
h2 small{color:var(--muted);font-weight:500;font-size:13px}
.meta{color:var(--muted);font-size:13.5px}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;
padding:14px 16px 8px;margin-bottom:16px}
table{width:100%;border-collapse:collapse;font-size:14px}
th{text-align:left;font-weight:600;color:var(--muted);font-size:11.5px;text-transform:uppercase;
letter-spacing:.05em;padding:7px 10px;background:var(--head);border-bottom:1px solid var(--line)}
td{padding:8px 10px;border-bottom:1px solid var(--line);vertical-align:top}
tr:last-child td{border-bottom:0}
.badge{display:inline-block;min-width:3.6em;text-align:center;padding:1px 9px;border-radius:999px;
font-size:12.5px;font-weight:600;white-space:nowrap}
.free{background:var(--free-bg);color:var(--free)}
.busy{background:var(--busy-bg);color:var(--busy)}
.bad{background:var(--bad-bg);color:var(--bad)}
.info{background:var(--info-bg);color:var(--info)}
.quiet{background:var(--quiet-bg);color:var(--quiet)}
code,.mono{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,"DejaVu Sans Mono",monospace;
font-size:12.5px}
.muted{color:var(--muted)}
.nowrap{white-space:nowrap}
.text{overflow-wrap:anywhere;max-width:520px}
.empty{color:var(--muted);padding:6px 2px 10px;margin:0}
a{color:var(--link);text-decoration:none}
a:hover{text-decoration:underline}
footer{color:var(--muted);font-size:12.5px;text-align:center}
)";

// At most kStatusPageTextLimit code points of `s`, with "…" when cut.
std::string cut(std::string_view s) { return text::cut(s, kStatusPageTextLimit); }

// Works in whole seconds and can be negative when `earlier` lies after `later`; nothing here
// clamps it.
int64_t secondsBetween(const Timestamp& earlier, const Timestamp& later) {
  return later.unixSeconds() - earlier.unixSeconds();
}

std::string age(const Timestamp& since, const Timestamp& now) {
  return durationInWords(std::chrono::seconds(secondsBetween(since, now)));
}

// "#42" for the watched repository, "owner/name#42" for another; a link
// when one can be made.
std::string issueCell(const StatusPageOptions& options, const std::string& repo, int64_t issue,
                      std::string_view kind = "issues") {
  // Issue 0 stands for no issue number. A known repository then reads "no issue", and without one
  // there is nothing to tell but the dash.
  if (issue == 0)
    return repo.empty() ? "<span class=\"muted\">—</span>"
                        : "<span class=\"muted\">no issue</span>";
  // With "a/b" as the watched repository, issue 42 of "a/b" or of an empty repo is labelled "#42",
  // and that of "c/d" is "c/d#42".
  const std::string label = (repo.empty() || repo == options.repo)
                                ? fmt::format("#{}", issue)
                                : fmt::format("{}#{}", repo, issue);
  // Built from the entry's own repo and not from options.repo, so an entry without a repository
  // gets its "#42" as plain text and no guessed link.
  const std::string link = forgejoLink(options.forgejoUrl, repo, kind, issue);
  if (link.empty()) return fmt::format("<span class=\"nowrap\">{}</span>", htmlEscape(label));
  // The link is escaped as well as the label: forgejoLink puts the base URL in as it is, and the
  // result lands inside a quoted attribute.
  return fmt::format("<a class=\"nowrap\" href=\"{}\">{}</a>", htmlEscape(link), htmlEscape(label));
}

// Gives the name of a class that kStyle defines. The switch has no default, so a compiler can
// point out a new kind that is not handled; the return after it covers values outside the
// enumerators.
std::string_view decisionClass(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::kAssigned:
      return "info";
    case DecisionKind::kQueued:
      return "busy";
    case DecisionKind::kDrained:
      return "free";
    case DecisionKind::kStopped:
    case DecisionKind::kSlotBack:
    case DecisionKind::kWithdrawn:
    case DecisionKind::kFreed:
    case DecisionKind::kDuplicate:
      return "quiet";
    case DecisionKind::kExpired:
      return "bad";
    case DecisionKind::kIdentityCheckFailed:
    case DecisionKind::kSlotLost:
    case DecisionKind::kCommentFailed:
    case DecisionKind::kRefused:
      return "bad";
  }
  return "quiet";
}

void slotsSection(std::string& out, const DispatcherSnapshot& snapshot, const Timestamp& now,
                  const StatusPageOptions& options) {
  // The inserter appends at the end of `out`, so format_to and += can be mixed and the pieces stay
  // in the order of the calls. The other sections do the same.
  auto o = std::back_inserter(out);
  // Counts by status alone, so a lost slot whose status is still kBusy is part of the number.
  const auto busy = std::count_if(snapshot.slots.begin(), snapshot.slots.end(),
                                  [](const SlotView& s) { return s.status == SlotStatus::kBusy; });
  fmt::format_to(o, "<section><h2>Slots <small>{} of {} busy</small></h2>\n", busy,
                 snapshot.slots.size());
  out +=
      "<table><thead><tr><th>Slot</th><th>Status</th><th>Working on</th><th>Since</th>"
      "<th>Opened pull request</th><th>Listener</th></tr></thead><tbody>\n";
  for (const SlotView& slot : snapshot.slots) {
    // Decides two cells at once, "Working on" and "Since". Each branch below has to write both, or
    // the rest of the row shifts under the wrong headings.
    const bool isBusy = slot.status == SlotStatus::kBusy;
    fmt::format_to(o, "<tr><td><strong>{}</strong></td>", htmlEscape(slot.name));
    if (slot.lost) {
      out +=
          "<td><span class=\"badge bad\">lost</span> <span class=\"muted\">stopped answering; "
          "its request went back to the queue</span></td>";
    } else {
      // The status text serves as both the CSS class and the visible word, so a new status needs a
      // rule of that name in kStyle to get its colour.
      fmt::format_to(o, "<td><span class=\"badge {0}\">{0}</span>{1}</td>",
                     slotStatusText(slot.status),
                     slot.reserved ? " <span class=\"muted\">being offered work</span>" : "");
    }
    if (isBusy) {
      fmt::format_to(o, "<td>{}</td>", issueCell(options, slot.assignedRepo, slot.assignedIssue));
      if (slot.assignedAt.isZero()) {
        out += "<td class=\"muted\">—</td>";
      } else {
        // A lost slot already carries its own badge and gets no second one. The badge names the
        // configured limit, while the actual age stands in front of it.
        const bool tooLong = busyFor(slot, now) > options.busyWarnAfter && !slot.lost;
        fmt::format_to(
            o, "<td class=\"nowrap\" title=\"{}\">{}{}</td>", htmlEscape(slot.assignedAt.format()),
            age(slot.assignedAt, now),
            tooLong ? fmt::format(" <span class=\"badge busy\">busy over {}</span>",
                                  durationInWords(std::chrono::duration_cast<std::chrono::seconds>(
                                      options.busyWarnAfter)))
                    : "");
      }
    } else {
      out += "<td class=\"muted\">—</td><td class=\"muted\">—</td>";
    }
    if (slot.openedPr > 0) {
      // The slot's pull request is taken to be in the watched repository; without one, the
      // repository of the slot's assignment is used, and the label then carries its name.
      const std::string& prRepo = options.repo.empty() ? slot.assignedRepo : options.repo;
      fmt::format_to(o, "<td>{}</td>", issueCell(options, prRepo, slot.openedPr, "pulls"));
    } else {
      out += "<td class=\"muted\">—</td>";
    }
    // The listener's URL is shown as text and not as a link.
    fmt::format_to(o, "<td><code class=\"muted\">{}</code></td></tr>\n", htmlEscape(slot.url));
  }
  out += "</tbody></table></section>\n";
}

void queueSection(std::string& out, const DispatcherSnapshot& snapshot, const Timestamp& now,
                  const StatusPageOptions& options) {
  auto o = std::back_inserter(out);
  // The number in the heading comes from waitingCount(), whereas the rows and the line on what is
  // not shown go by the length of the queue list.
  fmt::format_to(o, "<section><h2>Queue <small>{} waiting, oldest first</small></h2>\n",
                 snapshot.waitingCount());
  // Leaves before the table is opened, so this branch has to close the section itself.
  if (snapshot.queue.empty()) {
    out += "<p class=\"empty\">No requests waiting.</p></section>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>#</th><th>Repository</th><th>Issue</th><th>Asked by</th>"
      "<th>Intent</th><th>Waiting</th></tr></thead><tbody>\n";
  std::size_t position = 0;
  for (const QueueEntry& entry : snapshot.queue) {
    // Tested before the position is raised, so exactly kStatusPageRows rows are written at most,
    // numbered from 1.
    if (position == kStatusPageRows) break;
    const WakeupEvent& evt = entry.work.evt;
    fmt::format_to(o, "<tr><td class=\"muted\">{}</td>", ++position);
    // The dash is markup and goes in unescaped; only the value from the event passes through
    // htmlEscape. The other cells with a dash follow the same pattern.
    fmt::format_to(o, "<td class=\"nowrap\">{}</td>",
                   evt.repo.empty() ? "<span class=\"muted\">—</span>" : htmlEscape(evt.repo));
    fmt::format_to(o, "<td>{}</td>", issueCell(options, evt.repo, evt.issue));
    fmt::format_to(o, "<td class=\"nowrap\">{}</td>",
                   evt.user.empty() ? "<span class=\"muted\">—</span>" : htmlEscape(evt.user));
    // Cut first and escaped afterwards. The other way round, the cut could split an entity such as
    // "&amp;", and the limit would count characters the reader does not see.
    fmt::format_to(o, "<td class=\"text\">{}{}</td>", htmlEscape(cut(entry.work.intent)),
                   entry.offered ? " <span class=\"badge info\">being offered</span>" : "");
    // A zero time means that the moment of queueing is not known, so no age is worked out from it.
    if (entry.queuedAt.isZero()) {
      out += "<td class=\"muted\">—</td></tr>\n";
    } else {
      fmt::format_to(o, "<td class=\"nowrap\" title=\"{}\">{}</td></tr>\n",
                     htmlEscape(entry.queuedAt.format()), age(entry.queuedAt, now));
    }
  }
  out += "</tbody></table>\n";
  // Five entries beyond kStatusPageRows read as "5 more not shown". The sentence then names the
  // limit of /queue, since that list has a bound too.
  if (snapshot.queue.size() > kStatusPageRows) {
    fmt::format_to(o,
                   "<p class=\"empty\">{} more not shown: <a href=\"/queue\">/queue</a> lists "
                   "the oldest {}.</p>\n",
                   snapshot.queue.size() - kStatusPageRows, kQueueAnswerEntries);
  }
  out += "</section>\n";
}

void decisionsSection(std::string& out, const std::vector<Decision>& decisions,
                      const Timestamp& now, const StatusPageOptions& options) {
  auto o = std::back_inserter(out);
  // Both headings name the capacity kDecisionMemory, not how many decisions there are; the first
  // form is for a list longer than the table may be.
  if (decisions.size() > kStatusPageRows) {
    fmt::format_to(o,
                   "<section><h2>Recent decisions <small>newest {} of the last {}</small></h2>\n",
                   kStatusPageRows, kDecisionMemory);
  } else {
    fmt::format_to(o, "<section><h2>Recent decisions <small>last {}, newest first</small></h2>\n",
                   kDecisionMemory);
  }
  if (decisions.empty()) {
    out += "<p class=\"empty\">No decisions since the dispatcher started.</p></section>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Time</th><th>Decision</th><th>Slot</th><th>Issue</th>"
      "<th>Details</th></tr></thead><tbody>\n";
  std::size_t shown = 0;
  // The list is shown in the order given and not sorted here. The caller must pass the newest
  // decision first, or the row limit would drop the wrong end.
  for (const Decision& d : decisions) {
    // The post-increment compares the number of rows already written, so the loop stops on the
    // first decision beyond the limit.
    if (shown++ == kStatusPageRows) break;
    // The cell shows the clock time and the age, and the title holds the full time for decisions
    // of an earlier day.
    fmt::format_to(o,
                   "<tr><td class=\"nowrap\" title=\"{}\">{} <span class=\"muted\">{} ago</span>"
                   "</td>",
                   htmlEscape(d.at.format()), clockTime(d.at), age(d.at, now));
    fmt::format_to(o, "<td><span class=\"badge {}\">{}</span></td>", decisionClass(d.kind),
                   decisionKindText(d.kind));
    fmt::format_to(o, "<td class=\"nowrap\">{}</td>",
                   d.slot.empty() ? "<span class=\"muted\">—</span>" : htmlEscape(d.slot));
    fmt::format_to(o, "<td>{}</td>", issueCell(options, d.repo, d.issue));
    fmt::format_to(o, "<td class=\"text\">{}</td></tr>\n", htmlEscape(cut(d.detail)));
  }
  out += "</tbody></table></section>\n";
}

void protectionsSection(std::string& out, const StatusPageOptions& options) {
  // Without entries the section is left out altogether, unlike the queue and the decisions, which
  // say that they are empty.
  if (options.protections.empty()) return;
  auto o = std::back_inserter(out);
  out += "<section><h2>Protections</h2>\n<table><tbody>\n";
  for (const auto& [setting, state] : options.protections) {
    fmt::format_to(o, "<tr><th>{}</th><td class=\"text\">{}</td></tr>\n", htmlEscape(setting),
                   htmlEscape(state));
  }
  out += "</tbody></table></section>\n";
}

bool isHttpBase(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

// Returns an empty string when no link can be made, which issueCell takes as the sign to print the
// label alone. Repo "a/b", kind "issues" and number 42 give the base followed by "/a/b/issues/42".
std::string forgejoLink(std::string_view forgejoUrl, std::string_view repo, std::string_view kind,
                        int64_t number) {
  if (!isHttpBase(forgejoUrl) || number <= 0) return "";
  // Splits at the first slash. In "a/b/c" the name becomes "b/c", and the check for a further
  // slash below then refuses it.
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return "";
  const std::string_view owner = repo.substr(0, slash);
  const std::string_view name = repo.substr(slash + 1);
  for (std::string_view part : {owner, name}) {
    // A browser resolves "." and ".." as steps in the path, so such a part would lead the link to
    // a different page.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) {
      return "";
    }
  }
  while (forgejoUrl.ends_with('/')) forgejoUrl.remove_suffix(1);
  // Encoding each part keeps characters such as "?" and "#" inside the path, where they would
  // otherwise start a query or a fragment.
  return fmt::format("{}/{}/{}/{}/{}", forgejoUrl,
                     text::percentEncode(owner, text::kUnreservedMarks),
                     text::percentEncode(name, text::kUnreservedMarks), kind, number);
}

// Refresh is on unless a query parameter is exactly "refresh=0" or "refresh=off". For
// "/?a=1&refresh=0" the loop passes over "a=1" and then returns false; "refresh=1" changes
// nothing.
bool refreshWanted(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return true;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair == "refresh=0" || pair == "refresh=off") return false;
    // The last pair has no "&" after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

std::string renderStatusPage(const DispatcherSnapshot& snapshot,
                             const std::vector<Decision>& decisions,
                             const StatusPageOptions& options) {
  // Ages count up to asOf when it is set, otherwise to the moment the snapshot was taken. The same
  // arguments therefore give the same page.
  const Timestamp now = options.asOf.isZero() ? snapshot.takenAt : options.asOf;
  std::string out;
  auto o = std::back_inserter(out);
  const std::string title =
      options.repo.empty() ? "ostik dispatcher" : "ostik dispatcher — " + options.repo;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Keeps the browser from sending this page's address along when a link to Forgejo is followed.
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  // The tag gives a delay and no address, so the browser loads the same address again and the
  // query stays as it was.
  if (options.refresh) {
    fmt::format_to(o, "<meta http-equiv=\"refresh\" content=\"{}\">\n", kStatusRefreshSeconds);
  }
  // kStyle is passed as an argument because its braces would be read as fields in a format string.
  // It is not escaped, as browsers do not decode entities inside a style element.
  fmt::format_to(o, "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<main>\n",
                 htmlEscape(title), kStyle);

  out += "<header><h1>ostik dispatcher";
  if (!options.repo.empty()) fmt::format_to(o, " <span>· {}</span>", htmlEscape(options.repo));
  out += "</h1>\n";
  fmt::format_to(o, "<p class=\"meta\">as of {} · ", clockTime(now));
  if (options.refresh) {
    // The link has to use a spelling that refreshWanted recognises; the paused page leads back to
    // "/", which has no query and so turns refresh on.
    fmt::format_to(o, "refreshes every {} s · <a href=\"/?refresh=0\">pause auto-refresh</a></p>",
                   kStatusRefreshSeconds);
  } else {
    out += "auto-refresh paused · <a href=\"/\">resume</a></p>";
  }
  out += "</header>\n";

  // Placed ahead of the tables so that the warning is seen before the state it concerns.
  if (options.saveFailing) {
    out +=
        "<section class=\"bad\"><strong>The state file is behind.</strong> Its last save failed "
        "(see the log); saving is retried until it succeeds, and a restart meanwhile would "
        "restore an older state.</section>\n";
  }
  slotsSection(out, snapshot, now, options);
  queueSection(out, snapshot, now, options);
  decisionsSection(out, decisions, now, options);
  protectionsSection(out, options);

  out +=
      "<footer>Read-only view · also as <a href=\"/slots\">/slots</a>, "
      "<a href=\"/queue\">/queue</a> and <a href=\"/metrics\">/metrics</a></footer>\n";
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace ostik::dispatcher
