// The `ostik agent` command family: the tools that run inside a slot.
#pragma once

#include "cli/command.h"

namespace ostik::agent {

void registerAgentCommands(cli::Command& root);

}  // namespace ostik::agent
