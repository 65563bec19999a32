/*
 * Registers the `forgejo provision` command and carries it out: for each slot it makes sure a bot
 * user exists, then has a new API token made for it. Scopes and the admin's login are settled
 * before the client is built, so missing settings are reported before Forgejo is changed. The
 * slots then pass one by one through provisionSlot, and their results are collected and printed
 * together at the end in the chosen format.
 */
#include "forgejo/provision_command.h"

#include <cstdlib>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "core/io.h"
#include "core/json.h"
#include "core/text.h"
#include "forgejo/admin_client.h"
#include "forgejo/credentials.h"
#include "forgejo/password.h"

namespace ostik::forgejo {
namespace {

// The organisation's mail domain for bot accounts (the default of --email-domain).
constexpr const char* kDefaultEmailDomain = "quillfen.dev";
// What a slot's agent does: read and comment on issues and pull requests
// (issue), read pull requests and the code and push branches (repository),
// and look up its own user (user). A write scope includes its read scope.
constexpr const char* kDefaultTokenScopes = "write:issue,write:repository,read:user";
constexpr const char* kAdminPasswordVariable = "FORGEJO_ADMIN_PASSWORD";

// The text is a fmt format string: its two {} take kDefaultHost and kDefaultTokenScopes in that
// order, and a literal brace would have to be doubled.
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
      "  ostik forgejo provision --slot ostik-slot-1 --format shell\n"
      "\n"
      "Forgejo creates tokens only for a login with a user name and password, so the\n"
      "admin's login is needed: --admin-user (or FORGEJO_ADMIN_USER) and the password\n"
      "in FORGEJO_ADMIN_PASSWORD or in the file named by --admin-password-file. The\n"
      "admin token, when there is one, is used for the user look-ups and creations.\n"
      "Each token is named dispatcher-<unix time>-<random suffix> and carries the\n"
      "scopes of --token-scopes (default {}).",
      kDefaultHost, kDefaultTokenScopes);
}

// What one slot yields. `created` is false when the user was already there; the token is new in
// either case.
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

// Brings one slot to the wanted state: slot "ostik-slot-1" gets the user "ostik-slot-1-bot", whose
// mail address is that name at `emailDomain`. The user must exist before a token can be made for
// it, hence the order. Running it again skips the creation but still generates another token.
Result<ProvisionResult> provisionSlot(const ForgejoAdminClient& client, const std::string& slot,
                                      const std::string& emailDomain,
                                      const std::vector<std::string>& scopes) {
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
  auto token = client.generateToken(r.username, scopes);
  if (!token) {
    return Error::wrap(fmt::format("generating token for {}", quotedUser),
                       std::move(token).error());
  }
  r.token = std::move(*token);
  return r;
}

// "json" and "shell" are matched exactly; any other format text gives the table.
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
  // The columns take 20 + 30 + 8 characters plus three blanks, so TOKEN starts after 61 characters
  // and the rule of 90 reaches 29 further. The rows below must use the same widths as this
  // heading.
  out << fmt::format("{} {} {} {}\n", text::padRight("SLOT", 20), text::padRight("USERNAME", 30),
                     text::padRight("CREATED", 8), "TOKEN");
  out << std::string(90, '-') << "\n";
  for (const ProvisionResult& r : results) {
    out << fmt::format("{} {} {} {}\n", text::padRight(r.slot, 20), text::padRight(r.username, 30),
                       text::padRight(r.created ? "yes" : "no", 8), r.token);
  }
}

// The comma-separated scope words, blanks around them dropped.
Result<std::vector<std::string>> tokenScopes(const std::string& flag) {
  std::vector<std::string> scopes;
  std::string_view rest = flag;
  while (!rest.empty()) {
    // Without a further comma, `comma` is npos and substr takes all that is left. With
    // "write:issue, read:user," the words are "write:issue" and "read:user"; the final comma
    // leaves an empty rest, which ends the loop.
    const std::size_t comma = rest.find(',');
    std::string_view word = text::trimSpace(rest.substr(0, comma));
    // Empty words, as between two commas, are skipped rather than refused.
    if (!word.empty()) scopes.emplace_back(word);
    // The test for npos is needed: npos + 1 wraps to 0, so substr would return the same text again
    // and the loop would never end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Reached for an empty flag and also for one of only commas and blanks, such as " , ".
  if (scopes.empty()) return Error("--token-scopes names no scope; Forgejo requires at least one");
  return scopes;
}

// The admin's Basic login: --admin-user, and the password from the file of
// --admin-password-file (one trailing line break dropped) or from
// FORGEJO_ADMIN_PASSWORD. Never from a flag value, which every user of the
// machine can read in the process list.
Result<BasicLogin> adminLogin(cli::Context& ctx) {
  BasicLogin login{ctx.str("admin-user"), {}};
  const std::string& file = ctx.str("admin-password-file");
  // A named file wins over the environment variable, which is then not looked at, even if the file
  // turns out to be empty.
  if (!file.empty()) {
    auto contents = readFile(file);
    if (!contents) return Error::wrap("reading --admin-password-file", std::move(contents).error());
    login.password = std::move(*contents);
    // The line feed has to go first, as it hides the carriage return before it: "pw\r\n" becomes
    // "pw". Only one of each is dropped, so "pw\n\n" keeps a line feed.
    if (login.password.ends_with('\n')) login.password.pop_back();
    if (login.password.ends_with('\r')) login.password.pop_back();
  } else if (const char* env = std::getenv(kAdminPasswordVariable); env != nullptr) {
    login.password = env;
  }
  if (login.user.empty() || login.password.empty()) {
    // The password may have been read although the user name is missing, so it is overwritten
    // before the error is returned.
    wipe(login.password);
    return Error(
        "creating tokens needs the Forgejo admin's login: set --admin-user (or "
        "FORGEJO_ADMIN_USER) and FORGEJO_ADMIN_PASSWORD (or --admin-password-file)");
  }
  return login;
}

// Checks the settings in order, cheapest first: the slot names, the scopes, then the login, which
// may read a file. Only after that is a token looked up and the client made.
Status runProvision(cli::Context& ctx) {
  const std::vector<std::string>& slots = ctx.list("slot");
  if (slots.empty()) return Error("at least one --slot is required");
  auto scopes = tokenScopes(ctx.str("token-scopes"));
  if (!scopes) return std::move(scopes).error();
  auto login = adminLogin(ctx);
  if (!login) return std::move(login).error();

  const std::string& host = ctx.str("host");
  std::string token = ctx.str("admin-token");
  // Without an admin token the user calls go with the Basic login as well.
  if (token.empty()) {
    // A failed look-up is not an error here; the token simply stays empty.
    if (auto resolved = resolveToken(host)) token = std::move(*resolved);
  }
  // Token and login are moved into the client, so neither variable may be used below this line.
  ForgejoAdminClient client(host, std::move(token), std::move(*login));

  std::vector<ProvisionResult> results;
  for (const std::string& slot : slots) {
    auto r = provisionSlot(client, slot, ctx.str("email-domain"), *scopes);
    // The first slot that fails ends the run with its error, and the slots after it are not tried.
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
  // The flag names must match the strings that runProvision and adminLogin look up. Each fromEnv
  // belongs to the flag declared just before it, so keep the pairs together when inserting a flag.
  // The password has no flag of its own: adminLogin reads its variable with getenv.
  provision.flagString("admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)")
      .fromEnv("FORGEJO_TOKEN")
      .flagList("slot", "Slot name to provision a bot account for (repeatable, e.g. ostik-slot-1)")
      .flagString("email-domain", kDefaultEmailDomain,
                  "Domain used for bot account email addresses")
      .flagString("format", "table", "Output format: table, shell, json")
      .flagString("admin-user", "",
                  "Forgejo admin login that creates the tokens (password from "
                  "FORGEJO_ADMIN_PASSWORD or --admin-password-file)")
      .fromEnv("FORGEJO_ADMIN_USER")
      .flagString("admin-password-file", "",
                  "File holding the admin's password (instead of FORGEJO_ADMIN_PASSWORD)")
      .flagString("token-scopes", kDefaultTokenScopes,
                  "Comma-separated scopes of the new tokens (the default covers a slot agent: "
                  "issues and pull requests, pushing, reading the repository and the user)")
      .action(runProvision);
}

}  // namespace ostik::forgejo
