#include "dispatcher/status_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_client.h"
#include "core/peer_call.h"
#include "core/text.h"

namespace ostik::dispatcher {

// The keys are capitalised, unlike those of the slot around them, because they are the names used
// in the /slots answer and need not match the field names.
const json::Record<SlotsAnswerSlot::Config>& SlotsAnswerSlot::Config::jsonRecord() {
  // A function-local static is built on the first call and lives until exit, so the returned
  // reference stays valid and later calls reuse the same record.
  static const auto kRecord =
      json::Record<Config>().field("Name", &Config::name).field("URL", &Config::url);
  return kRecord;
}

// The status stays plain text here; formatStatusTable compares it with "busy" and shows a word it
// does not know as it came.
const json::Record<SlotsAnswerSlot>& SlotsAnswerSlot::jsonRecord() {
  static const auto kRecord = json::Record<SlotsAnswerSlot>()
                                  .field("Config", &SlotsAnswerSlot::config)
                                  .field("status", &SlotsAnswerSlot::status)
                                  .field("assigned_issue", &SlotsAnswerSlot::assignedIssue)
                                  .field("assigned_repo", &SlotsAnswerSlot::assignedRepo)
                                  .field("assigned_at", &SlotsAnswerSlot::assignedAt)
                                  .field("opened_pr", &SlotsAnswerSlot::openedPr)
                                  .field("lost", &SlotsAnswerSlot::lost);
  return kRecord;
}

const json::Record<SlotsAnswer>& SlotsAnswer::jsonRecord() {
  static const auto kRecord = json::Record<SlotsAnswer>()
                                  .field("queue_length", &SlotsAnswer::queueLength)
                                  .field("slots", &SlotsAnswer::slots);
  return kRecord;
}

namespace {

// One column wide but three bytes in UTF-8, which is why alignRows measures cells in code points
// and not with size().
constexpr std::string_view kNone = "—";
// Longer intents are cut so that each request stays on one line.
constexpr std::size_t kIntentWidth = 72;

constexpr const char* kStatusLongHelp =
    "Asks the dispatcher on this machine for its slots (/slots) and its queue\n"
    "(/queue) and prints one line per slot — what it works on and for how long —\n"
    "and one line per waiting request, oldest first.\n"
    "\n"
    "With --json, prints both answers as one JSON object {\"slots\":…,\"queue\":…}\n"
    "for scripts.\n"
    "\n"
    "Examples:\n"
    "  ostik dispatcher status\n"
    "  ostik dispatcher status --json | jq '.queue | length'";

// One line of terminal text: control characters (C0, DEL, C1) become
// spaces, so an event's text cannot move the cursor or start an escape
// sequence; invalid UTF-8 becomes U+FFFD.
std::string oneLine(std::string_view s, std::size_t maxRunes = 0) {
  // A maxRunes of 0 means no limit. Blanked characters are replaced one for one, so the result has
  // as many code points as were read.
  std::string out;
  std::size_t runes = 0;
  while (!s.empty()) {
    const text::DecodedRune r = text::decodeRune(s);
    s.remove_prefix(r.size);
    // The "…" takes the last allowed place, and only if text remains after the current rune. With
    // a limit of 72, a text of 72 code points is kept whole, while one of 73 gives its first 71
    // and "…".
    if (maxRunes > 0 && runes == maxRunes - 1 && !s.empty()) {
      out += "…";
      break;
    }
    const char32_t c = r.rune;
    text::appendRune(out, (c < 0x20 || (c >= 0x7f && c <= 0x9f)) ? U' ' : c);
    ++runes;
  }
  return out;
}

// Issue 0 stands for no issue. Repo "a/b" with issue 7 gives "a/b#7", with 0 just "a/b"; an empty
// repo gives "#7" or, with 0, the dash.
std::string issueText(const std::string& repo, int64_t issue) {
  if (issue == 0 && repo.empty()) return std::string(kNone);
  if (issue == 0) return oneLine(repo);
  return fmt::format("{}#{}", oneLine(repo), issue);
}

// Columns padded to their widest cell, two spaces apart; the last column
// is not padded.
std::string alignRows(const std::vector<std::vector<std::string>>& rows) {
  // Widths need a full pass of their own, since a later row can widen a column. Rows may differ in
  // length, so the list grows to the longest one.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], text::runeCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // With "SLOT" above "slot-10" the column is 7 wide, so "SLOT" gets three spaces of padding
      // and then the two that separate columns.
      line += i + 1 < row.size() ? text::padRight(row[i], widths[i]) + "  " : row[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

// One pass over the slots fills both the table rows and the warnings. The warnings are kept in a
// separate string so that they come out below the table and do not break up its lines.
std::string formatStatusTable(const SlotsAnswer& slots, const std::vector<QueuedWork>& queue,
                              const Timestamp& now, std::size_t rest,
                              std::chrono::milliseconds busyWarnAfter) {
  std::vector<std::vector<std::string>> slotRows = {{"SLOT", "STATUS", "ISSUE", "SINCE", "PR"}};
  std::string warnings;
  for (const auto& [name, slot] : slots.slots) {
    const bool busy = slot.status == "busy";
    std::string since(kNone);
    std::chrono::seconds busyFor{0};
    // A busy slot without an assignment time keeps the dash and a busyFor of zero, so no age is
    // invented for it and no warning follows from one.
    if (busy && !slot.assignedAt.isZero()) {
      busyFor = std::chrono::seconds(now.unixSeconds() - slot.assignedAt.unixSeconds());
      since = durationInWords(busyFor);
    }
    // Lost is tested first, so a lost slot that has also been busy for long gets one warning and
    // not two.
    if (slot.lost) {
      warnings += fmt::format(
          "Warning: {} stopped answering: its request went back to the queue, and it takes no "
          "work until its listener answers again.\n",
          oneLine(name));
    } else if (busyFor > busyWarnAfter) {
      // The limit itself is still within bounds: at 8 hours, 28800 seconds gives no warning and
      // 28801 does. Chrono converts between the seconds and the milliseconds compared here.
      warnings += fmt::format("Warning: {} has been busy for {}.\n", oneLine(name), since);
    }
    // The issue is shown for busy slots alone, while the pull request depends on its own number
    // and can appear beside a slot that is no longer busy.
    slotRows.push_back(
        {oneLine(name), slot.lost ? std::string("lost") : oneLine(slot.status),
         busy ? issueText(slot.assignedRepo, slot.assignedIssue) : std::string(kNone), since,
         slot.openedPr > 0 ? fmt::format("#{}", slot.openedPr) : std::string(kNone)});
  }
  std::string out = alignRows(slotRows) + warnings;

  out += "\n";
  if (queue.empty()) {
    out += "Queue: empty\n";
    return out;
  }
  // The total adds what /queue left out: 100 listed requests and a rest of 20 read as 120 waiting,
  // and the last line then says that 20 more exist.
  out += fmt::format("Queue: {} waiting, oldest first\n", queue.size() + rest);
  std::vector<std::vector<std::string>> queueRows = {{"#", "ISSUE", "USER", "INTENT"}};
  int position = 0;
  for (const QueuedWork& work : queue) {
    queueRows.push_back({std::to_string(++position), issueText(work.evt.repo, work.evt.issue),
                         work.evt.user.empty() ? std::string(kNone) : oneLine(work.evt.user),
                         oneLine(work.intent, kIntentWidth)});
  }
  out += alignRows(queueRows);
  if (rest > 0) out += fmt::format("… and {} more\n", rest);
  return out;
}

// The lambdas accept a key that is missing or of another type and fall back to an empty text,
// false or a placeholder, so an answer with fewer keys still gives a complete table.
std::string formatProtections(const json::Value& answer) {
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = answer.find(key);
    return v != nullptr && v->isString() ? oneLine(v->asString()) : std::string();
  };
  auto flag = [&](std::string_view key) {
    const json::Value* v = answer.find(key);
    return v != nullptr && v->isBool() && v->asBool();
  };
  auto list = [&](std::string_view key, std::string_view none) {
    std::string out;
    if (const json::Value* v = answer.find(key); v != nullptr && v->isArray()) {
      for (const json::Value& item : v->asArray()) {
        if (!item.isString()) continue;
        out += (out.empty() ? "" : ", ") + oneLine(item.asString());
      }
    }
    return out.empty() ? std::string(none) : out;
  };
  // A count (a dispatcher of before that showed the names: their number).
  auto allowed = [&] {
    // Goes through an integer because std::to_string on a double would print 3 as "3.000000".
    const json::Value* v = answer.find("allow_users");
    if (v != nullptr && v->isNumber()) {
      return std::to_string(static_cast<int64_t>(v->asNumber().toDouble()));
    }
    if (v != nullptr && v->isArray()) return std::to_string(v->asArray().size());
    return std::string("0");
  };
  // The repository names are shown only when watched_only is true; otherwise the row says "any",
  // even if the answer holds a list.
  std::vector<std::vector<std::string>> rows = {
      {"Repositories:", flag("watched_only") ? list("repos", "none") : "any"},
      {"Commenters:", text("commenters") == "any" ? "any" : text("commenters") + " access or more"},
      {"Allowed users:", allowed()},
      {"API token:", flag("api_token") ? "on" : "off"},
      {"Event senders:", list("relay_from", "anyone")},
      {"Confirmation:", flag("confirm_events") ? "on" : "off"},
  };
  // Joins the members of an object as "label number", for example "a 2, b 0". Zero counts are
  // shown, and members that are not numbers are skipped.
  auto counts = [&](std::string_view key) {
    std::string out;
    if (const json::Value* v = answer.find(key); v != nullptr && v->isObject()) {
      for (const auto& [label, count] : v->asObject()) {
        if (!count.isNumber()) continue;
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", oneLine(label),
                           static_cast<int64_t>(count.asNumber().toDouble()));
      }
    }
    return out.empty() ? std::string(kNone) : out;
  };
  rows.push_back({"Confirmed:", counts("confirmations")});
  rows.push_back({"Refused:", counts("refused")});
  return "Protections\n" + alignRows(rows);
}

namespace {

// Holds the raw bodies beside the decoded values: --json prints the bodies, the table uses the
// decoded ones.
struct Answers {
  std::chrono::milliseconds busyWarnAfter{std::chrono::hours(8)};
  std::string slotsBody;
  std::string queueBody;
  std::string protectionsBody;  // empty when the dispatcher has no /protections
  SlotsAnswer slots;
  std::vector<QueuedWork> queue;
  std::size_t queueRest = 0;  // waiting beyond what /queue lists
};

// Fails on a transport error or on an answer that judgeAnswer rejects. queueRest is written only
// after both checks, so on failure the caller's value is untouched.
Result<std::string> ask(const HttpClient& client, int port, std::string_view path,
                        const std::string& apiToken, std::size_t* queueRest = nullptr) {
  Result<HttpResponse> response =
      client.get(fmt::format("http://127.0.0.1:{}{}", port, path), bearerHeader(apiToken));
  if (!response) {
    return Error::wrap(fmt::format("no dispatcher answers on 127.0.0.1:{}", port),
                       std::move(response).error());
  }
  if (Status verdict = judgeAnswer(*response, Peer{.name = "dispatcher"}); !verdict) {
    return verdict.error();
  }
  if (queueRest != nullptr) {
    // Absent from dispatchers that list the whole queue.
    *queueRest = static_cast<std::size_t>(
        std::strtoull(response->header("X-Queue-Rest").c_str(), nullptr, 10));
  }
  // Trimmed so that the body can be placed inside the --json object without a stray line end.
  return std::string(text::trimSpace(response->body));
}

Result<Answers> askDispatcher(int port, const std::string& apiToken) {
  // Like the dispatcher's other local clients, no time-out: /slots waits
  // while a request is being routed, which may take several slot calls.
  const HttpClient client;
  Answers answers;
  // /slots and /queue are separate requests and not one snapshot: a request routed between them
  // can be missing from both answers.
  Result<std::string> slotsBody = ask(client, port, "/slots", apiToken);
  if (!slotsBody) return std::move(slotsBody).error();
  std::size_t queueRest = 0;
  Result<std::string> queueBody = ask(client, port, "/queue", apiToken, &queueRest);
  if (!queueBody) return std::move(queueBody).error();
  // Decoding happens for --json as well, where it serves as the check that both bodies are well
  // formed before they are joined.
  Result<SlotsAnswer> slots = json::decode<SlotsAnswer>(*slotsBody);
  if (!slots) return Error::wrap("reading /slots", std::move(slots).error());
  Result<std::vector<QueuedWork>> queue = json::decode<std::vector<QueuedWork>>(*queueBody);
  if (!queue) return Error::wrap("reading /queue", std::move(queue).error());
  // Protections are shown when the dispatcher tells them; one that does not
  // is still shown its slots and queue.
  Result<std::string> protectionsBody = ask(client, port, "/protections", apiToken);
  // Kept only if it parses. runStatus relies on this when it parses the text again and uses the
  // result without a check.
  std::string protections;
  if (protectionsBody && json::parse(*protectionsBody)) protections = std::move(*protectionsBody);
  // The dispatcher's warning time, when it tells it; the default otherwise.
  std::chrono::milliseconds busyWarnAfter = std::chrono::hours(8);
  if (Result<std::string> supervision = ask(client, port, "/supervision", apiToken)) {
    if (Result<json::Value> parsed = json::parse(*supervision); parsed && parsed->isObject()) {
      const json::Value* seconds = parsed->find("busy_warn_after_seconds");
      // Beyond a year it is no warning time of ours.
      const double value =
          seconds != nullptr && seconds->isNumber() ? seconds->asNumber().toDouble() : -1;
      // The range is checked before the cast, since converting a double that does not fit an
      // int64_t is undefined. The -1 that stands for a missing number fails it too; 1800 becomes
      // 1800000 ms.
      if (value >= 0 && value <= 366.0 * 86400) {
        busyWarnAfter = std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
      }
    }
  }
  // The values are matched to the members of Answers by position. slotsBody and queueBody have the
  // same type, so swapping them would still compile.
  return Answers{busyWarnAfter,
                 std::move(*slotsBody),
                 std::move(*queueBody),
                 std::move(protections),
                 std::move(*slots),
                 std::move(*queue),
                 queueRest};
}

Status runStatus(cli::Context& ctx) {
  Result<std::string> apiToken = loadApiToken(ctx.str("api-token-file"));
  if (!apiToken) return std::move(apiToken).error();
  Result<Answers> answers =
      askDispatcher(static_cast<int>(ctx.integer("dispatcher-port")), *apiToken);
  if (!answers) return std::move(answers).error();
  if (ctx.boolean("json")) {
    // The answers as the dispatcher wrote them: already checked to be JSON.
    // Scripts read exactly these two; the protections are /protections's.
    ctx.out() << R"({"slots":)" << answers->slotsBody << R"(,"queue":)" << answers->queueBody
              << "}\n";
    return {};
  }
  ctx.out() << formatStatusTable(answers->slots, answers->queue, Timestamp::now(),
                                 answers->queueRest, answers->busyWarnAfter);
  if (!answers->protectionsBody.empty()) {
    // Dereferenced without a test because askDispatcher leaves the body empty unless it parsed.
    ctx.out() << "\n" << formatProtections(*json::parse(answers->protectionsBody));
  }
  return {};
}

}  // namespace

// The flag names here must match the strings that runStatus reads from its context, as nothing
// ties them together at compile time.
void registerStatusCommand(cli::Command& group, int defaultPort) {
  group.command("status", "Show what every slot of the local dispatcher is doing and what waits")
      .longHelp(kStatusLongHelp)
      .flagInt("dispatcher-port", defaultPort, "Local dispatcher port")
      .flagBool("json", false, "Print the /slots and /queue answers as one JSON object")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .action(runStatus);
}

}  // namespace ostik::dispatcher
