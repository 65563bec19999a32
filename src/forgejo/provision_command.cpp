#include "forgejo/provision_command.h"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "forgejo/admin_client.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

// The organisation's mail domain for bot accounts (the default of --email-domain).
constexpr const char* kDefaultEmailDomain = "quillfen.dev";

std::string provisionLongHelp() {
  return fmt::format(
      "Creates a Forgejo user for each named slot (if it does not already exist) and\n"
      "generates a new API token for each. Tokens are printed so they can be added to\n"
      "the dispatcher's --slot-token flags or a secrets manager.\n"
      "\n"
      "Usernames follow the pattern <slot>-bot (e.g. ostik-slot-1-bot).\n"
      "\n"
      "Existing users are left untouched; only a new token is generated.\n"
      "\n"
      "Examples:\n"
      "  ostik forgejo provision \\\n"
      "    --slot ostik-slot-1 --slot ostik-slot-2 \\\n"
      "    --host {}\n"
      "\n"
      "  # Emit shell-eval-able export lines:\n"
      "  ostik forgejo provision --slot ostik-slot-1 --format shell",
      kDefaultHost);
}

struct ProvisionResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;

  static const json::Record<ProvisionResult>& jsonRecord() {
    static const auto kR = json::Record<ProvisionResult>()
                               .field("Slot", &ProvisionResult::slot)
                               .field("Username", &ProvisionResult::username)
                               .field("Token", &ProvisionResult::token)
                               .field("Created", &ProvisionResult::created);
    return kR;
  }
};

Result<ProvisionResult> provisionSlot(const ForgejoAdminClient& client, const std::string& slot,
                                      const std::string& emailDomain) {
  ProvisionResult r;
  r.slot = slot;
  r.username = slot + "-bot";
  const std::string email = r.username + "@" + emailDomain;
  const std::string quotedUser = text::quote(r.username);

  auto exists = client.userExists(r.username);
  if (!exists) {
    return Error::wrap(fmt::format("checking user {}", quotedUser), std::move(exists).error());
  }
  if (!*exists) {
    if (Status created = client.createUser(r.username, email); !created) {
      return Error::wrap(fmt::format("creating user {}", quotedUser), std::move(created).error());
    }
    r.created = true;
  }
  auto token = client.generateToken(r.username);
  if (!token) {
    return Error::wrap(fmt::format("generating token for {}", quotedUser),
                       std::move(token).error());
  }
  r.token = std::move(*token);
  return r;
}

void printResults(std::ostream& out, const std::string& format,
                  const std::vector<ProvisionResult>& results) {
  if (format == "json") {
    out << json::encode(results, 2) << "\n";
    return;
  }
  if (format == "shell") {
    for (const ProvisionResult& r : results)
      out << fmt::format("--slot-token {}={}\n", r.slot, r.token);
    return;
  }
  out << fmt::format("{} {} {} {}\n", text::padRight("SLOT", 20), text::padRight("USERNAME", 30),
                     text::padRight("CREATED", 8), "TOKEN");
  out << std::string(90, '-') << "\n";
  for (const ProvisionResult& r : results) {
    out << fmt::format("{} {} {} {}\n", text::padRight(r.slot, 20), text::padRight(r.username, 30),
                       text::padRight(r.created ? "yes" : "no", 8), r.token);
  }
}

Status runProvision(cli::Context& ctx) {
  const std::vector<std::string>& slots = ctx.list("slot");
  if (slots.empty()) return Error("at least one --slot is required");

  const std::string& host = ctx.str("host");
  std::string token = ctx.str("admin-token");
  if (token.empty()) {
    auto resolved = resolveToken(host);
    if (!resolved) {
      Error cause = std::move(resolved).error();
      std::string message =
          fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                      cause.message());
      return Error(std::move(message), std::move(cause));
    }
    token = std::move(*resolved);
  }
  ForgejoAdminClient client(host, std::move(token));

  std::vector<ProvisionResult> results;
  for (const std::string& slot : slots) {
    auto r = provisionSlot(client, slot, ctx.str("email-domain"));
    if (!r) return std::move(r).error();
    results.push_back(std::move(*r));
  }
  printResults(ctx.out(), ctx.str("format"), results);
  return {};
}

}  // namespace

void registerForgejoCommands(cli::Command& root) {
  auto& forgejo = root.group("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  auto& provision =
      forgejo
          .command("provision", "Declaratively provision per-slot Forgejo accounts and API tokens")
          .longHelp(provisionLongHelp());
  addHostFlag(provision);
  provision.flagString("admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)")
      .fromEnv("FORGEJO_TOKEN")
      .flagList("slot", "Slot name to provision a bot account for (repeatable, e.g. ostik-slot-1)")
      .flagString("email-domain", kDefaultEmailDomain,
                  "Domain used for bot account email addresses")
      .flagString("format", "table", "Output format: table, shell, json")
      .action(runProvision);
}

}  // namespace ostik::forgejo
