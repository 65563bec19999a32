// The operator's read-only views: the status page at "/" and the metrics
// at "/metrics".
#include <fmt/format.h>

#include "core/json.h"
#include "core/metrics.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/status_page.h"

namespace ostik::dispatcher {

namespace {

// Both views only read: GET and HEAD (the server drops HEAD's body).
bool readOnly(ServerRequest& request, ServerResponse& response) {
  // On false the 405 answer is already written, so the caller has to return at once and leave the
  // response alone. HTTP asks a 405 to name the permitted methods in Allow.
  if (request.method() == "GET" || request.method() == "HEAD") return true;
  writeError(response, 405, "method not allowed");
  response.setHeader("Allow", "GET, HEAD");
  return false;
}

}  // namespace

void Dispatcher::handleStatusPage(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  // Ages are counted up to the moment of the request, not to when the snapshot was taken.
  // Otherwise the age of a busy slot would stand still on each reload until the next snapshot is
  // published, and the busyWarnAfter warning would come late.
  const StatusPageOptions options{.forgejoUrl = forgejoUrl,
                                  .repo = repo,
                                  .refresh = refreshWanted(request.target()),
                                  .protections = protectionRows(),
                                  .saveFailing = saveFailing(),
                                  .asOf = Timestamp::now(),
                                  .busyWarnAfter = supervision.busyWarnAfter};
  response.status = 200;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page shows live state, so a stored copy would show slots and a queue that have since
  // changed.
  response.setHeader("Cache-Control", "no-store");
  // No script runs and nothing is fetched from elsewhere, even if some text
  // escaped its escaping.
  response.setHeader("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // Following a link from the page to Forgejo does not tell that server the dispatcher's address.
  response.setHeader("Referrer-Policy", "no-referrer");
  // The slots come from the published snapshot, which is read without waiting for mu_, so a
  // dispatch that holds the lock across its calls to slots does not hold up this read.
  response.body = renderStatusPage(*published(), recentDecisions(), options);
}

std::vector<std::pair<std::string, std::string>> Dispatcher::protectionRows() const {
  // Joins with ", "; `none` is the wording for an empty list, which differs by row: no
  // repositories means "none", but no sender ranges means "anyone".
  auto joined = [](const std::vector<std::string>& items, std::string_view none) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? std::string(none) : out;
  };
  std::vector<std::string> repos;
  if (!repo.empty()) repos.push_back(repo);
  repos.insert(repos.end(), access.acceptRepos.begin(), access.acceptRepos.end());
  // Pairs ("a", 3) and ("b", 1) become "a 3, b 1". Without counts the text is empty and the row
  // still appears.
  auto listed = [](const std::vector<std::pair<std::string, uint64_t>>& counts) {
    std::string out;
    for (const auto& [label, count] : counts) {
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", label, count);
    }
    return out;
  };
  // The repository list is shown only while watchedOnly is on, since otherwise it limits nothing.
  // The API token appears as on or off, without its value.
  return {
      {"Repositories acted on",
       access.watchedOnly ? joined(repos, "none") : "any (not limited to the watched one)"},
      {"Commenters obeyed",
       access.commenters == CommenterRule::kAny
           ? std::string("any")
           : fmt::format("{} access or more", commenterRuleText(access.commenters))},
      // A count only: the names would tell an attacker whom to pose as.
      {"Users allowed by name", std::to_string(access.allowUsers.size())},
      {"Events confirmed with Forgejo", access.confirmEvents ? "on" : "off"},
      {"Confirmation results", listed(metrics_.confirmationCounts())},
      {"API token on /slot/*, /broadcast and slot calls", access.apiToken.empty() ? "off" : "on"},
      {"Event senders (/wakeup)", joined(access.relayFrom.texts(), "anyone")},
      {"Refused so far", listed(metrics_.refusalCounts())},
  };
}

// Gives the settings of protectionRows() as JSON. Unlike there, the repositories are written
// whatever watchedOnly says, so a reader has to look at "watched_only" before taking "repos" as a
// limit, and empty lists stay empty arrays instead of words.
std::string Dispatcher::protectionsJson() const {
  json::Writer w;
  w.beginObject();
  w.key("watched_only");
  w.boolean(access.watchedOnly);
  w.key("repos");
  w.beginArray();
  if (!repo.empty()) w.string(repo);
  for (const std::string& accepted : access.acceptRepos) w.string(accepted);
  w.endArray();
  w.key("commenters");
  w.string(commenterRuleText(access.commenters));
  // A count only: the names would tell an attacker whom to pose as.
  w.key("allow_users");
  w.integer(static_cast<int64_t>(access.allowUsers.size()));
  w.key("confirm_events");
  w.boolean(access.confirmEvents);
  w.key("api_token");
  w.boolean(!access.apiToken.empty());
  w.key("relay_from");
  w.beginArray();
  for (const std::string& range : access.relayFrom.texts()) w.string(range);
  w.endArray();
  // Writes into the same writer, so it may be called only where the outer object expects a key. A
  // pair ("a", 3) under "refused" becomes "refused": {"a": 3}.
  auto counts = [&w](std::string_view key,
                     const std::vector<std::pair<std::string, uint64_t>>& all) {
    w.key(key);
    w.beginObject();
    for (const auto& [label, count] : all) {
      w.key(label);
      w.integer(static_cast<int64_t>(count));
    }
    w.endObject();
  };
  counts("confirmations", metrics_.confirmationCounts());
  counts("refused", metrics_.refusalCounts());
  w.endObject();
  return w.take();
}

void Dispatcher::handleProtections(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  writeJson(response, protectionsJson());
}

void Dispatcher::handleSupervision(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  // Dividing as double keeps fractions: 1500 ms is reported as 1.5, where integer division would
  // give 1.
  auto seconds = [](std::chrono::milliseconds span) {
    return static_cast<double>(span.count()) / 1000;
  };
  json::Writer w;
  w.beginObject();
  w.key("check_every_seconds");
  w.number(seconds(supervision.checkEvery));
  w.key("slot_lost_after_seconds");
  // This is a span of time, not a number of failures. With checks failing at 0, 60, 120 and 180
  // seconds and a value of 180, the slot is lost at the fourth.
  w.number(seconds(supervision.lostAfter));
  w.key("busy_warn_after_seconds");
  w.number(seconds(supervision.busyWarnAfter));
  w.endObject();
  writeJson(response, w.take());
}

void Dispatcher::handleMetrics(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  response.status = 200;
  response.setHeader("Content-Type", std::string(metrics::kContentType));
  response.body = metricsText();
}

}  // namespace ostik::dispatcher
