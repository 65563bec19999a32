// `ostik ci workflow`: listing and dispatching Forgejo Actions workflows.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

// Adds the `workflow` group with its commands to the `ci` group.
void addCiWorkflowCommands(cli::Command& ci);

}  // namespace ostik::forgejo
