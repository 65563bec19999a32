#include "dispatcher/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/io.h"
#include "core/json.h"
#include "core/log.h"
#include "core/peer_call.h"
#include "core/service_notify.h"
#include "core/signals.h"
#include "core/text.h"
#include "core/time.h"
#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/operator_commands.h"
#include "dispatcher/slot_flags.h"
#include "dispatcher/status_command.h"
#include "dispatcher/supervision.h"
#include "forgejo/commenter.h"
#include "forgejo/credentials.h"
#include "forgejo/event_lookups.h"
#include "forgejo/permission.h"
#include "relay/registration.h"
#include "relay/relay_client.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPort = 18081;
// Comments announce decisions; a slow Forgejo must not hold a request for
// ever.
constexpr std::chrono::seconds kCommentTimeout{10};
// How long a stop waits for queue drains still talking to slots: each is
// bounded by two slot calls and a comment, and cut at the end of the grace.
constexpr std::chrono::seconds kStopWait{30};
// How long requests in progress may go on after a stop signal before their
// calls to slots and Forgejo are cut: long enough for a dispatch's slot
// calls and comment to end on their own, well within the 45 s the service
// manager allows the whole stop.
constexpr std::chrono::seconds kShutdownGrace{10};

// Only in the manual page: the help texts above stay as they are.
constexpr const char* kRunManNotes =
    "The dispatcher needs a LAN address. The callback URL it registers with the\n"
    "relay is http://ADDRESS:PORT/wakeup, where ADDRESS is the first IPv4 address\n"
    "of a network interface that is up and not loopback; the relay delivers events\n"
    "there, so it must be able to reach that address. On a machine without such\n"
    "an address the dispatcher does not start and says:\n"
    "  Error: detecting LAN IP: no non-loopback IPv4 address found";

const std::string kDefaultForgejoUrl = std::string("https://") + forgejo::kDefaultHost;

constexpr const char* kRunLongHelp =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Examples:\n"
    "  ostik dispatcher run \\\n"
    "    --repo quillfen/ostik \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token $TOKEN";

constexpr const char* kBroadcastLongHelp =
    "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
    "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
    "line to stdout, so any armed Monitor in that session sees it immediately.\n"
    "\n"
    "Example — ask all agents to restart their wakeup listener after a brew upgrade:\n"
    "  ostik dispatcher broadcast --message \"Please restart your wakeup listener: brew reinstall "
    "ostik-zelkit && ostik agent wakeup ...\"";

// ---------------------------------------------------------------- credentials

// --forgejo-token (or FORGEJO_TOKEN), else the tea login for the URL's host.
// Only the scheme is cut off: a port, path or trailing slash stays in the
// host that is looked up.
Result<std::string> forgejoToken(const std::string& flagToken, const std::string& forgejoUrl) {
  if (!flagToken.empty()) return flagToken;
  std::string_view host = forgejoUrl;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  Result<std::string> token = forgejo::resolveToken(std::string(host));
  if (!token) {
    const Error& cause = token.error();
    return Error(
        fmt::format("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                    cause.message()),
        cause);
  }
  return token;
}

// --matrix-bot-token (or MATRIX_BOT_TOKEN), else the token file under $HOME
// (trimmed). Missing everywhere is fine: Matrix requests then carry no bot
// token.
std::string matrixBotToken(const std::string& flagToken) {
  if (!flagToken.empty()) return flagToken;
  const char* home = std::getenv("HOME");
  Result<std::string> contents =
      readFile(std::string(home ? home : "") + "/.config/ostik/matrix-bot-token");
  if (!contents) return "";
  return std::string(text::trimSpace(*contents));
}

// ---------------------------------------------------------------- access

// --confirm-events: "on" or "off".
Result<bool> confirmEventsFlag(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return Error(fmt::format("invalid --confirm-events {}: want on or off", text::quote(text)));
}

// The logins the slots' Forgejo tokens belong to, asked of Forgejo once at
// start. A slot whose owner cannot be learned is logged and left out: its
// name and the ostik-slot-N forms are refused all the same.
std::vector<std::string> slotAccounts(const std::vector<SlotConfig>& slots,
                                      forgejo::EventLookups& lookups) {
  std::vector<std::string> accounts;
  for (const SlotConfig& slot : slots) {
    if (slot.token.empty()) continue;
    Result<std::string> owner = lookups.tokenOwner(slot.token);
    if (!owner) {
      logf("dispatcher: cannot learn which account slot {}'s token belongs to: {}", slot.name,
           owner.error().message());
      continue;
    }
    logf("dispatcher: slot {} comments as {}: its comments are not obeyed", slot.name,
         text::quote(*owner));
    accounts.push_back(std::move(*owner));
  }
  return accounts;
}

// Who may steer the agents, from the flags. Forgejo is asked for the
// commenters' access and the events' confirmation with the dispatcher's own
// token, and for the slots' accounts with theirs.
Result<AccessRules> accessRules(cli::Context& ctx, const std::string& forgejoUrl,
                                const std::string& forgejoToken,
                                const std::shared_ptr<HttpClient>& forgejoClient,
                                const std::vector<SlotConfig>& slots) {
  AccessRules rules;
  rules.watchedOnly = true;
  rules.acceptRepos = ctx.list("accept-repo");
  Result<CommenterRule> commenters = parseCommenterRule(ctx.str("commenters"));
  if (!commenters) return std::move(commenters).error();
  rules.commenters = *commenters;
  rules.allowUsers = ctx.list("allow-user");
  Result<std::string> apiToken = loadApiToken(ctx.str("api-token-file"));
  if (!apiToken) return std::move(apiToken).error();
  rules.apiToken = std::move(*apiToken);
  // Each slot's token is derived from the secret: a start that could not
  // derive them would leave every slot refused.
  if (!rules.apiToken.empty()) {
    if (Result<std::string> derived = slotApiToken(rules.apiToken, ""); !derived) {
      return std::move(derived).error();
    }
  }
  Result<AddressRanges> relayFrom = AddressRanges::parse(ctx.list("relay-from"));
  if (!relayFrom) return std::move(relayFrom).error();
  rules.relayFrom = std::move(*relayFrom);
  if (rules.commenters != CommenterRule::kAny) {
    rules.permissions =
        std::make_shared<forgejo::HttpPermissionSource>(forgejoUrl, forgejoToken, forgejoClient);
  }
  Result<bool> confirm = confirmEventsFlag(ctx.str("confirm-events"));
  if (!confirm) return std::move(confirm).error();
  rules.confirmEvents = *confirm;
  rules.lookups =
      std::make_shared<forgejo::HttpEventLookups>(forgejoUrl, forgejoToken, forgejoClient);
  rules.slotAccounts = slotAccounts(slots, *rules.lookups);
  return rules;
}

// ---------------------------------------------------------------- supervision

Result<SupervisionTimes> supervisionFlags(cli::Context& ctx) {
  SupervisionTimes flags;
  const std::pair<const char*, std::chrono::milliseconds*> durations[] = {
      {"check-every", &flags.checkEvery},
      {"slot-lost-after", &flags.lostAfter},
      {"busy-warn-after", &flags.busyWarnAfter},
  };
  for (const auto& [name, out] : durations) {
    Result<std::chrono::milliseconds> value = parseDuration(ctx.str(name));
    if (!value) return Error::wrap(fmt::format("--{}", name), std::move(value).error());
    *out = *value;
  }
  // A round every instant would keep a core and the listeners busy.
  if (flags.checkEvery < std::chrono::milliseconds(100)) {
    return Error("--check-every: must be at least 100ms");
  }
  return flags;
}

// One line at start when a route is open to anyone on the network.
void logOpenRoutes(const AccessRules& rules) {
  if (!rules.confirmEvents) {
    logf(
        "dispatcher: --confirm-events off: events are believed as sent; anyone who can reach "
        "/wakeup can pose as a commenter or close a pull request");
  }
  std::string open;
  if (rules.apiToken.empty()) {
    open =
        "/slot/free, /slot/opened-pr and /broadcast take no API token (set --api-token-file or "
        "OSTIK_API_TOKEN)";
  }
  if (rules.relayFrom.empty()) {
    if (!open.empty()) open += "; ";
    open += "/wakeup takes events from any address (set --relay-from)";
  }
  if (!open.empty()) logf("dispatcher: routes open to the LAN: {}", open);
}

// ---------------------------------------------------------------- catch-up

// The watched repositories whose comments the catch-up reads: --repo and
// each --accept-repo but "*", once each whatever the letter case.
std::vector<std::string> catchUpRepos(const std::string& repo,
                                      const std::vector<std::string>& acceptRepos) {
  std::vector<std::string> repos;
  auto add = [&](const std::string& r) {
    if (r.empty() || r == "*") return;
    for (const std::string& known : repos) {
      if (text::equalFoldAscii(known, r)) return;
    }
    repos.push_back(r);
  };
  add(repo);
  for (const std::string& r : acceptRepos) add(r);
  return repos;
}

// When the file was last changed; nullopt when there is none.
std::optional<Timestamp> fileModified(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Timestamp(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
}

// ---------------------------------------------------------------- shutdown

// Under a service manager that waits for our notices; elsewhere a no-op. A
// lost notice is logged once, not fatal: the service still works.
void tellServiceManager(std::string_view state) {
  static std::atomic<bool> failedBefore = false;
  if (Status st = notifyServiceManager(state); !st && !failedBefore.exchange(true)) {
    logf("dispatcher: {}", st.error().message());
  }
}

// Waits for SIGINT or SIGTERM (blocked in every thread since start), then
// stops the dispatcher starting work, withdraws the registration and shuts
// the server down: requests waiting for a worker are answered 503, those in
// progress get what is left of kShutdownGrace, then every outgoing call is
// cut (`cutCalls`) so that they end at once. Stops without acting when
// serving ended for another reason.
class ShutdownTask {
 public:
  ShutdownTask(HttpServer& server, relay::Registration& registration, Dispatcher& dispatcher,
               std::function<void()> cutCalls)
      : thread_([this, &server, &registration, &dispatcher, cutCalls = std::move(cutCalls)] {
          while (!stop_.load()) {
            if (!ShutdownSignals::waitFor(200ms)) continue;
            const auto graceEnd = std::chrono::steady_clock::now() + kShutdownGrace;
            // Before the line: nothing that starts after it may dispatch,
            // queue or comment.
            dispatcher.beginShutdown();
            logf("dispatcher: shutting down...");
            tellServiceManager("STOPPING=1");
            // Bounded by the relay client's time-out, so a silent relay
            // cannot hold the shutdown.
            if (Status st = registration.withdraw(); !st) {
              logf("dispatcher: deregister failed: {}", st.error().message());
            }
            auto left = [graceEnd] {
              return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  graceEnd - std::chrono::steady_clock::now()),
                              std::chrono::milliseconds(0));
            };
            const bool requestsDone = server.shutdown(left());
            // The queue drains, which the server does not know of, get the
            // same grace.
            const bool drainsDone = dispatcher.waitForBackgroundTasks(left());
            if (!requestsDone || !drainsDone) {
              logf("dispatcher: work still running after {} s: cutting its calls",
                   kShutdownGrace.count());
            }
            cutCalls();
            return;
          }
        }) {}
  ~ShutdownTask() {
    stop_.store(true);
    thread_.join();
  }
  ShutdownTask(const ShutdownTask&) = delete;
  ShutdownTask& operator=(const ShutdownTask&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- run

Status runDispatcher(cli::Context& ctx) {
  // Before any thread exists, so that every thread inherits the mask and a
  // signal reaches only the shutdown task.
  ShutdownSignals::block();

  Result<std::vector<SlotConfig>> slots = parseSlotFlags(ctx.list("slot"));
  if (!slots) return std::move(slots).error();
  if (slots->empty()) return Error("at least one --slot is required");
  if (Status st = applySlotTokens(*slots, ctx.list("slot-token")); !st) return st;

  const std::string forgejoUrl = ctx.str("forgejo-url");
  Result<std::string> token = forgejoToken(ctx.str("forgejo-token"), forgejoUrl);
  if (!token) return std::move(token).error();

  Result<std::string> ip = relay::lanIp();
  if (!ip) return Error::wrap("detecting LAN IP", std::move(ip).error());

  const std::string repo = ctx.str("repo");
  const std::string relayBase = ctx.str("relay");
  const int port = static_cast<int>(ctx.integer("port"));
  const std::string selfUrl = fmt::format("http://{}:{}", *ip, port);
  const std::string wakeupUrl = selfUrl + "/wakeup";
  // No slash handling: a trailing slash in --relay gives a double slash.
  const std::string registerUrl = relayBase + "/register";

  // Comments and access questions: one client, so that a shutdown can cut
  // both.
  auto forgejoClient = std::make_shared<HttpClient>(kCommentTimeout);
  auto commenter = std::make_shared<forgejo::HttpCommenter>(forgejoUrl, *token, forgejoClient);
  Result<AccessRules> access = accessRules(ctx, forgejoUrl, *token, forgejoClient, *slots);
  if (!access) return std::move(access).error();
  Result<SupervisionTimes> supervision = supervisionFlags(ctx);
  if (!supervision) return std::move(supervision).error();

  Result<std::chrono::seconds> lookBack = parseSpan("catch-up", ctx.str("catch-up"));
  if (!lookBack) return std::move(lookBack).error();
  Result<std::chrono::seconds> every = parseSpan("catch-up-every", ctx.str("catch-up-every"));
  if (!every) return std::move(every).error();
  if (every->count() == 0) return Error("--catch-up-every must be longer than 0");

  Dispatcher d({
      .selfUrl = selfUrl,
      .matrixBotToken = matrixBotToken(ctx.str("matrix-bot-token")),
      .slots = *slots,
      .commenter = commenter,
      .stateFile = ctx.str("state-file"),
      .forgejoUrl = forgejoUrl,
      .repo = repo,
      .access = std::move(*access),
      .supervision = *supervision,
  });
  logOpenRoutes(d.access);
  // An older state file's last change is where its dispatcher last acted on
  // the relay's deliveries: the first catch-up starts there rather than a
  // whole look-back earlier, which would act again on what it handled.
  const std::optional<Timestamp> stateChanged = fileModified(d.stateFile);
  if (Status st = d.load(); !st) return st;
  CatchUpOptions catchUpOptions{.lookBack = *lookBack,
                                .every = *every,
                                .repos = catchUpRepos(repo, d.access.acceptRepos),
                                .forgejoUrl = forgejoUrl,
                                .token = *token,
                                .client = forgejoClient};
  if (stateChanged && d.published()->handled->caughtUp().empty()) {
    catchUpOptions.firstSince = stateChanged;
  }
  // Work restored from the state file is offered at once, before the relay
  // or the server are up.
  d.startQueueDrain();
  // Ends before the dispatcher it checks; its round in progress is cut with
  // the other slot calls at the end of a shutdown's grace.
  SlotSupervisor supervisor(d);
  supervisor.start();

  Result<std::unique_ptr<relay::Registration>> registration = relay::Registration::create(
      registerUrl, {repo, 0, "", wakeupUrl}, relayRefreshLog(relayBase, wakeupUrl));
  if (!registration) return Error::wrap("registering with relay", std::move(registration).error());
  logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relayBase, repo,
       wakeupUrl);

  Status served;
  {
    // Handlers still running when the server is destroyed are waited for
    // (each is bounded by the slot and comment time-outs), so none outlives
    // the dispatcher it uses.
    HttpServer server("0.0.0.0", port, d.router());
    ShutdownTask shutdown(server, **registration, d, [&d, forgejoClient] {
      d.cutOutgoingCalls();
      forgejoClient->cancelAll();
    });
    logf("dispatcher: listening on :{}", port);
    if (Status st = server.listen(); !st) return st;
    // Destroyed before the server: a pass in progress ends first.
    CatchUp catchUp(d, std::move(catchUpOptions));
    catchUp.start();
    // Registered and accepting connections: only now may the service manager
    // start what depends on us.
    tellServiceManager("READY=1");
    served = server.serve();
  }
  if (!served) return served;
  // Every change was saved as it was made; once the handlers and drains
  // are done, one more save leaves the newest state even if an earlier
  // save failed (a full disk, no descriptor left).
  (void)d.waitForBackgroundTasks(kStopWait);
  d.save();
  return {};
}

// ---------------------------------------------------------------- broadcast

Status runBroadcast(cli::Context& ctx) {
  // No time-out: the dispatcher answers once it has tried every slot.
  const HttpClient client;
  Result<std::string> apiToken = loadApiToken(ctx.str("api-token-file"));
  if (!apiToken) return std::move(apiToken).error();
  Result<HttpResponse> response =
      client.postJson(fmt::format("http://127.0.0.1:{}/broadcast", ctx.integer("dispatcher-port")),
                      broadcastMsg(ctx.str("event"), ctx.str("message")), bearerHeader(*apiToken));
  if (!response) return Error::wrap("posting to dispatcher", std::move(response).error());

  if (Status verdict = judgeAnswer(*response, Peer{.name = "dispatcher"}); !verdict) {
    return verdict;
  }
  ctx.out() << text::trimSpace(response->body) << "\n";
  return {};
}

}  // namespace

relay::RefreshReports relayRefreshLog(const std::string& relayBase,
                                      const std::string& callbackUrl) {
  return {
      .refreshed =
          [=] {
            logf("dispatcher: relay registration refreshed relay={} url={}", relayBase,
                 callbackUrl);
          },
      .failed =
          [](const Error& reason) {
            logf("dispatcher: relay re-register failed: {}", reason.message());
          },
  };
}

void registerDispatcherCommands(cli::Command& root) {
  auto& group = root.group("dispatcher",
                           "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");

  group.command("run", "Start the dispatcher: register with the relay and route events to slots")
      .longHelp(kRunLongHelp)
      .manNotes(kRunManNotes)
      .flagString("repo", forgejo::kDefaultRepo, "Forgejo repo in owner/name form")
      .flagString("relay", relay::kDefaultRelayUrl, "Relay base URL")
      .flagInt("port", kDefaultPort, "Local port for the dispatcher HTTP server")
      .flagList("slot", "Slot in name=URL form (repeatable)")
      .flagList("slot-token",
                "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token "
                "for that "
                "slot's ack comments")
      // Keeps the slots' tokens off the command line, where ps shows them.
      .fromEnv("OSTIK_SLOT_TOKENS")
      .flagString("forgejo-url", kDefaultForgejoUrl, "Forgejo base URL")
      .flagString("forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)")
      .fromEnv("FORGEJO_TOKEN")
      .flagString("matrix-bot-token", "",
                  "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
                  "MATRIX_BOT_TOKEN)")
      .fromEnv("MATRIX_BOT_TOKEN")
      .flagString("state-file", "/tmp/ostik-dispatcher-state.json",
                  "Path to persist slot/queue state across restarts (empty string disables)")
      .flagList("accept-repo",
                "Also act on events of this repository, owner/name or * for any (repeatable)")
      .flagString("commenters", "write",
                  "Whose /claude comments are obeyed: any, write or admin (access to the repo)")
      .flagList("allow-user", "Obey /claude comments of this user whatever the access (repeatable)")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .flagList("relay-from", "Accept events on /wakeup only from this CIDR range (repeatable)")
      .flagString("check-every", "30s",
                  "How often the listener of each busy slot is checked (30s, 10m, 1h30m, ...)")
      .flagString("slot-lost-after", "10m",
                  "A busy slot whose checks all fail for this long is lost: its request goes back "
                  "to the queue")
      .flagString("busy-warn-after", "8h",
                  "A slot busy for longer is shown with a warning on the status page and in "
                  "dispatcher status")
      .flagString("confirm-events", "on",
                  "Act on a /claude comment or a closed pull request only when Forgejo shows it, "
                  "and on Matrix requests only from --relay-from: on or off")
      .flagString("catch-up", "24h",
                  "At start, handle /claude comments made while down, as far back as this (0 "
                  "turns catching up off)")
      .flagString("catch-up-every", "3m",
                  "How often to look for /claude comments that no delivery brought")
      .action(runDispatcher);

  group.command("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher")
      .longHelp(kBroadcastLongHelp)
      .flagInt("dispatcher-port", kDefaultPort, "Local dispatcher port")
      .flagString("message", "", "Human-readable message to include in the broadcast")
      .flagString("event", std::string(kEventBroadcast),
                  "Event type to set in the broadcast payload")
      .flagString("api-token-file", "", kApiTokenFileHelp)
      .action(runBroadcast);

  registerStatusCommand(group, kDefaultPort);
  registerOperatorCommands(group, kDefaultPort);
}

}  // namespace ostik::dispatcher
