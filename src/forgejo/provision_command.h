// `ostik forgejo`: Forgejo resources such as the slots' bot accounts.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

void registerForgejoCommands(cli::Command& root);

}  // namespace ostik::forgejo
