// The one-shot agent commands: `register` and `deregister` add or withdraw
// one relay registration; `done` and `opened-pr` tell the dispatcher that the
// slot is free or which pull request it opened. Each sends one request and
// prints one line on success.
#pragma once

#include "cli/command.h"

namespace ostik::agent {

void registerOneShotCommands(cli::Command& agent);

}  // namespace ostik::agent
