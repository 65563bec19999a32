// `ostik agent wakeup`: the long-running listener a slot's agent starts. It
// registers with the relay, writes a WAKEUP line per notification to the
// slot's log, and on SIGINT/SIGTERM deregisters and frees the slot.
#pragma once

#include "cli/command.h"

namespace ostik::agent {

void registerWakeupCommand(cli::Command& agent);

}  // namespace ostik::agent
