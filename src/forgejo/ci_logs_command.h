// `ostik ci logs`: Forgejo Actions runs and task logs.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

// Adds `logs` to the `ci` group.
void addCiLogsCommand(cli::Command& ci);

}  // namespace ostik::forgejo
