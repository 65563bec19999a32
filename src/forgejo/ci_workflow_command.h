// `ostik ci workflow`: listing and dispatching Forgejo Actions workflows.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

// Attaches the `workflow` group to the root's `ci` child, or to the root
// itself when there is no such child.
void registerCiWorkflowCommands(cli::Command& root);

}  // namespace ostik::forgejo
