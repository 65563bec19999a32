// `ostik keycloak`: Keycloak administration through the cluster.
#pragma once

#include "cli/command.h"

namespace ostik::services {

void registerKeycloakCommands(cli::Command& root);

}  // namespace ostik::services
