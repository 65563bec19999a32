// `ostik ci` and its `logs` command: Forgejo Actions runs and task logs.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

// Adds the `ci` group (the `workflow` group attaches to it afterwards).
void registerCiLogsCommands(cli::Command& root);

}  // namespace ostik::forgejo
