// `ostik ci`: the group of the Forgejo Actions commands.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

// Adds the `ci` group with `logs` and `workflow` under it.
void registerCiCommands(cli::Command& root);

}  // namespace ostik::forgejo
