// `ostik issue`: reading Forgejo issues.
#pragma once

#include "cli/command.h"

namespace ostik::forgejo {

void registerIssueCommands(cli::Command& root);

}  // namespace ostik::forgejo
