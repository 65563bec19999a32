#include "services/keycloak.h"

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"

namespace ostik::services {

std::string keycloakAddUserScript(const KeycloakUser& user) {
  // The password stays a shell variable: this program never sees it, and the
  // pod's shell expands it inside double quotes as one word.
  std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master "
      "--user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadmPath, kKcadmConfigPath);

  std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true "
      "-s emailVerified=true -s firstName={} -s lastName={}",
      kKcadmPath, kKcadmConfigPath, text::shellQuote(user.realm), text::shellQuote(user.email),
      text::shellQuote(user.email), text::shellQuote(user.firstName),
      text::shellQuote(user.lastName));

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
