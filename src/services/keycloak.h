// Keycloak user registration through `kubectl exec` into the Keycloak pod,
// where kcadm.sh logs in with the admin password the pod itself holds.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace ostik::services {

inline constexpr const char* kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
inline constexpr const char* kKcadmConfigPath = "/tmp/kcadm.config";

struct KeycloakUser {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
};

// The `bash -c` script run in the pod: a kcadm.sh login with the pod's
// $KEYCLOAK_ADMIN_PASSWORD (left for the pod's shell to expand, and handed to
// kcadm.sh in KC_CLI_PASSWORD and on its standard input, never as an
// argument), then " && " and the `create users` call. Every user-supplied
// value is sent as a JSON string (-s 'name="value"'), shell-quoted, so it
// reaches Keycloak as that text whatever it holds.
std::string keycloakAddUserScript(const KeycloakUser& user);

// kubectl -n <namespace> exec <workload> -- bash -c <script>
std::vector<std::string> keycloakExecArgv(const std::string& ns, const std::string& workload,
                                          const std::string& script);

// Runs kubectl (found on PATH) with the terminal's output and error streams
// and no input. Fails with "kubectl exec failed: <cause>".
Status keycloakAddUser(const KeycloakUser& user, const std::string& ns,
                       const std::string& workload);

}  // namespace ostik::services
