#include "dispatcher/operator_commands.h"

#include <charconv>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_client.h"
#include "core/peer_call.h"
#include "core/text.h"

namespace ostik::dispatcher {
namespace {

constexpr const char* kCancelLongHelp =
    "Asks the dispatcher on this machine to take back the queued requests of an\n"
    "issue or pull request (POST /queue/cancel): they leave the queue and no slot\n"
    "will start on them. A slot already working on the issue is not touched; use\n"
    "`ostik dispatcher free` for that. Fails when nothing of the issue is queued.\n"
    "\n"
    "Examples:\n"
    "  ostik dispatcher cancel 42\n"
    "  ostik dispatcher cancel 7 --repo quillfen/website";

constexpr const char* kFreeLongHelp =
    "Asks the dispatcher on this machine to free a busy slot by hand (POST\n"
    "/slot/release): the slot is sent the stop message and marked free, so the\n"
    "queue may move on. With --requeue the request it was working on goes back to\n"
    "the head of the queue. Fails when the slot is unknown or not busy.\n"
    "\n"
    "Examples:\n"
    "  ostik dispatcher free ostik-slot-2\n"
    "  ostik dispatcher free ostik-slot-2 --requeue";

// Outside texts (intents, names) on one terminal line.
std::string shown(std::string_view s) { return text::escapeControls(s); }

std::string issueName(const std::string& repo, int64_t issue) {
  return fmt::format("{}#{}", shown(repo), issue);
}

Result<int64_t> issueNumber(const std::string& arg) {
  int64_t number = 0;
  const char* end = arg.data() + arg.size();
  auto [ptr, ec] = std::from_chars(arg.data(), end, number);
  // The whole argument has to be the number: "42x" stops at the x, an empty one or "#42" yields no
  // digits, a value past 64 bits is out of range, and "-3" parses but is not positive.
  if (ec != std::errc() || ptr != end || number <= 0) {
    return Error(fmt::format("invalid issue number {}", text::quote(arg)));
  }
  return number;
}

// POSTs `body` to the local dispatcher's `path` and decodes its answer.
template <typename T>
Result<T> askDispatcher(cli::Context& ctx, std::string_view path, std::string body) {
  Result<std::string> apiToken = loadApiToken(ctx.str("api-token-file"));
  if (!apiToken) return std::move(apiToken).error();
  // No time-out, like the other local clients: the dispatcher answers once
  // the slot was told, which is bounded by its own slot time-out.
  const HttpClient client;
  const int port = static_cast<int>(ctx.integer("dispatcher-port"));
  Result<HttpResponse> response = client.postJson(fmt::format("http://127.0.0.1:{}{}", port, path),
                                                  std::move(body), bearerHeader(*apiToken));
  if (!response) return Error::wrap("posting to dispatcher", std::move(response).error());
  // Judged before the body is decoded, so that a refusal is reported as one and not as an
  // unreadable answer.
  if (Status verdict = judgeAnswer(*response, Peer{.name = "dispatcher"}); !verdict) {
    return verdict.error();
  }
  Result<T> answer = json::decode<T>(response->body);
  if (!answer) return Error::wrap("reading the dispatcher's answer", std::move(answer).error());
  return answer;
}

Status runCancel(cli::Context& ctx) {
  // The index is valid because the command is registered with exactly one argument; runFree relies
  // on the same.
  Result<int64_t> issue = issueNumber(ctx.args()[0]);
  if (!issue) return std::move(issue).error();
  json::Writer w;
  w.beginObject();
  w.key("issue");
  w.integer(*issue);
  w.key("repo");
  // Sent even when empty: the dispatcher then takes its watched repository, and the answer names
  // the one it used.
  w.string(ctx.str("repo"));
  w.endObject();
  Result<CancelAnswer> answer = askDispatcher<CancelAnswer>(ctx, "/queue/cancel", w.take());
  if (!answer) return std::move(answer).error();
  ctx.out() << formatCancelAnswer(*answer);
  return {};
}

Status runFree(cli::Context& ctx) {
  json::Writer w;
  w.beginObject();
  w.key("requeue");
  w.boolean(ctx.boolean("requeue"));
  w.key("slot");
  w.string(ctx.args()[0]);
  w.endObject();
  Result<ReleaseAnswer> answer = askDispatcher<ReleaseAnswer>(ctx, "/slot/release", w.take());
  if (!answer) return std::move(answer).error();
  // A stop message that did not arrive does not fail the command, since the slot was freed all the
  // same; the printed text reports it.
  ctx.out() << formatReleaseAnswer(*answer);
  return {};
}

}  // namespace

// For two requests on issue 42 the first line is "Withdrew 2 queued requests for owner/name#42:",
// followed by one indented line each with the intent and, when known, the user it came from.
std::string formatCancelAnswer(const CancelAnswer& answer) {
  std::string out =
      fmt::format("Withdrew {} queued request{} for {}:\n", answer.withdrawn.size(),
                  answer.withdrawn.size() == 1 ? "" : "s", issueName(answer.repo, answer.issue));
  for (const QueuedWork& work : answer.withdrawn) {
    out += "  " + shown(work.intent);
    if (!work.evt.user.empty()) out += " (from " + shown(work.evt.user) + ")";
    out += "\n";
  }
  return out;
}

// The first line grows by its requeue part before the newline is added, so a requeued request
// stays on the same line as "Freed ostik-slot-2 (it was working on owner/name#42)"; a failed stop
// message gets a line of its own.
std::string formatReleaseAnswer(const ReleaseAnswer& answer) {
  std::string out = fmt::format("Freed {} (it was working on {})", shown(answer.slot),
                                issueName(answer.repo, answer.issue));
  if (answer.requeued) {
    out += "; its request is first in the queue again: " + shown(answer.intent);
  }
  out += "\n";
  if (!answer.stopFailed.empty()) {
    out += "The stop message did not reach the slot: " + shown(answer.stopFailed) + "\n";
  }
  return out;
}

// askDispatcher reads "dispatcher-port" and "api-token-file" for either command, so both must
// declare them; a further command using it needs the two flags as well.
void registerOperatorCommands(cli::Command& group, int defaultPort) {
  group.command("cancel <issue>", "Take back the queued requests of an issue")
      .longHelp(kCancelLongHelp)
      .args(cli::Args::exactly(1))
      .flagString("repo", "", "Repository in owner/name form (default: the watched repository)")
      .flagInt("dispatcher-port", defaultPort, "Local dispatcher port")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .action(runCancel);

  group.command("free <slot>", "Free a busy slot by hand and send it the stop message")
      .longHelp(kFreeLongHelp)
      .args(cli::Args::exactly(1))
      .flagBool("requeue", false, "Put the slot's request back at the head of the queue")
      .flagInt("dispatcher-port", defaultPort, "Local dispatcher port")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .action(runFree);
}

}  // namespace ostik::dispatcher
