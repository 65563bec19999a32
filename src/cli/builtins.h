// Commands every tree gets: `help [command...]` and `completion bash|zsh|fish`.
#pragma once

#include "cli/command.h"

namespace ostik::cli {

// Call after every family has registered, so completion sees the whole tree.
void addBuiltinCommands(Command& root);

}  // namespace ostik::cli
