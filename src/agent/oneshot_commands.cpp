/*
 * Implements the agent commands that do one thing and exit. register and deregister share
 * runRegistration, which sends the relay flags to the relay. done and opened-pr both settle the
 * slot name first, then the token that may be derived from that name, and then post to the
 * dispatcher. token derives a slot's token locally, without any request. Each handler prints its
 * result line only after the work has succeeded, and otherwise returns the error.
 */
#include "agent/oneshot_commands.h"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "agent/notify.h"
#include "agent/pr_number.h"
#include "agent/relay_flags.h"
#include "agent/slot_identity.h"
#include "core/access.h"
#include "core/json.h"
#include "core/peer_call.h"
#include "core/text.h"
#include "relay/relay_client.h"

namespace ostik::agent {

namespace {

constexpr const char* kDoneLongHelp =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  ostik agent done\n"
    "  ostik agent done --dispatcher-url http://127.0.0.1:18081";

constexpr const char* kTokenLongHelp =
    "Prints the API token of one slot: the dispatcher derives it from its API secret\n"
    "(--api-token-file or OSTIK_API_TOKEN) and the slot's name, and accepts it from\n"
    "that slot alone. Give it to the slot's ostik agent wakeup, agent done and agent\n"
    "opened-pr as OSTIK_SLOT_API_TOKEN (or in a file named by --slot-token-file), so\n"
    "that the slot never holds the secret itself:\n"
    "\n"
    "  ostik agent token --slot ostik-slot-1\n"
    "  OSTIK_SLOT_API_TOKEN=$(ostik agent token --slot ostik-slot-1)";

constexpr const char* kOpenedPrLongHelp =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or ostik pr create.\n"
    "\n"
    "  ostik agent opened-pr 180\n"
    "  ostik agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

// The same steps for both directions of a one-shot registration.
struct RegistrationVerb {
  // method is the HTTP verb. missingUrl is a whole error message, while failure is only the prefix
  // put before the relay's error.
  const char* method;
  const char* missingUrl;
  const char* failure;
  const char* success;  // "registered" / "deregistered"
};

constexpr RegistrationVerb kRegister{"POST", "--url is required for register", "registering",
                                     "registered"};
constexpr RegistrationVerb kDeregister{"DELETE", "--url is required for deregister",
                                       "deregistering", "deregistered"};

Status runRegistration(cli::Context& ctx, const RegistrationVerb& verb) {
  // Issue 0 is the flag's default and counts as not given, so an explicit --issue 0 without
  // --branch is refused as well. Giving both passes, and both go into the registration.
  const RelayFlags flags = readRelayFlags(ctx);
  // --all is deliberately not consulted: a wildcard needs a running listener.
  if (flags.issue == 0 && flags.branch.empty())
    return Error("one of --issue or --branch is required");
  // No address is worked out here, since no listener runs in this process whose URL could be used.
  if (flags.url.empty()) return Error(verb.missingUrl);
  // Both directions send the same registration to the same path; the method alone tells the relay
  // whether to add or withdraw it.
  if (Status st = relay::relayCall(verb.method, flags.registerUrl(), flags.registration(flags.url));
      !st) {
    return Error::wrap(verb.failure, std::move(st).error());
  }
  ctx.out() << fmt::format("{}: relay={} repo={} url={}\n", verb.success, flags.relay, flags.repo,
                           flags.url);
  return {};
}

// --slot when given (an empty value counts as not given), else the worktree.
Result<std::string> resolveSlot(const cli::Context& ctx) {
  // A given name is taken as it stands, without a check for the ostik-slot-N form, which lets
  // these commands run outside a worktree.
  if (const std::string& slot = ctx.str("slot"); !slot.empty()) return slot;
  Result<SlotInfo> info = currentSlotInfo();
  if (!info)
    return Error::wrap("--slot not set and could not auto-detect from path",
                       std::move(info).error());
  // This is the whole directory name: from /work/ostik-slot-3/src it is "ostik-slot-3", not
  // "slot-3" or 3.
  return info->name;
}

// The warning goes to ctx.err() so that ctx.out() carries only the result line. Capturing ctx by
// reference holds because loadSlotApiToken calls the function before it returns and doesn't keep
// it.
Result<std::string> slotTokenOf(cli::Context& ctx, const std::string& slot) {
  return loadSlotApiToken(ctx.str("slot-token-file"), slot,
                          [&ctx](std::string_view line) { ctx.err() << line; });
}

// For done and opened-pr. resolveSlot and slotTokenOf look these flags up by name, so a command
// that uses them must be given the flags here.
void addDispatcherFlags(cli::Command& command) {
  command.flagString("slot", "", "slot name (default: auto-detected from worktree path)")
      .flagString("dispatcher-url", "http://127.0.0.1:18081", "dispatcher base URL")
      .flagString("slot-token-file", "", kSlotTokenFileHelp);
}

// Runs where the API secret is held rather than in the slot, so the slot must be named: the
// worktree is not consulted as in resolveSlot.
Status runToken(cli::Context& ctx) {
  const std::string& slot = ctx.str("slot");
  if (slot.empty()) return Error("--slot is required");
  Result<std::string> secret = loadApiToken(ctx.str("api-token-file"));
  if (!secret) return std::move(secret).error();
  // loadApiToken can succeed with an empty string, which loadSlotApiToken treats as "no token".
  // Here there is then nothing to derive from, so it becomes an error.
  if (secret->empty()) return Error("no API secret: set --api-token-file or OSTIK_API_TOKEN");
  Result<std::string> token = slotApiToken(*secret, slot);
  if (!token) return std::move(token).error();
  // Nothing but the token and a newline is printed, so that $(...) in a shell, which drops the
  // newline, yields exactly the token.
  ctx.out() << *token << "\n";
  return {};
}

Status runDone(cli::Context& ctx) {
  Result<std::string> slot = resolveSlot(ctx);
  if (!slot) return std::move(slot).error();
  // Needs the slot name from the step above: a token derived from the API secret is bound to that
  // name.
  Result<std::string> apiToken = slotTokenOf(ctx, *slot);
  if (!apiToken) return std::move(apiToken).error();
  // Transport failures and refusals alike get the prefix here.
  if (Status st = notifyDispatcherDone(ctx.str("dispatcher-url"), *slot, *apiToken); !st) {
    return Error::wrap("notifying dispatcher", std::move(st).error());
  }
  ctx.out() << fmt::format("slot {} marked free\n", *slot);
  return {};
}

Status runOpenedPr(cli::Context& ctx) {
  Result<std::string> slot = resolveSlot(ctx);
  if (!slot) return std::move(slot).error();
  // at(0) relies on Args::exactly(1), set where the command is registered.
  const std::string& arg = ctx.args().at(0);
  const std::optional<int64_t> pr = parsePrNumber(arg);
  // Quoting the argument makes blanks and control characters in it visible in the message.
  if (!pr) return Error(fmt::format("pr must be a positive integer, got {}", text::quote(arg)));

  // For PR 180 the body is {"pr":180,"slot":"ostik-slot-1"}, with the number as a JSON integer
  // rather than a string.
  json::Writer body;
  body.beginObject();
  body.key("pr");
  body.integer(*pr);
  body.key("slot");
  body.string(*slot);
  body.endObject();

  Result<std::string> apiToken = slotTokenOf(ctx, *slot);
  if (!apiToken) return std::move(apiToken).error();
  const HttpClient client(kDispatcherTimeout);
  Result<HttpResponse> response = client.postJson(ctx.str("dispatcher-url") + "/slot/opened-pr",
                                                  body.take(), bearerHeader(*apiToken));
  if (!response) return Error::wrap("notifying dispatcher", std::move(response).error());
  // A refusal is returned without the "notifying dispatcher" prefix that a transport failure gets,
  // unlike in runDone.
  if (Status verdict = judgeAnswer(*response, kDispatcherPeer); !verdict) return verdict;
  // Shows the number as it was parsed, so an argument of 0x10 is reported as #16.
  ctx.out() << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
  return {};
}

}  // namespace

void registerOneShotCommands(cli::Command& agent) {
  auto& reg = agent.command("register", "Register a wakeup URL with the relay (one-shot)");
  addRelayFlags(reg);
  // The lambda supplies the verb that runRegistration needs besides the context. kRegister has
  // static storage, so it needs no capture.
  reg.action([](cli::Context& ctx) { return runRegistration(ctx, kRegister); });

  auto& dereg = agent.command("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  addRelayFlags(dereg);
  dereg.action([](cli::Context& ctx) { return runRegistration(ctx, kDeregister); });

  auto& done =
      agent.command("done", "Signal the dispatcher that this slot has finished its assigned work");
  done.longHelp(kDoneLongHelp);
  addDispatcherFlags(done);
  done.action(runDone);

  // Declares its own --slot instead of calling addDispatcherFlags, as it contacts no dispatcher
  // and an empty slot is an error here.
  agent
      .command("token",
               "Print a slot's API token, derived from the API secret, for its environment")
      .longHelp(kTokenLongHelp)
      .flagString("slot", "", "slot name")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .action(runToken);

  auto& openedPr =
      agent.command("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  openedPr.longHelp(kOpenedPrLongHelp).args(cli::Args::exactly(1));
  addDispatcherFlags(openedPr);
  openedPr.action(runOpenedPr);
}

}  // namespace ostik::agent
