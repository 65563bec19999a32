// The whole `ostik` command tree: every command family, then the built-in
// help and completion commands. The entry point runs it; the manual-page
// tool walks it.
#pragma once

#include <memory>

#include "cli/command.h"

namespace ostik::app {

std::unique_ptr<cli::Command> commandTree();

}  // namespace ostik::app
