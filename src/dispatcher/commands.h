// `ostik dispatcher`: running the dispatcher service and steering it.
#pragma once

#include "cli/command.h"

namespace ostik::dispatcher {

void registerDispatcherCommands(cli::Command& root);

}  // namespace ostik::dispatcher
