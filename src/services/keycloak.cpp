#include "services/keycloak.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace ostik::services {

namespace {

// kcadm.sh reads a -s value as JSON when it parses as JSON (so null, true or
// 123 would not be text) and strips or rejects values that start with a
// quote. A JSON string is always read as that string.
std::string stringSetting(std::string_view name, const std::string& value) {
  return text::shellQuote(fmt::format("{}={}", name, json::quoteString(value)));
}

}  // namespace

std::string keycloakAddUserScript(const KeycloakUser& user) {
  // The password stays a shell variable: this program never sees it, and it
  // never becomes an argument of a process in the pod, where anyone could
  // read it. kcadm.sh takes it from KC_CLI_PASSWORD (Keycloak 25 and later)
  // or, older, reads it from its standard input, which printf (a shell
  // builtin, so no process of its own) feeds.
  std::string login = fmt::format(
      "printf '%s\\n' \"$KEYCLOAK_ADMIN_PASSWORD\" | "
      "KC_CLI_PASSWORD=\"$KEYCLOAK_ADMIN_PASSWORD\" {} config credentials --config {} "
      "--server http://localhost:8080 --realm master --user keycloak",
      kKcadmPath, kKcadmConfigPath);

  std::string create = fmt::format(
      "{} create users --config {} -r {} -s {} -s {} -s enabled=true -s emailVerified=true "
      "-s {} -s {}",
      kKcadmPath, kKcadmConfigPath, text::shellQuote(user.realm),
      stringSetting("email", user.email), stringSetting("username", user.email),
      stringSetting("firstName", user.firstName), stringSetting("lastName", user.lastName));

  return login + " && " + create;
}

std::vector<std::string> keycloakExecArgv(const std::string& ns, const std::string& workload,
                                          const std::string& script) {
  return {"kubectl", "-n", ns, "exec", workload, "--", "bash", "-c", script};
}

Status keycloakAddUser(const KeycloakUser& user, const std::string& ns,
                       const std::string& workload) {
  ProcessOptions options;
  options.captureStdout = false;
  options.captureStderr = false;
  Result<ProcessOutput> run =
      runProcess(keycloakExecArgv(ns, workload, keycloakAddUserScript(user)), options);
  if (!run) return Error::wrap("kubectl exec failed", std::move(run).error());
  return {};
}

}  // namespace ostik::services
