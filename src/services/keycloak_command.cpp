/*
 * Adds the keycloak group and its add-user command, which turns flags into a KeycloakUser and
 * hands it to keycloakAddUser with the namespace and workload. That call blocks on kubectl, whose
 * output goes straight to the terminal, and the success line is written only after it returns
 * without an error. Realm, namespace and workload have defaults, so the email is the one flag a
 * caller must give.
 */
#include "services/keycloak_command.h"

#include <fmt/format.h>

#include "services/keycloak.h"

namespace ostik::services {

namespace {

constexpr const char* kAddUserLongHelp =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password \u2014\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required. The admin password is taken from the pod's\n"
    "KEYCLOAK_ADMIN_PASSWORD and never appears in a command line.\n"
    "\n"
    "The realm must let a Google login take over the pre-created user: its Google\n"
    "identity provider's first login flow has to link an existing user with the\n"
    "same e-mail automatically (\"Automatically set existing user\" after \"Detect\n"
    "existing broker user\"), with \"Trust Email\" on for that provider. The default\n"
    "first broker login flow instead asks the user to confirm the link by a\n"
    "password or an e-mail, which a user without a password cannot do.\n"
    "\n"
    "Example:\n"
    "  ostik keycloak add-user --email jane.doe@gmail.com\n"
    "  ostik keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

Status addUserAction(cli::Context& ctx) {
  // Filled by position, so the order must stay that of the fields: email, first name, last name,
  // realm. All four are strings, so swapping two would still compile. Names left out stay empty
  // and are sent as empty JSON strings.
  KeycloakUser user{ctx.str("email"), ctx.str("first-name"), ctx.str("last-name"),
                    ctx.str("realm")};
  // The flag defaults to an empty string, so a missing --email and an explicit empty one both stop
  // here, before kubectl is started.
  if (user.email.empty()) return Error("--email is required");

  Status added = keycloakAddUser(user, ctx.str("namespace"), ctx.str("workload"));
  if (!added) return added;
  ctx.out() << fmt::format("user {} created in realm {}\n", user.email, user.realm);
  return {};
}

}  // namespace

void registerKeycloakCommands(cli::Command& root) {
  auto& group = root.group("keycloak", "Keycloak administration utilities");

  group
      .command("add-user",
               "Pre-register a Google account in Keycloak so it can log in via Google SSO")
      .longHelp(kAddUserLongHelp)
      .flagString("email", "", "Google account email address (required)")
      .flagString("first-name", "", "First name (optional)")
      .flagString("last-name", "", "Last name (optional)")
      .flagString("realm", "kube", "Keycloak realm to add the user to")
      .flagString("namespace", "authentication", "Kubernetes namespace of the Keycloak pod")
      .flagString("workload", "statefulset/keycloak",
                  "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)")
      .action(addUserAction);
}

}  // namespace ostik::services
